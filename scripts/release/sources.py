"""What every release file shares: the date of the sources it is built from,
and the digest of the sources that make the released files."""

import hashlib
import os
import subprocess
from pathlib import Path

from refusal import Refusal

# Filled in with the commit date by git archive (export-subst in
# .gitattributes); in a checkout it holds the placeholder itself.
SOURCE_DATE_FILE = "source-date"

# What makes the bytes of a released file: the program's sources and
# resources, the build and toolchain files, the installer's source, the tool
# that makes the release files, and the README, the licence and the notices
# that the ZIP and the MSI hold. A change to any of them needs a new version.
RELEASED_SOURCES = ["CMakeLists.txt", "CMakePresets.json", "LICENSE", "README.md", "cmake",
                    "installer", "notices", "scripts/release", "src"]


NO_DATE = ("is neither a git checkout with a commit nor an archive made by git archive: "
           "set SOURCE_DATE_EPOCH to the date that the release files should carry")


def source_date(source: Path) -> int:
    """The date of the sources as they stand: SOURCE_DATE_EPOCH when set;
    else the date of the commit in a checkout; else the date that git archive
    wrote into the tree."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    date = _commit_date(source)
    if date is None:
        date = _archived_date(source)
    if date is None:
        raise Refusal(f"{source} {NO_DATE}")
    return date


def _commit_date(source: Path) -> int | None:
    git = ["git", "-C", str(source)]
    try:
        top = subprocess.run([*git, "rev-parse", "--show-toplevel"], check=True,
                             capture_output=True, text=True).stdout.strip()
        # Not a checkout of its own, only a folder inside another one.
        if Path(top).resolve() != source.resolve():
            return None
        return int(subprocess.run([*git, "log", "-1", "--format=%ct"], check=True,
                                  capture_output=True, text=True).stdout)
    except (OSError, subprocess.CalledProcessError, ValueError):
        return None


def _archived_date(source: Path) -> int | None:
    try:
        return int((source / SOURCE_DATE_FILE).read_text().strip())
    except (OSError, ValueError):  # missing, or the placeholder of a checkout
        return None


def sources_digest(source: Path) -> str:
    """One SHA-256 over the path and content of each file of RELEASED_SOURCES,
    in name order."""
    files = {}
    for name in RELEASED_SOURCES:
        path = source / name
        for file in [path] if path.is_file() else path.rglob("*"):
            if file.is_file() and "__pycache__" not in file.parts:
                files[file.relative_to(source).as_posix()] = file
    listing = "".join(f"{hashlib.sha256(files[name].read_bytes()).hexdigest()}  {name}\n"
                      for name in sorted(files))
    return hashlib.sha256(listing.encode()).hexdigest()
