"""The process that ends what the tools that this process runs leave, once
this process has ended, however it ended: killed outright (SIGKILL), it
cannot end them itself. Each tool runs in a process group of its own
(running.py), which this process names to the reaper on its standard input
as it starts one ("+GROUP") and once it has ended ("-GROUP"); the input's
end is this process's end, at which the reaper asks each group still named
to end, gives it its grace as running.py does, and kills what is left.
Run as `python3 -m builder.reaper`, in a process group of its own, which a
terminal's signals do not reach."""

import os
import signal
import sys
import time

from builder.running import BOUND, GRACE, POLL, group_members, remove_left_by_faketime, \
    work_done


def end(group: int) -> None:
    members = group_members(group, living=True)
    for number in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(group, number)
        except ProcessLookupError:
            break
        started, last = time.monotonic(), None
        deadline = started + GRACE
        while living := group_members(group, living=True):
            done = work_done(living)
            now = time.monotonic()
            if done != last or done[2]:
                last, deadline = done, now + GRACE
            if now >= deadline or (number == signal.SIGTERM and now >= started + BOUND):
                break
            time.sleep(POLL)
        else:
            break
    remove_left_by_faketime(members)


def main() -> int:
    for number in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(number, signal.SIG_IGN)
    named = set()
    for line in sys.stdin.buffer:
        group = int(line[1:])
        if line.startswith(b"+"):
            named.add(group)
        else:
            named.discard(group)
    for group in named:
        end(group)
    return 0


if __name__ == "__main__":
    sys.exit(main())
