"""What the ZIP and the MSI hold, by the name that each gives a file: the
released images as built, and the text files in the form that Windows
programs read, every line ended by CR LF."""

import os
from pathlib import Path

from conftest import PROGRAMS

SOURCE_DIR = Path(os.environ["SOURCE_DIR"])


def windows_text(source: bytes) -> bytes:
    """A text file of the sources, whose lines end in LF, in its Windows form."""
    return source.replace(b"\n", b"\r\n")


def has_windows_line_endings(data: bytes) -> bool:
    """Every line ended by CR LF, the last one too, and no CR or LF alone."""
    lines = data.split(b"\r\n")
    return lines[-1] == b"" and not any(b"\r" in line or b"\n" in line for line in lines)


def is_image(data: bytes) -> bool:
    return data.startswith(b"MZ")


IMAGES = {exe.name: exe.read_bytes() for exe in PROGRAMS.values()}
README = windows_text((SOURCE_DIR / "README.md").read_bytes())
LICENSE = windows_text((SOURCE_DIR / "LICENSE").read_bytes())
NOTICES = windows_text((SOURCE_DIR / "notices" / "THIRD-PARTY-NOTICES.txt").read_bytes())
# What the MSI installs in the program's folder: the images, the licence and
# the notices that they owe.
INSTALLED = {**IMAGES, "LICENSE.txt": LICENSE, "THIRD-PARTY-NOTICES.txt": NOTICES}
