"""The kinds of file that a release has, each told by its first bytes rather
than by its name, which a download may have lost: an image, the ZIP, the
MSI, the bill of materials, SHA256SUMS and the attestations of SHA256SUMS
(SHA256SUMS.asc). The one rule for which of them carry
the source date."""

from pathlib import Path

from sums import is_sums

IMAGE = "image"
ZIP = "ZIP"
MSI = "MSI"
BILL = "bill of materials"
SUMS = "SHA256SUMS"
ATTESTATIONS = "SHA256SUMS.asc"

# How far into a file its kind shows.
HEAD = 4096


def _is_bill(head: bytes) -> bool:
    return head.lstrip().startswith(b"{") and b'"spdxVersion"' in head


# Each kind, and whether a file's first bytes are of that kind, in the order
# in which they are tried.
KINDS = [
    (ZIP, lambda head: head.startswith(b"PK\x03\x04")),
    (MSI, lambda head: head.startswith(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1")),  # compound file
    (IMAGE, lambda head: head.startswith(b"MZ")),
    (BILL, _is_bill),
    (SUMS, is_sums),
    (ATTESTATIONS, lambda head: head.lstrip().startswith(b"-----BEGIN PGP SIGNATURE-----")),
]

# What carries the source date: the ZIP and the MSI, and the bill and
# SHA256SUMS, which name it or their digests; the images are built without,
# and the attestations are made by their signers' clocks.
DATED = {ZIP, MSI, BILL, SUMS}


def kind_of(file: Path) -> str | None:
    """The kind of release file that this is; None where it is none. Raises
    OSError where it cannot be read."""
    with open(file, "rb") as opened:
        head = opened.read(HEAD)
    return next((kind for kind, matches in KINDS if matches(head)), None)


def carries_date(kind: str | None) -> bool:
    return kind in DATED
