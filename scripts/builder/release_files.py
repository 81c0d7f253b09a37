"""The files that a release has: their names, which follow from the
version; each kind told by its first bytes rather than by its name, which a
download may have lost; and which of them carry the source date."""

import re
from pathlib import Path

from builder.sums import is_sums

PRODUCT = "lock"
IMAGES = ("lock.exe", "lockw.exe")
SUMS_NAME = "SHA256SUMS"
ATTESTATIONS_NAME = "SHA256SUMS.asc"
def package_name(version: str) -> str:
    """The ZIP's top folder, and the name of the ZIP, the MSI and the bill."""
    return f"{PRODUCT}-{version}-win32"


def zip_name(version: str) -> str:
    return f"{package_name(version)}.zip"


def msi_name(version: str) -> str:
    return f"{package_name(version)}.msi"


def release_names(version: str) -> list[str]:
    """The names of the files that a release of the version publishes,
    besides its attestations, in the order in which the build lists them."""
    return [*IMAGES, zip_name(version), msi_name(version), f"{package_name(version)}.spdx.json",
            SUMS_NAME]


def packaged_version(name: str) -> str | None:
    """The version that the ZIP's top folder, or the ZIP's, the MSI's or the
    bill's file name gives."""
    found = re.fullmatch(rf"{PRODUCT}-(?P<version>.+)-win32(?:\.zip|\.msi|\.spdx\.json)?", name)
    return found["version"] if found else None


IMAGE = "image"
ZIP = "ZIP"
MSI = "MSI"
BILL = "bill of materials"
SUMS = "SHA256SUMS"
ATTESTATIONS = "SHA256SUMS.asc"

# How far into a file its kind shows.
HEAD = 4096


# Each kind, and whether a file's first bytes are of that kind, in the order
# in which they are tried.
KINDS = [
    (ZIP, lambda head: head.startswith(b"PK\x03\x04")),
    (MSI, lambda head: head.startswith(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1")),  # compound file
    (IMAGE, lambda head: head.startswith(b"MZ")),
    (BILL, lambda head: head.lstrip().startswith(b"{") and b'"spdxVersion"' in head),
    (SUMS, lambda head: is_sums(head, whole=len(head) < HEAD)),
    (ATTESTATIONS, lambda head: head.lstrip().startswith(b"-----BEGIN PGP SIGNATURE-----")),
]

# What carries the source date: the ZIP and the MSI, and the bill and
# SHA256SUMS, which name it or their digests; the images are built without,
# and the attestations are made by their signers' clocks.
DATED = {ZIP, MSI, BILL, SUMS}


def kind_of(file: Path) -> str | None:
    """None where it is no release file; OSError where it cannot be read."""
    with open(file, "rb") as opened:
        head = opened.read(HEAD)
    return next((kind for kind, matches in KINDS if matches(head)), None)


def carries_date(kind: str | None) -> bool:
    return kind in DATED
