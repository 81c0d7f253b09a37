"""What the ZIP and the MSI hold, by the name that each gives a file: the
released images as built, and the text files in the form that Windows
programs read, every line ended by CR LF.

Used by tests/test_package.py and tests/test_installer.py."""

import os
import re
from pathlib import Path, PurePosixPath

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


BYTE_ORDER_MARK = b"\xef\xbb\xbf"


def reads_in_old_notepad(data: bytes) -> bool:
    """ASCII, or UTF-8 behind a byte-order mark: what Notepad before Windows
    10 reads right (UTF-8 without the mark, it takes for the ANSI code page)."""
    if data.isascii():
        return True
    try:
        data.removeprefix(BYTE_ORDER_MARK).decode("utf-8")
    except UnicodeDecodeError:
        return False
    return data.startswith(BYTE_ORDER_MARK)


# Inline code in Markdown, and fenced code blocks, whose commands name
# nothing in the package.
INLINE_CODE = re.compile(r"`([^`\n]+)`")
FENCED = re.compile(r"^```.*?^```", re.M | re.S)
LINK = re.compile(r"\]\(([^)\s]+)\)")


def unresolved(markdown: str, listing: list[str], names: set[str], version: str) -> list[str]:
    """What a README in a ZIP names that the ZIP does not hold. It names a
    file or folder by a link (not to an address), by a path in backticks (a
    "/" in it, from the ZIP's top: the names that a user sees on unpacking
    it), or by one of `names` in backticks (the names of the sources' files,
    the ZIP's and the release's), which must then be the name of a file in
    the ZIP. `<version>` stands for the version."""
    held = {PurePosixPath(*PurePosixPath(entry).parts[:depth]).as_posix()
            for entry in listing for depth in range(1, len(PurePosixPath(entry).parts) + 1)}
    base_names = {PurePosixPath(entry).name for entry in listing}
    prose = FENCED.sub("", markdown)
    found = []
    for target in LINK.findall(prose):
        if not re.match(r"[a-z]+:|#", target):
            found.append((target, target.replace("<version>", version).rstrip("/") in held))
    for code in INLINE_CODE.findall(prose):
        name = code.replace("<version>", version).rstrip("/")
        if "/" in code and not code.startswith("/") and " " not in code:
            found.append((code, name in held))
        elif code in names:
            found.append((code, name in base_names))
    return [reference for reference, resolves in found if not resolves]


IMAGES = {exe.name: exe.read_bytes() for exe in PROGRAMS.values()}
LICENSE = windows_text((SOURCE_DIR / "LICENSE").read_bytes())
NOTICES = windows_text((SOURCE_DIR / "notices" / "THIRD-PARTY-NOTICES.txt").read_bytes())
# What the MSI installs in the program's folder: the images, the licence and
# the notices that they owe.
INSTALLED = {**IMAGES, "LICENSE.txt": LICENSE, "THIRD-PARTY-NOTICES.txt": NOTICES}
