"""The one way that the tools run an external tool: in a process
group of its own, whatever is left of it ended; a secret through a pipe and
never on a command line; what it says kept up to a bound without blocking
it; the tool ended when this process is stopped by a signal, given the time
that its cleanup takes while it gets on with it; and a signal while either
tool still starts said as an interrupt.

Covers: scripts/builder/running.py, reaper.py and stopping.py."""

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from builder import running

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


def test_input_and_standard_error():
    done = running.run(["sh", "-c", "cat; echo one >&2; echo two >&2"], data=b"given")
    assert done.stdout == "given"
    assert done.stderr == "one\ntwo\n"


def test_a_failure_is_raised_where_asked():
    with pytest.raises(subprocess.CalledProcessError):
        running.run(["false"], check=True)
    assert running.run(["false"]).returncode == 1


def runner(script: str, ready: Path, grace: float | None = None, bound: float | None = None,
           signal_as_started: int | None = None, signal_as_named: int | None = None,
           ready_in_hand: bool = False, terminal: bool = False,
           stderr=subprocess.DEVNULL) -> subprocess.Popen:
    """A process that runs the script through running.run, with the grace
    and bound given, once the script has written to `ready`, and the signals handled
    as the tools' command line handles them. SIGINT and SIGHUP as a
    terminal's shell gives them: a script run in the background, as a fresh
    machine's suite is, starts with SIGINT ignored, and one run under nohup
    with SIGHUP ignored, and keeps them so. `signal_as_started`: that
    signal comes the moment that the tool has been started, before
    running.run has it in hand, and the tool's process id is written to
    `ready` first. `signal_as_named`: that signal comes as the tool's group
    is about to be named to this process's reaper, which is started then,
    the first time, and takes a while. `ready_in_hand`: the tool's process
    id is written to `ready` once running.run has the tool in hand, and
    waits for what it says.
    `terminal`: the tool stays in the terminal's group, as gpg does."""
    program = ("import os, signal, subprocess, sys; "
               "signal.signal(signal.SIGINT, signal.default_int_handler); "
               "signal.signal(signal.SIGHUP, signal.SIG_DFL); "
               "sys.path.insert(0, sys.argv[1]); from builder import running, stopping; "
               "stopping.interrupt_on_signals(); "
               f"running.GRACE = {grace or running.GRACE}; "
               f"running.BOUND = {bound or running.BOUND}; ")
    if signal_as_started is not None:
        program += ("start = subprocess.Popen.__init__\n"
                    "def started(self, *args, **options):\n"
                    "    start(self, *args, **options)\n"
                    f"    open({str(ready)!r}, 'w').write(str(self.pid))\n"
                    f"    os.kill(os.getpid(), {int(signal_as_started)})\n"
                    "subprocess.Popen.__init__ = started\n")
    if signal_as_named is not None:
        program += ("name = running.reaper.name\n"
                    "def named(group, **options):\n"
                    f"    open({str(ready)!r}, 'w').write(str(group))\n"
                    f"    os.kill(os.getpid(), {int(signal_as_named)})\n"
                    "    name(group, **options)\n"
                    "running.reaper.name = named\n")
    if ready_in_hand:
        program += ("collect = running.collect\n"
                    "def in_hand(process, *args):\n"
                    f"    open({str(ready)!r}, 'w').write(str(process.pid))\n"
                    "    return collect(process, *args)\n"
                    "running.collect = in_hand\n")
    program += f"running.run(['sh', '-c', {script!r}], terminal={terminal})"
    started = subprocess.Popen([sys.executable, "-c", program,
                                str(Path(running.__file__).parents[1])], stderr=stderr)
    # However slow the machine: until the script is ready, or the runner ended.
    while not (ready.exists() and ready.read_text().strip()) and started.poll() is None:
        time.sleep(0.05)
    return started


SIGNALS = {"ids": lambda number: signal.Signals(number).name,
           "argvalues": [signal.SIGTERM, signal.SIGHUP, signal.SIGINT]}


@pytest.mark.parametrize("number", **SIGNALS)
def test_a_signal_to_this_process_ends_the_tool_and_its_group(tmp_path, number):
    left = tmp_path / "left"
    started = runner(f"sleep 300 & echo $! > {left}; wait", left)
    started.send_signal(number)
    assert started.wait(30) != 0
    assert not alive(int(left.read_text()))


# When, as the tool is started, the signal comes: before running.run has
# the tool in hand, or as it names the tool's group to the reaper.
MOMENTS = {"started": "signal_as_started", "named to the reaper": "signal_as_named"}


@pytest.mark.parametrize("moment", MOMENTS.values(), ids=MOMENTS)
@pytest.mark.parametrize("number", **SIGNALS)
def test_a_signal_as_the_tool_is_started_ends_it_too(tmp_path, number, moment):
    tool = tmp_path / "tool"
    started = runner("sleep 300", tool, **{moment: number})
    assert started.wait(30) != 0
    assert not alive(int(tool.read_text()))


# Where the tool runs: in a group of its own, or in the terminal's, as gpg
# does, which may ask for a passphrase there.
GROUPS = {"in a group of its own": False, "in the terminal's group": True}


@pytest.mark.parametrize("terminal", GROUPS.values(), ids=GROUPS)
def test_a_tool_is_ended_when_this_process_is_killed_outright(tmp_path, terminal):
    """SIGKILL, which no handler sees: the reaper ends the tool, within
    its grace."""
    tool = tmp_path / "tool"
    started = runner("exec sleep 300", tool, ready_in_hand=True, terminal=terminal)
    started.kill()
    started.wait(30)
    pid = int(tool.read_text())
    deadline = time.monotonic() + 30
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = alive(pid)
    if left:
        os.kill(pid, signal.SIGKILL)
    assert not left, "the tool ran on after this process was killed"


# A grace, work on the processor for three times as long, as removing a
# root is, and a bound on the cleanup, beyond that work.
GRACE = 0.5
AT_WORK = ("end=$(($(date +%s%N) + 1500000000)); "
           "while [ $(date +%s%N) -lt $end ]; do :; done")
BOUND = 2.5
# A tool asked to end, what it does then, and whether that is let finish or
# the tool is killed.
ENDING = {
    "cleaning up for longer than the grace": (f"{AT_WORK}; echo cleaned > done", True),
    "cleaning up in a tool that it started": (f"sh -c '{AT_WORK}'; echo cleaned > done", True),
    "doing nothing": ("sleep 300; echo cleaned > done", False),
    "busy for good": ("while :; do :; done; echo cleaned > done", False),
}
# A tool that takes SIGTERM for the start of a cleanup that it gets on with.
CLEANING_UP = ("cd {folder}; cleanup() {{ {cleanup}; }}; trap 'cleanup; exit 143' TERM; "
               "echo $$ > ready; while :; do sleep 0.1; done")


@pytest.mark.parametrize("cleanup, finished", ENDING.values(), ids=ENDING)
def test_a_tool_is_given_the_time_to_clean_up_while_it_gets_on_with_it(tmp_path, cleanup,
                                                                      finished):
    ready, done = tmp_path / "ready", tmp_path / "done"
    script = CLEANING_UP.format(folder=tmp_path, cleanup=cleanup)
    started = runner(script, ready, grace=GRACE, bound=BOUND)
    tool = int(ready.read_text())
    started.send_signal(signal.SIGINT)
    try:
        assert started.wait(60) != 0
    finally:
        left = alive(tool)
        if left:
            os.kill(tool, signal.SIGKILL)
    assert done.exists() == finished
    assert not left


@pytest.mark.parametrize("second", **SIGNALS)
def test_a_second_signal_ends_the_cleanup_at_once_which_is_said(tmp_path, second):
    ready, said = tmp_path / "ready", tmp_path / "said"
    script = CLEANING_UP.format(folder=tmp_path, cleanup="while :; do :; done")
    with open(said, "w") as stderr:
        started = runner(script, ready, grace=GRACE, bound=600, stderr=stderr)
    tool = int(ready.read_text())
    started.send_signal(signal.SIGINT)
    waiting = (f"lock: waiting for sh (process {tool}) to end, for up to 600 s; a second "
               "signal ends it at once\n")
    deadline = time.monotonic() + 60
    while waiting not in said.read_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    started.send_signal(second)
    try:
        assert started.wait(60) != 0
    finally:
        if alive(tool):
            os.kill(tool, signal.SIGKILL)
    assert said.read_text().count(waiting) == 1, said.read_text()


SOURCES = Path(__file__).resolve().parents[2]
# Each tool, and a command of it that reads the module that stands in.
STARTING = {"builder": ["version", "1.0.0"], "trust": ["sign"]}


@pytest.mark.parametrize("tool", STARTING)
def test_an_interrupt_while_the_tool_reads_its_modules_is_said_as_one(tmp_path, tool):
    """SIGINT as a terminal gives it, while the tool still reads its modules
    (one of them stood in for by one that waits there): the tool says that
    it was interrupted and exits 130, with no traceback."""
    # The standard library's selectors, which running.py and subprocess take.
    (tmp_path / "selectors.py").write_text(
        f"import time\nopen({str(tmp_path / 'reading')!r}, 'w').close()\ntime.sleep(60)\n")
    # Run as the scripts run it, but for -E, which would ignore the stand-in.
    started = subprocess.Popen(["/usr/bin/python3", "-s", "-B", "-m", tool, "-C", SOURCES,
                                *STARTING[tool]],
                               cwd=SOURCES / "scripts", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "PYTHONPATH": str(tmp_path)},
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    for _ in range(600):
        if (tmp_path / "reading").exists() or started.poll() is not None:
            break
        time.sleep(0.05)
    started.send_signal(signal.SIGINT)
    stderr = started.communicate(timeout=30)[1]
    assert "Traceback" not in stderr, stderr
    assert started.returncode == 130, stderr
    assert re.fullmatch(rf"{tool}( [a-z-]+)?: interrupted \(SIGINT\)\n", stderr), stderr
