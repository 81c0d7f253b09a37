"""Stopping the scripts mid-work: a stand-in for a tool that hangs where it
is reached, and the processes that a run leaves behind.

Used by tests/test_attest.py, tests/test_release.py and tests/test_scripts.py."""

from pathlib import Path


# What the stand-in does where it hangs: waits in a process that it started,
# as cmake waits on make, so that what ends its process alone leaves that one;
# or, deaf to SIGTERM, keeps the processor busy for good; or, deaf to it,
# waits so, until it is killed.
WAITING = "sleep 600 & wait; exit"
BUSY_AND_DEAF = "trap '' TERM; while :; do :; done"
IDLE_AND_DEAF = "trap '' TERM; sleep 600 & wait; exit"


def hanging_tool(folder: Path, tool: str, pattern: str, hanging: str = WAITING) -> None:
    """A stand-in for the tool, first on PATH, that hangs where its command
    line matches the pattern, as a tool waiting on a server or a token does,
    after writing its parent's process id to the file `reached`; otherwise
    it runs the real one."""
    folder.mkdir(exist_ok=True)
    stand_in = folder / tool
    stand_in.write_text(f'#!/bin/sh\ncase "$*" in *{pattern}*) echo $PPID > "{folder}/reached.new"; '
                        f'mv "{folder}/reached.new" "{folder}/reached"; {hanging} ;; esac\n'
                        f'PATH="${{PATH#{folder}:}}" exec {tool} "$@"\n')
    stand_in.chmod(0o755)


def processes_with(marker: str) -> list[str]:
    """The processes whose environment holds the marker."""
    found = []
    # Not Path.glob: its check that a process's environ exists fails with
    # ESRCH where the process ends between the listing and the check.
    for process in Path("/proc").iterdir():
        if not process.name.isdigit():
            continue
        try:
            if marker.encode() in (process / "environ").read_bytes().split(b"\0"):
                found.append((process / "cmdline").read_bytes().replace(b"\0", b" ")
                             .decode(errors="replace"))
        except OSError:  # ended meanwhile, or not ours to read
            pass
    return found
