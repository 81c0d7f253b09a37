"""Splitting a file of armoured signatures into blocks, and reading it: every
block from its first line to its last, every fault named by its line, and
only a regular file of a bounded size read, never waited on.

Covers: scripts/builder/armour.py."""

import os
import stat
import threading

import pytest

from builder.armour import LARGEST, Block, read_signatures, signature_blocks
from conftest import FIXTURES
from builder.refusal import Refusal

TWO = (FIXTURES / "two-signatures.asc").read_bytes()
FIRST, SECOND = (b"-----BEGIN" + part for part in TWO.split(b"-----BEGIN")[1:])


def whole(line: int, armour: bytes) -> Block:
    return Block(line, armour)


def fault(line: int, reason: str, begun: bool = True) -> Block:
    return Block(line, fault=reason, begun=begun)


CUT = "the signature begun at line {} is not ended: the file is cut short"
OUTSIDE = "line {} is outside any signature"

# Each file, made from the committed one of two signatures where it is not a
# fixture of its own, and the blocks that it must split into.
FILES = {
    "two signatures": (TWO, [whole(1, FIRST), whole(8, SECOND)]),
    "with blank lines around and between": (
        b"\n\n" + FIRST + b"\n  \n" + SECOND + b"\n",
        [whole(3, FIRST), whole(12, SECOND)]),
    "with Windows line endings": (
        TWO.replace(b"\n", b"\r\n"),
        [whole(1, FIRST.replace(b"\n", b"\r\n")), whole(8, SECOND.replace(b"\n", b"\r\n"))]),
    "without the last line break": (TWO.rstrip(b"\n"), [whole(1, FIRST), whole(8, SECOND)]),
    # A change inside a block is for gpgv to find: the block is whole.
    "one character changed": ((FIXTURES / "one-character-changed.asc").read_bytes(),
                              [whole(1, FIRST), whole(8, (FIXTURES / "one-character-changed.asc")
                                                      .read_bytes()[len(FIRST):])]),
    "cut to 300 bytes": ((FIXTURES / "cut-short.asc").read_bytes(),
                         [whole(1, FIRST), fault(8, CUT.format(8))]),
    "cut inside the first": (TWO[:100], [fault(1, CUT.format(1))]),
    "garbage after the last": (TWO + b"garbage\nmore garbage\n",
                               [whole(1, FIRST), whole(8, SECOND),
                                fault(15, OUTSIDE.format(15), begun=False)]),
    "text before the first": (b"Hash: SHA256\n" + TWO,
                              [fault(1, OUTSIDE.format(1), begun=False), whole(2, FIRST),
                               whole(9, SECOND)]),
    "text between, each stretch named once": (
        FIRST + b"one\ntwo\n" + SECOND + b"three\n",
        [whole(1, FIRST), fault(8, OUTSIDE.format(8), begun=False), whole(10, SECOND),
         fault(17, OUTSIDE.format(17), begun=False)]),
    "begun again before its end": (
        FIRST[:80] + b"\n" + SECOND,
        [fault(1, "the signature begun at line 1 is not ended where another begins, at "
               "line 4"), whole(4, SECOND)]),
    "another armour": (b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEZ\n"
                       b"-----END PGP PUBLIC KEY BLOCK-----\n",
                       [fault(1, OUTSIDE.format(1), begun=False)]),
    "empty": (b"", []),
}


@pytest.mark.parametrize("data, blocks", FILES.values(), ids=FILES)
def test_every_block_and_fault_by_its_line(data, blocks):
    assert signature_blocks(data.split(b"\n") if data else []) == blocks


@pytest.mark.parametrize("data, blocks", FILES.values(), ids=FILES)
def test_the_file_read_in_pieces_splits_the_same(tmp_path, data, blocks):
    file = tmp_path / "SHA256SUMS.asc"
    file.write_bytes(data)
    if any(block.begun for block in blocks):
        assert read_signatures(file) == blocks
    else:
        with pytest.raises(Refusal, match="^is not an ASCII-armoured OpenPGP signature$"):
            read_signatures(file)


def test_the_whole_blocks_are_the_file_again():
    """What the build writes of an attestation is its bytes as made."""
    assert b"".join(block.armour for block in signature_blocks(TWO.split(b"\n"))) == TWO


def writer_of(fifo):
    """Opens the FIFO for writing, and so lets a reader that waits on it go
    on: a check that waited would read it empty, not hang the suite."""
    def open_and_close():
        with open(fifo, "wb"):
            pass
    threading.Thread(target=open_and_close, daemon=True).start()


def fifo(path):
    os.mkfifo(path)
    writer_of(path)


def device(path):
    os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # /dev/null's


def too_large(path):
    with open(path, "wb") as opened:
        opened.write(TWO)
        opened.truncate(LARGEST + 1)


def link_to(target):
    def make(path):
        path.symlink_to(target)
    return make


def outside(tmp_path):
    target = tmp_path.parent / f"{tmp_path.name}-outside.asc"
    target.write_bytes(TWO)
    return target


# What is not a file of signatures to read: how it is made, whether links
# are followed (a user's download may be one; a file of the tree may not),
# and the one line that says why.
NOT_READ = {
    "a FIFO": (fifo, True, r"is a named pipe \(FIFO\), not a regular file"),
    "a device": (device, True, "is a device, not a regular file"),
    "a folder": (os.mkdir, True, "is a folder, not a regular file"),
    "a link, in the tree": (lambda path: link_to(outside(path.parent))(path), False,
                            "is a symbolic link to .*-outside.asc, not a regular file"),
    "a link to a FIFO, followed": (
        lambda path: (fifo(path.parent / "fifo"), link_to(path.parent / "fifo")(path)),
        True, r"is a named pipe \(FIFO\), not a regular file"),
    "missing": (lambda path: None, True, "cannot be read: No such file or directory"),
    "larger than the bound": (too_large, True,
                              f"is {LARGEST + 1:,} bytes, more than the {LARGEST:,} that it "
                              "may hold, and was not read"),
}


@pytest.mark.parametrize("make, links, reason", NOT_READ.values(), ids=NOT_READ)
def test_what_is_no_regular_file_of_a_bounded_size_is_refused_unread(tmp_path, make, links,
                                                                      reason):
    if make is device and os.geteuid() != 0:
        pytest.skip("making a device takes root")
    path = tmp_path / "SHA256SUMS.asc"
    make(path)
    with pytest.raises(Refusal, match=f"^{reason}$"):
        read_signatures(path, links)


def test_a_link_is_followed_where_asked(tmp_path):
    path = tmp_path / "SHA256SUMS.asc"
    link_to(outside(tmp_path))(path)
    assert read_signatures(path, links=True) == [whole(1, FIRST), whole(8, SECOND)]
