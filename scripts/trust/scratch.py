"""The scratch folder of one run of a script, in TMPDIR, as the roots'
folders are kept: named for the script, with a file `owner` that the run
holds locked, and its tools with it, for as long as any of them lives. A
run killed outright cannot remove its folder; the next run of the same
script removes each such folder whose lock no one holds any more."""

import fcntl
import os
import shutil
import stat
import sys
import tempfile
from contextlib import contextmanager
from pathlib import Path

from builder import running, stopping

OWNER = "owner"


def remove_left(prefix: str, within: Path | None = None) -> None:
    """Removes each folder of the prefix that a run killed outright left in
    `within` (else TMPDIR), saying so; each held while it is removed, so
    that no run beside this one removes it too. Where anyone may write
    (/var/tmp), only a folder of this user's own, not a link, with a
    regular file for its lock, is taken for one."""
    for owner in sorted((within or Path(tempfile.gettempdir())).glob(f"{prefix}*/{OWNER}")):
        try:
            folder, lock = os.lstat(owner.parent), os.lstat(owner)
            if not (stat.S_ISDIR(folder.st_mode) and folder.st_uid == os.geteuid()
                    and stat.S_ISREG(lock.st_mode)):
                continue
            with open(os.open(owner, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)) as held:
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                shutil.rmtree(owner.parent)
        except (BlockingIOError, FileNotFoundError):  # its run lives, or it is gone
            continue
        print(f"{stopping.name}: removed {owner.parent}, which an earlier run left", file=sys.stderr)


@contextmanager
def scratch_folder(prefix: str, within: Path | None = None):
    """A folder of this run's own, in `within` (else TMPDIR), removed when
    the block ends; first, those that earlier runs of the script left."""
    remove_left(prefix, within)
    folder = Path(tempfile.mkdtemp(prefix=prefix, dir=within))
    # Locked before it has its name, so that no other run finds it unlocked.
    held = open(folder / f"{OWNER}.new", "w")
    fcntl.flock(held, fcntl.LOCK_EX)
    os.rename(folder / f"{OWNER}.new", folder / OWNER)
    running.HELD.add(held.fileno())
    try:
        yield folder
    finally:
        running.HELD.discard(held.fileno())
        shutil.rmtree(folder, ignore_errors=True)
        held.close()
