"""A download recognised: which of a lock release's files it is and which
version it says it is of, read only where it is a regular file."""

import json
import os
import re
import subprocess
import zipfile
from pathlib import Path

import pefile

from builder.msi_package import table
from builder.refusal import Refusal
from builder.regular_file import regular_descriptor
from builder.release_files import (ATTESTATIONS, BILL, IMAGE, MSI, PRODUCT, SUMS, ZIP, kind_of,
                                   packaged_version)
from builder.shown import shown
from builder.sums import sums_entries
from builder.version import project_version
from builder.version_resource import version_strings

# Files are read in pieces of this size.
PIECE = 1 << 20
# Exit statuses: every file is what this checkout builds; some file is not;
# some file could not be checked, and none was found to differ.
GOOD, BAD, UNCHECKED = 0, 1, 2


class Check:
    """The verdict on one file, said line by line as it is reached: each
    line is good, bad, or says why the file could not be checked."""

    def __init__(self, file: Path):
        self.file = file
        self.status = GOOD
        self.kind: str | None = None
        self.version: str | None = None  # the lock version that the file says it is of

    def _say(self, text: str) -> None:
        print(f"{shown(self.file)}: {text}")

    def good(self, text: str) -> None:
        self._say(text)

    def bad(self, text: str) -> None:
        self._say(text)
        self.status = BAD

    def unchecked(self, text: str) -> None:
        self._say(text)
        if self.status == GOOD:
            self.status = UNCHECKED


def identity(kind: str, file: Path) -> tuple[str | None, str | None]:
    """What a file of a release's kind says it is of: the product, "lock"
    where it is lock's, and its version; None for what it does not say."""
    try:
        if kind == IMAGE:
            strings = version_strings(str(file))
            return strings.get("ProductName"), strings.get("ProductVersion")
        if kind == ZIP:
            with zipfile.ZipFile(file) as package:
                top = {name.split("/", 1)[0] for name in package.namelist()}
            version = packaged_version(next(iter(top))) if len(top) == 1 else None
            return (PRODUCT, version) if version else ("another package", None)
        if kind == MSI:
            properties = {row[0]: row[1] for row in table(file, "Property") if len(row) > 1}
            return properties.get("ProductName"), properties.get("ProductVersion")
        if kind == BILL:
            if file.stat().st_size > 16 * PIECE:
                return None, None
            document = json.loads(file.read_bytes())
            lock = [package for package in document["packages"]
                    if package.get("SPDXID") == "SPDXRef-Package-lock"]
            return ("lock", lock[0]["versionInfo"]) if lock else (document.get("name"), None)
        if kind == SUMS:
            version = next((found for found in (packaged_version(name) for name, _ in
                                                sums_entries(file)) if found), None)
            return (PRODUCT, version) if version else ("another release", None)
    except (OSError, ValueError, KeyError, TypeError, IndexError, zipfile.BadZipFile,
            subprocess.CalledProcessError, pefile.PEFormatError):
        pass
    return None, None


# A version as lock's are written, which names a tag and a folder of its own:
# read from a downloaded file, it takes no part in a command or a path
# before it is seen to be one.
VERSION_FORM = re.compile(r"[0-9][0-9A-Za-z.+~-]{0,63}")


def recognise(check: Check) -> bool:
    """The file's kind and the version it says it is of, where it is one of
    a lock release's files; else its verdict."""
    try:
        # Looked at before it is opened, and opened without waiting, so that
        # neither a FIFO nor a device holds the others up, and a device is
        # never opened at all.
        os.close(regular_descriptor(check.file))
        check.kind = kind_of(check.file)
    except (OSError, Refusal) as error:
        why = error.strerror if isinstance(error, OSError) else error
        check.unchecked(f"cannot be read: {why}")
        return False
    if check.kind is None:
        check.bad("is none of the files of a lock release: not an image, a ZIP, an MSI, "
                  "a bill of materials, a SHA256SUMS or its attestations")
        return False
    if check.kind == ATTESTATIONS:
        return True
    product, version = identity(check.kind, check.file)
    if product is not None and product != "lock":
        check.bad(f"is a {check.kind}, of {shown(product)}: none of the files of a lock "
                  "release")
        return False
    check.version = None if version is None else str(version)
    return True


def common_version(checks: list[Check], checkout: Path) -> str:
    """The version that a file which names none is taken to be of: that of
    the other files given, where they are all of one, else this checkout's."""
    named = {check.version for check in checks if check.version}
    return next(iter(named)) if len(named) == 1 else project_version(checkout)
