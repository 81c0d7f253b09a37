"""The blocks of a file of ASCII-armoured OpenPGP signatures, as
SHA256SUMS.asc and each attestation are, and every fault of the file named
where it lies. A block begun and not ended (a file cut short) and text
outside any block (garbage after the last) are faults, so that no part of
the file goes unjudged; what is inside a whole block is for gpgv to read."""

import os
from collections.abc import Iterable
from dataclasses import dataclass

from builder.refusal import Refusal
from builder.regular_file import read_bounded

BEGIN = b"-----BEGIN PGP SIGNATURE-----"
END = b"-----END PGP SIGNATURE-----"
LARGEST = 1 << 20  # an attestation is a few KiB, and a release has a handful


@dataclass
class Block:
    """A block of the file, by the line where it begins (from 1): its lines
    with their line breaks where it is whole, else the fault that it is."""
    line: int
    armour: bytes = b""
    fault: str = ""
    begun: bool = True  # by a BEGIN line; not where it is text outside any


def signature_blocks(file_lines: Iterable[bytes]) -> list[Block]:
    """The blocks of the lines, each without its line feed."""
    blocks = []
    begun = None  # the line of the block being read, if any
    body = []
    stray = False  # within text outside any block, already named
    for number, line in enumerate(file_lines, 1):
        bare = line.rstrip(b" \t\r")
        if bare == BEGIN:
            if begun is not None:
                blocks.append(Block(begun, fault=f"the signature begun at line {begun} is not "
                                    f"ended where another begins, at line {number}"))
            begun, body, stray = number, [line], False
        elif begun is not None:
            body.append(line)
            if bare == END:
                blocks.append(Block(begun, b"".join(part + b"\n" for part in body)))
                begun = None
        elif bare and not stray:
            blocks.append(Block(number, fault=f"line {number} is outside any signature",
                                begun=False))
            stray = True
    if begun is not None:
        blocks.append(Block(begun, fault=f"the signature begun at line {begun} is not ended: "
                            "the file is cut short"))
    return blocks


def read_signatures(file: os.PathLike, links: bool = True) -> list[Block]:
    """The blocks of the file, a regular one (not a link, with links false)
    of at most LARGEST bytes that begins a signature; refusals name no
    file: the caller does."""
    blocks = signature_blocks(read_bounded(file, LARGEST, links).split(b"\n"))
    if not any(block.begun for block in blocks):
        raise Refusal("is not an ASCII-armoured OpenPGP signature")
    return blocks
