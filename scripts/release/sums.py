"""SHA256SUMS: the digests of the packages a user downloads."""

import hashlib
import re
from pathlib import Path

from refusal import Refusal

# The two forms of line that sha256sum -c reads: "HASH  NAME" ("HASH *NAME"
# from sha256sum -b), and "SHA256 (NAME) = HASH" from sha256sum --tag; the
# digest in either case, the line perhaps indented, perhaps ended by CR LF.
PLAIN_LINE = re.compile(r"\s*(?P<escaped>\\?)(?P<digest>[0-9A-Fa-f]{64}) [ *](?P<name>.+)")
TAGGED_LINE = re.compile(r"\s*(?P<escaped>\\?)SHA256 \((?P<name>.+)\) = (?P<digest>[0-9A-Fa-f]{64})")


def write_sums(output: Path, files: list[Path]) -> None:
    """One line for each file, in the form that sha256sum -c reads."""
    output.write_text("".join(f"{hashlib.sha256(file.read_bytes()).hexdigest()}  {file.name}\n"
                              for file in files))


def _unescaped(name: str) -> str:
    # A line that begins with a backslash has its name escaped: \\, \n, \r.
    return re.sub(r"\\(.)", lambda found: {"n": "\n", "r": "\r"}.get(found[1], found[1]), name)


def skipped(line: str) -> bool:
    """A blank line or a comment, which sha256sum -c passes over."""
    return not line.strip() or line.lstrip().startswith("#")


def entry(line: str) -> tuple[str, str] | None:
    """The name and the digest (in lower case) of a line in either form that
    sha256sum -c reads, its line break taken off; None for any other line."""
    found = PLAIN_LINE.fullmatch(line.removesuffix("\n").removesuffix("\r")) or \
        TAGGED_LINE.fullmatch(line.removesuffix("\n").removesuffix("\r"))
    if not found:
        return None
    return (_unescaped(found["name"]) if found["escaped"] else found["name"],
            found["digest"].lower())


def is_sums(head: bytes, whole: bool = True) -> bool:
    """Whether the first bytes of a file are of a SHA256SUMS: its first line
    that sha256sum -c does not pass over is in a form that it reads. Where
    the head is not the whole file, its last line, which may be cut short,
    is not judged."""
    lines = head.split(b"\n")
    if not whole:
        lines = lines[:-1]
    for raw in lines:
        line = raw.decode("utf-8", "surrogateescape")
        if not skipped(line):
            return entry(line) is not None
    return False


def read_sums(sums: Path) -> dict[str, str]:
    """Each name that a SHA256SUMS lists, with its digest in lower case, read
    as sha256sum -c reads it: blank lines and comments (#) skipped. A line in
    no form that it reads, a name that is not UTF-8 (which no release file
    has), or a name listed twice, is refused."""
    listed = {}
    for number, raw in enumerate(sums.read_bytes().split(b"\n"), 1):
        try:
            line = raw.decode().removesuffix("\r")
        except UnicodeDecodeError:
            raise Refusal(f"{sums}, line {number}, names a file in bytes that are not UTF-8: "
                          f"{raw!r}") from None
        if skipped(line):
            continue
        found = entry(line)
        if not found:
            raise Refusal(f"{sums}, line {number}, is no line that sha256sum -c reads: {line!r}")
        name, digest = found
        if listed.setdefault(name, digest) != digest:
            raise Refusal(f"{sums} lists {name} twice, with two digests")
    return listed
