"""What a run killed outright leaves of its scratch folder, and which of
the folders that look so the next run removes: in a folder where anyone may
write (/var/tmp, where the roots are), only one of this user's own, with a
regular file for its lock, that no run holds.

Covers: scripts/trust/scratch.py."""

import fcntl
import os
import stat

import pytest

from trust.scratch import OWNER, remove_left


def left(folder):
    """A folder as a run killed outright leaves it."""
    folder.mkdir()
    (folder / OWNER).touch()
    (folder / "work").write_text("half done\n")


def held(folder):
    left(folder)
    lock = open(folder / OWNER)
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def linked(folder):
    elsewhere = folder.parent / "elsewhere"
    left(elsewhere)
    folder.symlink_to(elsewhere)


def a_pipe_for_its_lock(folder):
    folder.mkdir()
    os.mkfifo(folder / OWNER)


def a_link_for_its_lock(folder):
    folder.mkdir()
    (folder.parent / "a-file").touch()
    (folder / OWNER).symlink_to(folder.parent / "a-file")


def another_users(folder):
    left(folder)
    os.chown(folder, 65534, 65534)


# How a folder of the prefix was come by, and whether the next run removes it.
PLANTED = {
    "left by a run killed outright": (left, True),
    "of a run that lives": (held, False),
    "a link to such a folder": (linked, False),
    "a named pipe for its lock": (a_pipe_for_its_lock, False),
    "a link for its lock": (a_link_for_its_lock, False),
    "another user's": (another_users, False),
}


@pytest.mark.parametrize("planted, removed", PLANTED.values(), ids=PLANTED)
def test_a_run_removes_only_what_an_earlier_run_of_its_own_left(tmp_path, capsys, planted,
                                                               removed):
    if planted is another_users and os.geteuid() != 0:
        pytest.skip("a folder of another user's takes root to make")
    folder = tmp_path / "lock-rebuild-trixie.x1"
    kept = planted(folder)
    before = sorted(path.relative_to(tmp_path) for path in tmp_path.rglob("*"))
    try:
        remove_left("lock-", tmp_path)
    finally:
        if kept:
            kept.close()
    said = capsys.readouterr().err
    if removed:
        assert not os.path.lexists(folder)
        assert said == f"lock: removed {folder}, which an earlier run left\n"
    else:
        assert sorted(path.relative_to(tmp_path) for path in tmp_path.rglob("*")) == before
        assert said == ""
    assert stat.S_ISDIR(os.lstat(tmp_path).st_mode)
