"""The date that the release files carry, as the sources give it."""

import os
import re
import subprocess
from pathlib import Path

from builder import running
from builder.others_clone import is_others_clone, others_clone
from builder.refusal import Refusal

# Filled in with the commit date by git archive (export-subst in
# .gitattributes); in a checkout it holds the placeholder itself.
SOURCE_DATE_FILE = "source-date"
NO_DATE = ("is neither a git checkout with a commit nor an archive made by git archive: "
           "set SOURCE_DATE_EPOCH to the date that the release files should carry")
# The dates that a ZIP entry can carry, in whole seconds: 1980 to 2107.
EARLIEST_DATE = 315532800
LATEST_DATE = 4354819199


def checked_date(value: str, origin: str) -> int:
    """A date that the release files can carry, or a refusal naming its
    origin."""
    if re.fullmatch(r"[0-9]+", value) and EARLIEST_DATE <= int(value) <= LATEST_DATE:
        return int(value)
    raise Refusal(f"{origin} {value!r} is not a date that the release files can carry: a "
                  f"whole number of seconds from {EARLIEST_DATE} (1980-01-01) to "
                  f"{LATEST_DATE} (2107-12-31)")


def source_date(source: Path) -> int | None:
    """SOURCE_DATE_EPOCH when set; else the date that git archive wrote,
    which stays the release's once the tree is committed to a repository of
    its own; else the commit's in a checkout; None where there is none."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return checked_date(os.environ["SOURCE_DATE_EPOCH"], "SOURCE_DATE_EPOCH")
    try:
        archived = (source / SOURCE_DATE_FILE).read_text().strip()
    except OSError:
        archived = None
    if archived is not None and not archived.startswith("$Format:"):  # a checkout's placeholder
        return checked_date(archived, f"the date in {source / SOURCE_DATE_FILE}")
    git = ["git", "-C", str(source)]
    try:
        top = running.run([*git, "rev-parse", "--show-toplevel"], check=True).stdout.strip()
        # Not a checkout of its own, only a folder inside another one.
        if Path(top).resolve() == source.resolve():
            return checked_date(running.run([*git, "log", "-1", "--format=%ct"],
                                            check=True).stdout.strip(),
                                "the commit's date")
    except (OSError, subprocess.CalledProcessError):
        if is_others_clone(source):
            raise others_clone(source, "build") from None
    return None
