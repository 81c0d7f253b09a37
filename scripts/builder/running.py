"""The one way that both tools, builder and trust, run an external tool.

Each tool runs in a process group of its own, so that a terminal's Ctrl-C
reaches this process alone, and whatever of the group is left when the tool
ends, or when this process is interrupted, is ended before the call returns:
asked first, and given the time that it takes to clean up for as long as it
gets on with it, then killed. A secret reaches the tool through a pipe,
never on its command line. What the tool says is read as it comes and kept
up to a bound, so that a tool that says too much neither fills this
process's memory nor blocks on a full pipe. A tool that may ask on the
terminal (gpg, through its agent) stays in the terminal's process group,
and is ended alone."""

import atexit
import os
import selectors
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from contextlib import suppress
from dataclasses import dataclass
from pathlib import Path

import psutil

from builder import stopping
from builder.stopping import STOPPING, holding, interrupt

# A tool asked to end is killed once it has done nothing for this long, or
# once it has been at it for BOUND, however busy.
GRACE = 5
BOUND = 60
# How often a group that is asked to end is looked at.
POLL = 0.05
# Far more than any tool here says (an MSI's table, osslsigncode's report),
# and little enough to hold: what comes beyond it is read and dropped.
OUTPUT_LIMIT = 16 << 20
# What a stream of the tool is kept as, where it is not passed on.
CAPTURE = "capture"


@dataclass
class Done:
    """How a tool ended, and what it said, each up to the bound."""
    returncode: int
    stdout: str | bytes
    stderr: str | bytes


def run(command: list, *, cwd: Path | None = None, env: dict | None = None,
        data: bytes | None = None, secret: bytes | None = None,
        secret_as: Callable[[int], list] | None = None, log: Path | None = None,
        stdout=CAPTURE, stderr=CAPTURE,
        text: bool = True, check: bool = False, terminal: bool = False,
        limit: int = OUTPUT_LIMIT) -> Done:
    """Runs the tool and waits for it. `data`: its standard input (else
    none). `secret_as(fd)`: the arguments that point the tool at the pipe
    that holds the secret. `log`: both its streams to that file. `stdout`,
    `stderr`: CAPTURE, or what subprocess takes."""
    reader = None
    if secret is not None:
        reader, writer = os.pipe()
        # Small enough for the pipe's buffer: written whole before the tool
        # starts, and the writing end closed, so that it reads to the end.
        os.write(writer, secret)
        os.close(writer)
        command = [*command, *secret_as(reader)]
    command = [str(part) for part in command]
    opened = open(log, "wb") if log else None
    if opened:
        stdout, stderr = opened, subprocess.STDOUT
    with stopping_as_exceptions():
        with holding() as starting:
            try:
                process = subprocess.Popen(
                    command, cwd=cwd, env=env,
                    stdin=subprocess.PIPE if data is not None else subprocess.DEVNULL,
                    stdout=subprocess.PIPE if stdout == CAPTURE else stdout,
                    stderr=subprocess.PIPE if stderr == CAPTURE else stderr,
                    process_group=None if terminal else 0,
                    pass_fds=(*(() if reader is None else (reader,)), *HELD))
            finally:
                if opened:
                    opened.close()
                if reader is not None:
                    os.close(reader)
            # Still held: the reaper's first start takes a while, and a signal
            # meanwhile would leave the tool unknown to the ending below.
            reaper.name(process.pid, alone=terminal)
        ending = end_process if terminal else end_group
        try:
            starting.raise_held()
            said = collect(process, data, limit, ending)
            returncode = process.wait()
        finally:
            ending(process)
    out, err = (said.get(stream, b"") for stream in ("stdout", "stderr"))
    if text:
        out, err = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    if check and returncode != 0:
        raise subprocess.CalledProcessError(returncode, command, out, err)
    return Done(returncode, out, err)


class stopping_as_exceptions:
    """SIGTERM, SIGHUP and SIGQUIT, where nothing else handles them, raise
    Interrupted while a tool runs, as SIGINT raises KeyboardInterrupt, so
    that the tool's group is ended before this process ends."""

    def __enter__(self):
        self.kept = {}
        if threading.current_thread() is threading.main_thread():
            for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                if signal.getsignal(number) == signal.SIG_DFL:
                    self.kept[number] = signal.signal(number, interrupt)

    def __exit__(self, *exception):
        for number, handler in self.kept.items():
            signal.signal(number, handler)


def collect(process: subprocess.Popen, data: bytes | None, limit: int,
            ending: Callable[[subprocess.Popen], None]) -> dict[str, bytes]:
    """What the tool says on the streams that are captured, each up to the
    limit, read until they are closed. Once the tool has ended, what it
    left, which may hold the streams open, is ended."""
    if data is not None:
        threading.Thread(target=feed, args=(process.stdin, data), daemon=True).start()
    streams = {"stdout": process.stdout, "stderr": process.stderr}
    kept = {name: bytearray() for name, stream in streams.items() if stream}
    ended = False
    with selectors.DefaultSelector() as selector:
        for name, stream in streams.items():
            if stream:
                selector.register(stream, selectors.EVENT_READ, name)
        while selector.get_map():
            ready = selector.select(timeout=0.1)
            if not ready and not ended and process.poll() is not None:
                ending(process)
                ended = True
            for key, _ in ready:
                piece = os.read(key.fileobj.fileno(), 1 << 16)
                if not piece:
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    continue
                room = limit - len(kept[key.data])
                kept[key.data] += piece[:max(room, 0)]
    return {name: bytes(value) for name, value in kept.items()}


def feed(stream, data: bytes) -> None:
    try:
        stream.write(data)
        stream.close()
    except (BrokenPipeError, ValueError):  # the tool stopped reading
        pass


def end_process(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(GRACE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    reaper.forget(process.pid, alone=True)


def end_alone(process: psutil.Process) -> None:
    """Ends a tool of the terminal's group that is not this process's child
    (the reaper's, once this process has ended), as end_process does."""
    with suppress(psutil.Error):
        process.terminate()
        if psutil.wait_procs([process], timeout=GRACE)[1]:
            process.kill()


def end_group(process: subprocess.Popen) -> None:
    """Ends whatever is left of the process's group; a first signal to this
    process does not cut that short, and a second ends it at once."""
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
    try:
        ask_group_to_end(process.pid, process)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    reaper.forget(process.pid)


# Descriptors that every tool is given, and so each that it starts: the
# build's lock, which stays held until the last of them has ended, however
# this process ends.
HELD: set[int] = set()


class Reaper:
    """This process's reaper (reaper.py), started with the first group that
    it names; waited for at a normal exit, so that nothing of this process
    outlives it."""

    def __init__(self):
        self.process = None
        self.lock = threading.Lock()

    def name(self, group: int, alone: bool = False) -> None:
        """`alone`: the tool's process, not its group."""
        with self.lock:
            if self.process is None:
                self.process = subprocess.Popen(
                    [sys.executable, "-E", "-s", "-B", "-m", "builder.reaper"],
                    cwd=Path(__file__).resolve().parents[1], stdin=subprocess.PIPE,
                    stdout=subprocess.DEVNULL, process_group=0)
                atexit.register(self.close)
            self.tell(f"+{'process' if alone else 'group'} {group}")

    def forget(self, group: int, alone: bool = False) -> None:
        with self.lock:
            if self.process is not None:
                self.tell(f"-{'process' if alone else 'group'} {group}")

    def tell(self, line: str) -> None:
        try:
            self.process.stdin.write(f"{line}\n".encode())
            self.process.stdin.flush()
        except (BrokenPipeError, ValueError):  # ended, or closed at exit
            pass

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


reaper = Reaper()


def group_members(group: int, living: bool = False) -> list[psutil.Process]:
    """`living`: without those that have ended."""
    members = []
    for process in psutil.process_iter(["status"]):
        try:
            # psutil has no process groups: the kernel says each one's.
            if os.getpgid(process.pid) == group and not (
                    living and process.info["status"] == psutil.STATUS_ZOMBIE):
                members.append(process)
        except ProcessLookupError:  # ended meanwhile
            continue
    return members


def work_done(members: list[psutil.Process]) -> tuple[frozenset[int], float, bool]:
    """How far the members have got: which of them are left, the processor
    time that they and the children that they waited for have used, and
    whether one waits on the disk, which is work too."""
    used, on_disk = 0.0, False
    for member in members:
        try:
            with member.oneshot():
                times = member.cpu_times()
                used += times.user + times.system + times.children_user + times.children_system
                on_disk |= member.status() == psutil.STATUS_DISK_SLEEP
        except psutil.Error:  # ended meanwhile
            continue
    return frozenset(member.pid for member in members), used, on_disk


# How a wait for a group that was asked to end came out.
ENDED, IDLE, AGAIN = "ended", "idle", "again"


def ended_while_at_work(group: int, bound: float, leader: subprocess.Popen | None,
                        say: bool = False) -> str:
    """Waits for the group to end for as long as it gets on with it, for
    `bound` seconds at most: ENDED once it has; IDLE once it has done nothing
    for GRACE, or has had its bound; AGAIN where a second signal has come
    while the run ends after a first, which asks for the work to end at
    once. `say`: where the run ends after a signal and the group is still
    there, that is said, once. A member that has ended waits for its parent
    to read its status, which counts it as one still: it is left out, and
    the leader's status is read here."""
    last = None
    now = time.monotonic()
    deadline, end = now + GRACE, now + bound
    said = False
    while True:
        if leader:
            leader.poll()
        members = group_members(group, living=True)
        if not members:
            return ENDED
        done = work_done(members)
        now = time.monotonic()
        if done != last or done[2]:
            last, deadline = done, now + GRACE
        elif now >= deadline:
            return IDLE
        if now >= end:
            return IDLE
        if stopping.first is None:
            time.sleep(POLL)
            continue
        if say and leader and not said:
            print(f"{stopping.name}: waiting for {Path(str(leader.args[0])).name} (process "
                  f"{group}) to end, for up to {bound:g} s; a second signal ends it at "
                  "once", file=sys.stderr, flush=True)
            said = True
        # Blocked here (end_group): the second signal is taken, not handled.
        if signal.sigtimedwait(STOPPING, POLL) is not None:
            return AGAIN


# faketime keeps a semaphore and a shared memory object named by its process
# id, which it leaves behind when a signal ends it; a later faketime given
# the same id then fails.
FAKETIME_OBJECTS = ("/dev/shm/sem.faketime_sem_{}", "/dev/shm/faketime_shm_{}")


def ask_group_to_end(group: int, leader: subprocess.Popen | None = None) -> None:
    """Asks every member of the group to end, the leader (where it is this
    process's child) and what it started alike: a member that runs a tool of
    its own in a group of its own (the builder under cmake) then ends that
    group in turn, and one that cleans up after itself (scripts/rebuild
    removing its root) is given the time that that takes, up to BOUND. Kills
    whatever is left once it does nothing. A second signal to this process
    kills the group at once, with all that it started."""
    try:
        os.killpg(group, 0)
    except ProcessLookupError:  # the tool ended, and all that it started
        return
    members = group_members(group)
    try:
        os.killpg(group, signal.SIGTERM)
        ended = ended_while_at_work(group, BOUND, leader, say=True)
        if ended == AGAIN:
            kill_all_that_it_started(group)
        if ended != ENDED:
            os.killpg(group, signal.SIGKILL)
            # Killed: what is left ends as the kernel lets it, however long.
            ended_while_at_work(group, float("inf"), leader)
    except ProcessLookupError:  # the group ended meanwhile
        pass
    finally:
        for member in members:
            for name in FAKETIME_OBJECTS:
                Path(name.format(member.pid)).unlink(missing_ok=True)


def kill_all_that_it_started(group: int) -> None:
    """Kills the group and every process that its members started, in
    groups of their own too (a script's tools, and their reaper), since
    the work is to end at once, not in the time that each cleanup takes."""
    for member in group_members(group, living=True):
        try:
            started = member.children(recursive=True)
        except psutil.Error:  # ended meanwhile
            continue
        for each in [member, *started]:
            with suppress(psutil.Error):
                each.kill()
