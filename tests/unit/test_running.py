"""The one way that the release tool runs an external tool: in a process
group of its own, whatever is left of it ended; a secret through a pipe and
never on a command line; what it says kept up to a bound without blocking
it; and the tool ended when this process is stopped by a signal."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import running

SECRET = b"correct horse battery staple"


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


def test_a_tool_runs_in_a_group_of_its_own():
    done = running.run(["sh", "-c", "ps -o pgid= -p $$"])
    assert int(done.stdout) != os.getpgid(0)


def test_what_a_tool_leaves_in_its_group_is_ended(tmp_path):
    left = tmp_path / "left"
    done = running.run(["sh", "-c", f"sleep 300 & echo $! > {left}"])
    assert done.returncode == 0
    assert not alive(int(left.read_text()))


def test_a_secret_reaches_the_tool_through_a_pipe_and_never_its_command_line(tmp_path):
    seen = tmp_path / "cmdline"
    script = f'cat /proc/$$/cmdline > {seen}; cat "$1"'
    done = running.run(["sh", "-c", script, "-"], secret=SECRET,
                       secret_as=lambda fd: [f"/dev/fd/{fd}"], text=False)
    assert done.stdout == SECRET
    assert SECRET not in seen.read_bytes()


# What a tool says, the bound, and what is kept of it.
BOUNDED = {
    "within the bound": ("head -c 1000 /dev/zero", 4096, 1000),
    "beyond it, on a full pipe": ("head -c 4000000 /dev/zero", 1000, 1000),
    "on standard error too": ("head -c 4000000 /dev/zero >&2", 1000, 0),
}


@pytest.mark.parametrize("script, limit, kept", BOUNDED.values(), ids=BOUNDED)
def test_what_a_tool_says_is_kept_to_a_bound(script, limit, kept):
    done = running.run(["sh", "-c", script], limit=limit, text=False)
    assert done.returncode == 0
    assert len(done.stdout) == kept
    assert len(done.stderr) in (0, limit)


def test_input_and_lines_of_standard_error_as_they_come():
    lines = []
    done = running.run(["sh", "-c", "cat; echo one >&2; echo two >&2"], data=b"given",
                       on_stderr_line=lines.append)
    assert done.stdout == "given"
    assert lines == ["one\n", "two\n"]


def test_a_failure_is_raised_where_asked():
    with pytest.raises(subprocess.CalledProcessError):
        running.run(["false"], check=True)
    assert running.run(["false"]).returncode == 1


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT],
                         ids=lambda number: signal.Signals(number).name)
def test_a_signal_to_this_process_ends_the_tool_and_its_group(tmp_path, number):
    left = tmp_path / "left"
    # SIGINT as a terminal's shell gives it: a script run in the background,
    # as a fresh machine's suite is, starts with it ignored, and keeps it so.
    program = ("import signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler); "
               "sys.path.insert(0, sys.argv[1]); import running; "
               f"running.run(['sh', '-c', 'sleep 300 & echo $! > {left}; wait'])")
    runner = subprocess.Popen([sys.executable, "-c", program, str(Path(running.__file__).parent)],
                              stderr=subprocess.DEVNULL)
    for _ in range(200):
        if left.exists() and left.read_text().strip():
            break
        time.sleep(0.05)
    runner.send_signal(number)
    assert runner.wait(30) != 0
    assert not alive(int(left.read_text()))
