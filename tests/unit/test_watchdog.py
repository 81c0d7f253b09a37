"""The suite's watchdog (tests/watchdog.py), which each test module runs
under in place of a time limit: a run that keeps moving, however slowly, is
left to end with its own status; one that waits on nothing that comes is
ended, with every process of it, and said to have stalled; and a signal to
the watchdog ends the run with it.

Covers: tests/watchdog.py."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from test_running import alive

WATCHDOG = Path(__file__).resolve().parents[1] / "watchdog.py"
# Seconds without a move after which the watchdog ends a run, here: short,
# since the runs that move here move five times as often.
QUIET = 0.5
PYTHON = sys.executable


def watched(*command, **options) -> subprocess.Popen:
    return subprocess.Popen([PYTHON, WATCHDOG, "--quiet", str(QUIET), *map(str, command)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **options)


def pid_in(path: Path) -> int:
    deadline = time.monotonic() + 30
    while not path.exists() or not path.read_text().endswith("\n"):
        assert time.monotonic() < deadline, f"{path} never written"
        time.sleep(0.05)
    return int(path.read_text())


# Runs that keep moving for three times as long as the watchdog waits: a
# child of the command working slowly, by processor time alone; the command
# starting others now and then; and one that ends at once with a status of
# its own. Each with the status it ends with.
SLOW_WORK = ("import time\nend = time.monotonic() + 3 * {quiet}\n"
             "while time.monotonic() < end:\n"
             "    start = time.process_time()\n"
             "    while time.process_time() - start < 0.05: pass\n"
             "    time.sleep({quiet} / 5)\n")
MOVING = {
    "a child working slowly": (["sh", "-c", '"$0" -c "$1"; exit 5', PYTHON, SLOW_WORK], 5),
    "starting commands now and then": (["sh", "-c", "i=0; while [ $i -lt {steps} ]; do "
                                        "sleep {step}; i=$((i + 1)); done; exit 4"], 4),
    "ending at once": (["sh", "-c", "exit 3"], 3),
}


@pytest.mark.parametrize("command, status", MOVING.values(), ids=MOVING)
def test_a_run_that_keeps_moving_ends_with_its_own_status(command, status):
    command = [part.format(quiet=QUIET, steps=15, step=QUIET / 5) for part in command]
    run = watched(*command)
    stdout, stderr = run.communicate(timeout=60)
    assert run.returncode == status, stderr
    assert "watchdog" not in stderr


# Runs that wait on nothing that comes: a command that waits on a child that
# sleeps; and one whose own thread wakes now and then, as a timestamp server
# in the cases' process does, while it waits on such a child.
STALLED = {
    "waiting on a child": ["sh", "-c", 'sleep 300 & echo $! > "$0"; wait'],
    "waiting with a thread of its own awake": [
        PYTHON, "-c", "import subprocess, sys, threading, time\n"
        "threading.Thread(target=lambda: [(sum(range(100000)), time.sleep(0.05))"
        " for _ in iter(int, 1)], daemon=True).start()\n"
        "child = subprocess.Popen(['sleep', '300'])\n"
        "open(sys.argv[1], 'w').write(f'{child.pid}\\n')\n"
        "child.wait()\n"],
}


@pytest.mark.parametrize("command", STALLED.values(), ids=STALLED)
def test_a_run_that_stalls_is_ended_with_all_of_its_processes(tmp_path, command):
    left = tmp_path / "left"
    started = time.monotonic()
    run = watched(*command, left)
    sleeping = pid_in(left)
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 1, stderr
    assert time.monotonic() - started >= QUIET
    assert f"watchdog: nothing of the run has moved for {QUIET} s; ending it" in stderr
    assert f"{sleeping}: sleep 300" in stderr
    assert not alive(sleeping)


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=lambda number: number.name)
def test_a_signal_to_the_watchdog_ends_the_run_and_all_of_its_work(tmp_path, number):
    left = tmp_path / "left"
    run = watched("sh", "-c", 'sleep 300 & echo $! > "$0"; wait', left)
    sleeping = pid_in(left)
    os.kill(run.pid, number)
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 128 + number, stderr
    assert not alive(sleeping)


# The watchdog as run, but for a signal to it the moment that it has started
# the run, before the call that starts it has returned.
SIGNALLED_AS_STARTED = (
    "import os, runpy, subprocess, sys\n"
    "started_file, number = sys.argv[1], int(sys.argv[2])\n"
    "start = subprocess.Popen.__init__\n"
    "def started(self, *args, **options):\n"
    "    start(self, *args, **options)\n"
    "    open(started_file, 'w').write(f'{self.pid}\\n')\n"
    "    os.kill(os.getpid(), number)\n"
    "subprocess.Popen.__init__ = started\n"
    "sys.argv = sys.argv[3:]\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n")


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=lambda number: number.name)
def test_a_signal_as_the_watchdog_starts_the_run_ends_the_run(tmp_path, number):
    started = tmp_path / "started"
    # What it says to a file, which a run left behind cannot hold open.
    with open(tmp_path / "stderr", "w") as stderr:
        run = subprocess.Popen([PYTHON, "-c", SIGNALLED_AS_STARTED, started, str(int(number)),
                                WATCHDOG, "--quiet", str(QUIET), "sleep", "300"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=stderr)
    run.wait(timeout=120)
    sleeping = pid_in(started)
    left = alive(sleeping)
    if left:
        os.kill(sleeping, signal.SIGKILL)
    assert run.returncode == 128 + number, (tmp_path / "stderr").read_text()
    assert not left
