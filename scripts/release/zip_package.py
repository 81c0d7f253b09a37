"""The ZIP: the released images, the README, the licence and the
third-party notices, under one top folder; the text files in the form that
Windows programs read."""

import time
import zipfile
from pathlib import Path

from line_endings import for_windows, is_text
from refusal import Refusal

# README.md marks the parts of it that a user of the ZIP needs, written to
# stand alone there (every name in them is one that the ZIP holds): the
# ZIP's README is those parts, in order, without the markers.
PART_BEGINS = "<!-- zip-readme: begin -->"
PART_ENDS = "<!-- zip-readme: end -->"


def zip_parts(name: str, data: bytes) -> bytes:
    """A source as the ZIP holds it: the parts that it marks for the ZIP,
    where it marks any, else the whole."""
    text = data.decode()
    if PART_BEGINS not in text and PART_ENDS not in text:
        return data
    parts, part = [], None
    for number, line in enumerate(text.splitlines(), 1):
        if line.strip() == PART_BEGINS:
            if part is not None:
                raise Refusal(f"{name}, line {number}: a part for the ZIP begins in another")
            part = []
        elif line.strip() == PART_ENDS:
            if part is None:
                raise Refusal(f"{name}, line {number}: a part for the ZIP ends that never began")
            parts.append("\n".join(part).strip("\n") + "\n")
            part = None
        elif part is not None:
            part.append(line)
    if part is not None:
        raise Refusal(f"{name}: a part for the ZIP is not closed ({PART_ENDS})")
    return "\n".join(parts).encode()


def make_zip(output: Path, date: int, top: str, files: dict[str, Path]) -> None:
    """A ZIP that depends on nothing but the files and the source date: its
    entries in name order, each with that date and the same permissions, and
    stored rather than compressed, so that no compressor's version shows."""
    when = time.gmtime(date)[:6]  # within the ZIP's dates: the record checked it
    partial = output.with_name(output.name + ".partial")
    try:
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as package:
            for name in sorted(files):
                entry = zipfile.ZipInfo(f"{top}/{name}", date_time=when)
                entry.create_system = 3  # Unix, for the permissions below
                entry.external_attr = 0o100644 << 16
                source = files[name]
                data = zip_parts(source.name, source.read_bytes()) if is_text(name) \
                    else source.read_bytes()
                package.writestr(entry, for_windows(name, data))
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
    partial.replace(output)
