"""Reading a file that a checkout or a user names, without ever waiting on
it and within a bound: a regular file alone. A FIFO would wait for a
writer, a device for its hardware, and a folder has no bytes; each is
refused before it is opened, and again should it be swapped for one
between the look and the opening.

Refusals here say why and not which, but for those of check_named and
read_named: the caller names the file."""

import os
import stat
from collections.abc import Iterator
from contextlib import contextmanager
from typing import BinaryIO

from builder.refusal import Refusal
from builder.shown import shown

PIECE = 64 << 10
KINDS = [(stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a named pipe (FIFO)"),
         (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"), (stat.S_ISSOCK, "a socket")]


def not_regular(path: os.PathLike, mode: int, wanted: str = "a regular file") -> Refusal:
    """Saying what the path is."""
    if stat.S_ISLNK(mode):
        what = f"a symbolic link to {shown(os.readlink(path))}"
    elif stat.S_ISREG(mode):
        what = "a file"
    else:
        what = next((name for test, name in KINDS if test(mode)), "of another kind")
    return Refusal(f"is {what}, not {wanted}")


def regular_descriptor(path: os.PathLike, links: bool = True) -> int:
    """The regular file, opened for reading; with links false, a symbolic
    link is refused too, wherever it leads. Raises OSError where it cannot
    be opened."""
    mode = (os.stat if links else os.lstat)(path).st_mode
    if not stat.S_ISREG(mode):
        raise not_regular(path, mode)
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC |
                         (0 if links else os.O_NOFOLLOW))
    mode = os.fstat(descriptor).st_mode
    if not stat.S_ISREG(mode):
        os.close(descriptor)
        raise not_regular(path, mode)
    return descriptor


def open_regular(path: os.PathLike, links: bool = True) -> BinaryIO:
    try:
        descriptor = regular_descriptor(path, links)
    except OSError as error:
        raise Refusal(f"cannot be read: {error.strerror}")
    return os.fdopen(descriptor, "rb", buffering=0)


def too_large(size: int, limit: int) -> Refusal:
    return Refusal(f"is {size:,} bytes, more than the {limit:,} that it may hold, and was "
                   "not read")


def read_bounded(path: os.PathLike, limit: int, links: bool = True) -> bytes:
    """The file's bytes, read in pieces, refused once it holds more than the
    limit: at once where its size says so, else as soon as it grows past."""
    with open_regular(path, links) as opened:
        size = os.fstat(opened.fileno()).st_size
        if size > limit:
            raise too_large(size, limit)
        data = bytearray()
        while piece := opened.read(PIECE):
            data += piece
            if len(data) > limit:
                raise too_large(len(data), limit)
        return bytes(data)


@contextmanager
def naming(path: os.PathLike) -> Iterator[None]:
    try:
        yield
    except Refusal as refusal:
        raise Refusal(f"{shown(path)} {refusal}") from None


def check_named(path: os.PathLike, links: bool = True) -> None:
    """Refuses a path that is no regular file that can be opened for
    reading: it is opened without waiting, but not read."""
    with naming(path), open_regular(path, links):
        pass


def read_named(path: os.PathLike, limit: int, links: bool = True) -> bytes:
    with naming(path):
        return read_bounded(path, limit, links)
