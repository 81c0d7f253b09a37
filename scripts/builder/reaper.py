"""The process that ends what the tools that this process runs leave, once
this process has ended, however it ended: killed outright (SIGKILL), it
cannot end them itself. This process names each tool's process group to the
reaper on its standard input as it starts one ("+GROUP") and once it has
ended ("-GROUP"); the input's end is this process's end, at which the reaper
ends each group still named as running.py does. Run as `python3 -m
builder.reaper`, in a process group of its own, which a terminal's signals
do not reach."""

import signal
import sys

from builder.running import ask_group_to_end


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
        ask_group_to_end(group)
    return 0


if __name__ == "__main__":
    sys.exit(main())
