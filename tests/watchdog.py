"""Runs one test module's command, and ends it only where it has stopped
moving: where for QUIET seconds no process of it has used any processor
time and none has started or ended. A busy machine only slows a run, which
keeps moving however slowly; a run that hangs waits on something that never
comes, and uses none. So no run is failed for its length alone, and a hang
still ends, saying what was left waiting.

    watchdog.py [--quiet SECONDS] COMMAND...

Exits with the command's status, or 1 where it was ended as stalled."""

import signal
import subprocess
import sys
import time
from pathlib import Path

import psutil

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from builder.kernel import become_subreaper  # noqa: E402

# Far longer than any wait of a working run: every case polls what it waits
# on, and every command that the cases run has a time limit of its own.
QUIET = 1200


def tree() -> list[psutil.Process]:
    """Every process of the run: those that it started, and those that it
    left behind, which this process took in."""
    return psutil.Process().children(recursive=True)


def state(process: psutil.Process) -> tuple:
    """What moves while a run works: each process of it, with the processor
    time that it and the children it has waited for have used; of the run's
    first process, its children's alone, since a thread of its own that
    serves the cases (a timestamp server) wakes now and then however the
    cases stand."""
    moving = []
    for member in tree():
        try:
            times = member.cpu_times()
            own = times.user + times.system if member.pid != process.pid else 0
            moving.append((member.pid, own + times.children_user + times.children_system))
        except psutil.Error:  # ended meanwhile
            pass
    return tuple(sorted(moving))


def end(processes: list[psutil.Process]) -> None:
    for member in processes:
        try:
            member.terminate()
        except psutil.Error:
            pass
    _, alive = psutil.wait_procs(processes, timeout=10)
    for member in alive:
        try:
            member.kill()
        except psutil.Error:
            pass


def main(command: list[str], quiet: float = QUIET) -> int:
    every = min(10, quiet / 4)
    # What the run leaves when a process of it ends before its children is
    # this process's to reap, at once, and to end: not init's, which reaps
    # in its own time, and which the run's tree no longer reaches.
    become_subreaper()
    run = None
    held = []

    def stopped(number, frame):
        """Stopped from outside (ctest interrupted, the terminal closed): the
        run is given the signal, to end as it ends on it, and then whatever
        of its work is left is ended too. A signal that comes before the run
        is known waits until it is."""
        if run is None:
            held.append(number)
            return
        working = tree()
        run.send_signal(number)
        try:
            run.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        end(working)
        sys.exit(128 + number)
    # Handled before the run starts, so that no signal finds it started and
    # this process without a handler, which would leave the run on its own.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stopped)
    # In a process group of its own, so that a signal reaches it once, from
    # here, not a second time from the terminal.
    run = subprocess.Popen(command, process_group=0)
    if held:
        stopped(held[0], None)
    process = psutil.Process(run.pid)
    last, moved = state(process), time.monotonic()
    while True:
        try:
            return run.wait(timeout=every)
        except subprocess.TimeoutExpired:
            pass
        now = state(process)
        if now != last:
            last, moved = now, time.monotonic()
        elif time.monotonic() - moved > quiet:
            stalled = tree()
            waiting = []
            for member in stalled:
                try:
                    waiting.append(f"  {member.pid}: {' '.join(member.cmdline())}")
                except psutil.Error:
                    pass
            print(f"watchdog: nothing of the run has moved for {quiet:g} s; ending it, "
                  "whose processes were:", *waiting, sep="\n", file=sys.stderr, flush=True)
            end(stalled)
            run.wait()
            return 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--quiet"]:
        sys.exit(main(sys.argv[3:], float(sys.argv[2])))
    sys.exit(main(sys.argv[1:]))
