"""The process that ends what the tools that this process runs leave, once
this process has ended, however it ended: killed outright (SIGKILL), it
cannot end them itself. This process names each tool to the reaper on its
standard input as it starts one ("+group GROUP", or "+process PID" for a
tool that stays in the terminal's group) and once it has ended ("-group
GROUP", "-process PID"); the input's end is this process's end, at which
the reaper ends each group still named as running.py does, and each
process still named as it ends a tool of the terminal's group. Run as
`python3 -m builder.reaper`, in a process group of its own, which a
terminal's signals do not reach."""

import signal
import sys
from contextlib import suppress

import psutil

from builder.running import ask_group_to_end, end_alone


def main() -> int:
    for number in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(number, signal.SIG_IGN)
    groups, processes = set(), {}
    for line in sys.stdin.buffer:
        kind, number = line[1:].split()
        number = int(number)
        if kind == b"group":
            (groups.add if line.startswith(b"+") else groups.discard)(number)
        elif line.startswith(b"+"):
            # Taken now, while the tool runs, so that a process id that
            # another process has been given since is told from it.
            with suppress(psutil.Error):
                processes[number] = psutil.Process(number)
        else:
            processes.pop(number, None)
    for group in groups:
        ask_group_to_end(group)
    for process in processes.values():
        end_alone(process)
    return 0


if __name__ == "__main__":
    sys.exit(main())
