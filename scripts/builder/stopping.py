"""What SIGINT, SIGTERM, SIGHUP and SIGQUIT do to both tools, from their first line
on: the run ends, saying that it was interrupted, with 128 and the signal's
number. Read before any other module, so that a signal while the tool still
reads them is never said as a traceback: it imports signal and sys alone."""

import signal
import sys

# What ends a run, cleaning up after itself.
STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


class Interrupted(Exception):
    def __init__(self, number: int):
        super().__init__(signal.Signals(number).name)
        self.number = number


# The signal that began the run's end, once one has.
first = None
# What the run is called where it says what it does (its script's name).
name = "lock"
# While a tool is being started, the first signal waits here until the tool
# is known, so that its group is ended with it; None at other times.
held: list[int] | None = None


def interrupt(number, frame):
    """Raises Interrupted for the first signal; those that come while the
    run cleans up after it are let be, so that the cleanup is finished."""
    global first
    if first is None:
        first = number
        if held is not None:
            held.append(number)
            return
        raise Interrupted(number)


class holding:
    """For the block that starts a tool: a signal that comes meanwhile is
    held, since an exception there would leave the tool started and unknown,
    and so running; raise_held() raises it once the tool can be ended."""

    def __enter__(self):
        global held
        held = []
        return self

    def __exit__(self, kind, exception, trace):
        global held
        self.numbers, held = held, None
        if kind is not None and self.numbers:  # no tool was started to end
            raise Interrupted(self.numbers[0]) from exception

    def raise_held(self) -> None:
        if self.numbers:
            raise Interrupted(self.numbers[0])


def hold_if_interrupted() -> None:
    """Once the run has ended after a signal, those that come after are
    held: Python lets its handlers go as it exits, and would die of one
    rather than exit as the first said."""
    if first is not None:
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)


def quit_on_signals(prog: str) -> None:
    """Until the tool's command runs: a signal ends the tool at once, saying
    so. One that the tool was started with ignored (SIGINT, in a script run
    in the background) stays ignored."""
    def quit(number, frame):
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
        print(f"{prog}: interrupted ({signal.Signals(number).name})", file=sys.stderr)
        raise SystemExit(128 + number)
    for number in STOPPING:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, quit)


def interrupt_on_signals(named: str = name) -> None:
    """While the command runs: a signal raises Interrupted, which ends the
    tools that it runs and then the command, named so where it says what it
    waits for. An ignored one stays ignored."""
    global name
    name = named
    for number in STOPPING:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, interrupt)
