"""Changes that the tests make to their copies of files, each at an anchor
that must be there once: an anchor that a later change to the file moved
would otherwise leave the file as it was, and the test would pass on it
without testing what it says.

An edit of a source stands for a maintainer's change to it (a new version,
a changed program or installer), never for a change to a rule of the tools:
where a test varies a rule, the code takes it as a parameter or as data.

Used by the modules that change a copy of the sources as a maintainer would,
and by those that change a committed record (edit_record)."""

import re
from pathlib import Path

import pytest

from builder.buildinfo import read_record, record_text
from builder.version import PROJECT_VERSION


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


def set_version(checkout: Path, version: str) -> None:
    """Gives the checkout the version, where its CMakeLists.txt sets it."""
    edit(checkout / "CMakeLists.txt", PROJECT_VERSION, rf"\g<1>{version}")


def edit_record(path: Path, changed: dict[str, str] | None = None,
                removed: tuple[str, ...] = ()) -> None:
    """Changes facts or packages of a record (their names as read_record
    gives them), each of which must be there, and writes it back in the
    record's own form."""
    record = read_record(path)
    changed = changed or {}
    missing = [name for name in [*changed, *removed] if name not in (record or {})]
    if record is None or missing:
        pytest.fail(f"{path}: the record's edit names {missing or 'a record'}, which is not there")
    record.update(changed)
    for name in removed:
        del record[name]
    path.write_text(record_text(record))
