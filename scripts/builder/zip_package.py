"""The ZIP: the released images, the README, the licence and the
third-party notices, under one top folder named by the version; the text
files in the form that Windows programs read."""

import time
import zipfile
from pathlib import Path

from builder.line_endings import for_windows
from builder.release_files import package_name

def make_zip(output: Path, date: int, version: str, files: dict[str, Path]) -> None:
    """A ZIP that depends on nothing but the files and the source date: its
    entries in name order, each with that date and the same permissions, and
    stored rather than compressed, so that no compressor's version shows."""
    when = time.gmtime(date)[:6]  # within the ZIP's dates: the record checked it
    partial = output.with_name(output.name + ".partial")
    try:
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as package:
            for name in sorted(files):
                entry = zipfile.ZipInfo(f"{package_name(version)}/{name}", date_time=when)
                entry.create_system = 3  # Unix, for the permissions below
                entry.external_attr = 0o100644 << 16
                package.writestr(entry, for_windows(name, files[name].read_bytes()))
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
    partial.replace(output)
