"""The sources of a version, from its tag: a tree of their own under
build/verify/v<version>/, made by git archive, kept for the next call and
locked against another scripts/verify of the same version; or the checkout
itself, where it is no clone and holds that version."""

import fcntl
import shutil
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

from builder import running
from builder.refusal import Refusal
from builder.shown import shown
from builder.version import project_version

if TYPE_CHECKING:
    from trust.tag_build import Build  # which is built of a Tag


def git_command(checkout: Path, *args: str) -> list[str]:
    """git, reading the clone even where another user owns it: whoever runs
    its scripts trusts it already."""
    return ["git", "-c", f"safe.directory={checkout.resolve()}", "-C", str(checkout), *args]


def git(checkout: Path, *args: str) -> str | None:
    """What git says of the clone, where it says it without fault."""
    done = running.run(git_command(checkout, *args))
    return done.stdout.strip() if done.returncode == 0 else None


@dataclass
class Tag:
    """The sources of one version, made from its tag in a tree of their own
    under build/verify/v<version>/ (or the checkout itself, where it is no
    clone and holds that version), and kept there, locked against another
    scripts/verify of the same version, until verify ends."""
    version: str
    source: Path | None = None
    commit: str | None = None  # that the tag names, where the sources are a clone's
    cannot: str | None = None  # why it cannot be checked
    build: "Build | None" = None  # what was built of it
    lock: object = field(default=None, repr=False)


def tag_tree(checkout: Path, version: str) -> Tag:
    """The version's sources, from its tag: the tree made by an earlier call
    where it is of the commit that the tag names now, else made anew."""
    tag = Tag(version)
    name = f"v{version}"
    commit = git(checkout, "rev-parse", "--verify", "--quiet", f"refs/tags/{name}^{{commit}}")
    if commit is None:
        if git(checkout, "rev-parse", "--git-dir") is None:
            # A source archive, or a copy: it can give its own version alone.
            if project_version(checkout) == version:
                tag.source = checkout
                return tag
            tag.cannot = (f"not checked: it is of lock {version}, and this tree is "
                          f"no clone of the project, and holds the sources of "
                          f"{project_version(checkout)}: verify it in a clone of the project's "
                          "repository")
            return tag
        tag.cannot = (f"not checked: it is of lock {version}, and this clone has no "
                      f"tag {name} to build that version from: fetch the project's tags (git "
                      "fetch --tags) and verify again")
        return tag
    tag.commit = commit
    folder = checkout / "build" / "verify" / name
    try:
        folder.mkdir(parents=True, exist_ok=True)
        tag.lock = open(folder.parent / f"{name}.lock", "a")
        try:
            fcntl.flock(tag.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"verify: waiting for another scripts/verify of lock {version} to end",
                  file=sys.stderr)
            fcntl.flock(tag.lock, fcntl.LOCK_EX)
        tag.source = folder / "source"
        made = folder / "commit"
        if not (tag.source.is_dir() and made.is_file() and made.read_text().strip() == commit):
            extract(checkout, commit, folder, name)
    except Refusal as refusal:
        tag.source = None
        tag.cannot = f"not checked: {refusal}"
    except OSError as error:
        where = error.filename or folder
        tag.source = None
        tag.cannot = (f"not checked: this clone cannot be written here ({shown(where)}: "
                      f"{error.strerror}), and verify builds the tag {name} in it: verify in a "
                      "clone of your own")
    return tag


def extract(checkout: Path, commit: str, folder: Path, name: str) -> None:
    """The tree of the commit, as git archive makes it, in the folder's
    source/, replacing what a call that was interrupted or of an earlier
    commit of the tag left there. Made beside it and moved in whole, so that
    a tree that is there is always whole; its commit is written last."""
    print(f"verify: making the sources of the tag {name} in {shown(folder)}", file=sys.stderr)
    for left in [folder / "commit", *folder.glob(".source-*"), folder / "source"]:
        if left.is_dir() and not left.is_symlink():
            shutil.rmtree(left)
        elif left.exists() or left.is_symlink():
            left.unlink()
    scratch = Path(tempfile.mkdtemp(prefix=".source-", dir=folder))
    tar = scratch / ".tar"
    with open(tar, "wb") as written:
        archived = running.run(git_command(checkout, "archive", "--format=tar", commit),
                               stdout=written)
    unpacked = running.run(["tar", "-x", "-f", tar, "-C", scratch]) \
        if archived.returncode == 0 else None
    tar.unlink(missing_ok=True)
    if unpacked is None or unpacked.returncode != 0:
        shutil.rmtree(scratch)
        raise Refusal(f"the tag {name} could not be unpacked from this clone: "
                      f"{shown((archived.stderr + (unpacked.stderr if unpacked else '')).strip())}")
    scratch.rename(folder / "source")
    (folder / "commit.new").write_text(f"{commit}\n")
    (folder / "commit.new").rename(folder / "commit")
