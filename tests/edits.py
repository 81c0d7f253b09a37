"""Changes that the tests make to their copies of files, each at an anchor
that must be there once: an anchor that a later change to the file moved
would otherwise leave the file as it was, and the test would pass on it
without testing what it says."""

import re
from pathlib import Path

import pytest


def edit(path: Path, anchor: str | re.Pattern, replacement: str) -> None:
    """Replaces the one occurrence of the anchor in the file, text or a
    pattern (its replacement as re.sub takes it). Fails the test where the
    anchor is not there, or is there more than once."""
    text = path.read_text()
    if isinstance(anchor, re.Pattern):
        found = len(anchor.findall(text))
        changed = anchor.sub(replacement, text)
    else:
        found = text.count(anchor)
        changed = text.replace(anchor, replacement)
    if found != 1:
        shown = anchor.pattern if isinstance(anchor, re.Pattern) else anchor
        pytest.fail(f"{path}: the edit's anchor {shown!r} is there {found} times, not once")
    path.write_text(changed)
