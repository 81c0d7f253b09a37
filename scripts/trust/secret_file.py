"""The secret that signing uses (a PKCS#12 password, a token's PIN), read
from its file once, the same way for every kind of key, within a bound, and
handed to each tool through a pipe whose descriptor its arguments name:
never on a command line, in the output, or in a file of the build."""

import os
import stat
import sys
from pathlib import Path

from builder.refusal import Refusal
from builder.regular_file import check_named
from builder.shown import shown
from trust.tools import NAME, ROOT, warn

# How osslsigncode reads a secret file, and so how it is read here for every
# tool: a UTF-8 byte-order mark at the start is not part of it.
BYTE_ORDER_MARK = b"\xef\xbb\xbf"
# Far more than any password or PIN, and few enough for a pipe's buffer: a
# file holding more is not a secret file (/dev/zero would hold memory).
SECRET_LIMIT = 4096


def read_secret(path: Path) -> bytes:
    """The secret in the file, without one final LF or CRLF. What some tool
    would read as another secret than the one meant is refused. A named
    pipe, where a password manager writes it, serves as a file does, read
    once to its end; anything else that is no regular file is refused,
    unread."""
    try:
        if stat.S_ISFIFO(os.stat(path).st_mode):
            print(f"{NAME}: waiting for a writer of the named pipe {shown(path)}, the secret "
                  "file", file=sys.stderr, flush=True)
        else:
            check_named(path)
        with open(path, "rb") as file:
            mode = os.fstat(file.fileno()).st_mode
            # Read until the end or one byte beyond the limit, from a pipe too.
            data = file.read(SECRET_LIMIT + 1)
    except OSError:
        raise Refusal(f"cannot read {path}")
    if len(data) > SECRET_LIMIT:
        raise Refusal(f"{path} holds more than {SECRET_LIMIT} bytes, more than any password "
                      "or PIN: give a file that holds the secret alone")
    if mode & 0o044:
        warn(f"{path} is readable by others (mode {mode & 0o777:o}): chmod 600 it")
    if path.resolve().is_relative_to(ROOT):
        warn(f"{path} is inside the checkout, where git add could take it: keep it elsewhere")
    data = data.removeprefix(BYTE_ORDER_MARK)
    data = data[:-2] if data.endswith(b"\r\n") else data.removesuffix(b"\n")
    if not data:
        raise Refusal(f"{path} is empty")
    if data[-1:].isspace():
        raise Refusal(f"{path} ends in white space besides one line break: remove it, or "
                      "the tools would read another secret than the one meant")
    # A tool reads a secret up to a NUL, or its first line alone.
    if b"\0" in data:
        raise Refusal(f"{path} holds a NUL byte, where the tools would read the secret's end: "
                      "give a file that holds the secret alone")
    if b"\n" in data or b"\r" in data:
        raise Refusal(f"{path} holds more than one line, of which the tools would read one: "
                      "give a file that holds the secret alone, on one line")
    return data


def for_openssl(fd: int) -> list[str]:
    return ["-passin", f"fd:{fd}"]


def for_osslsigncode(fd: int) -> list[str]:
    return ["-readpass", f"/dev/fd/{fd}"]
