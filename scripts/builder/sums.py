"""SHA256SUMS: the digests of the packages a user downloads, written in the
form that sha256sum writes, and read in every form that sha256sum -c reads,
by the rules of coreutils' own reader."""

import hashlib
import re
from collections.abc import Iterator
from pathlib import Path

from builder.refusal import Refusal
from builder.shown import shown

ALGORITHM = "SHA256"
DIGEST = re.compile(r"[0-9A-Fa-f]{64}")
# The tagged form, from sha256sum --tag, after its algorithm: the name runs
# to the last ")" of the line, and "=" may have blanks either side.
TAGGED = re.compile(r" ?\((?P<name>.*)\)[ \t]*=[ \t]*(?P<digest>[0-9A-Fa-f]{64})", re.S)
# What sha256sum counts as blank within a line.
BLANKS = " \t"
# The escapes of a name on a line that begins with a backslash, and no others.
ESCAPES = {"\\": "\\", "n": "\n", "r": "\r"}
# A line longer than any that names a path (a path's 4096 bytes, escaped) is
# refused before it is read whole.
LONGEST_LINE = 16384


def write_sums(output: Path, files: list[Path]) -> None:
    """One line for each file, in the form that sha256sum -c reads."""
    output.write_text("".join(f"{hashlib.sha256(file.read_bytes()).hexdigest()}  {file.name}\n"
                              for file in files))


def _unescaped(name: str) -> str | None:
    if not re.fullmatch(r"(?:[^\\]|\\[\\nr])*", name, re.S):
        return None
    return re.sub(r"\\(.)", lambda found: ESCAPES[found[1]], name, flags=re.S)


def sums_line(line: str, reversed_form: bool | None = None) \
        -> tuple[str, str, bool | None] | None:
    """The name and digest on one line of a SHA256SUMS (without its line
    ending), as sha256sum -c reads it: "HASH  NAME", "HASH *NAME" (from
    sha256sum -b), "SHA256 (NAME) = HASH" (from sha256sum --tag), or "HASH
    NAME" with one blank (the reversed form of BSD's tools), perhaps
    indented, a name escaped where the line begins with a backslash. Since a
    file holds either the reversed form or the others, the form that the
    lines so far took (None for neither yet) decides, and is given back.
    None where the line is in no form that it reads."""
    rest = line.lstrip(BLANKS)
    escaped = rest.startswith("\\")
    rest = rest[escaped:]
    if "\0" in rest:
        return None
    if rest.startswith(ALGORITHM):
        found = TAGGED.fullmatch(rest[len(ALGORITHM):])
        if not found:
            return None
        name, digest = found["name"], found["digest"]
    else:
        digest, blank, name = rest[:64], rest[64:65], rest[65:]
        if not DIGEST.fullmatch(digest) or not blank or blank not in BLANKS or not name:
            return None
        if len(name) == 1 or name[0] not in " *":
            if reversed_form is False:
                return None
            reversed_form = True
        elif reversed_form is not True:
            reversed_form, name = False, name[1:]
    if escaped:
        name = _unescaped(name)
        if name is None:
            return None
    return name, digest.lower(), reversed_form


def _lines(sums: Path) -> Iterator[tuple[int, str | None, bytes]]:
    """Each line of a SHA256SUMS with its number, without its LF or CR LF
    (bytes that are not UTF-8 as Python gives a file name that is not), and
    the line ending that it had; None for a line longer than LONGEST_LINE,
    which is not read whole."""
    with open(sums, "rb") as opened:
        number = 0
        while raw := opened.readline(LONGEST_LINE + 1):
            number += 1
            if len(raw) > LONGEST_LINE:
                while not raw.endswith(b"\n") and (raw := opened.readline(LONGEST_LINE + 1)):
                    pass
                yield number, None, b"\n"
                continue
            line = raw.removesuffix(b"\n").removesuffix(b"\r")
            yield number, line.decode(errors="surrogateescape"), raw[len(line):]


def read_sums(sums: Path, text_names: bool = False) -> dict[str, str]:
    """Each name that a SHA256SUMS lists, with its digest in lower case, read
    as sha256sum -c reads it: empty lines and comments (# at the start of a
    line) skipped. A line in no form that it reads, or a name listed twice
    with two digests, is refused; with text_names, so is a name that is not
    UTF-8, which no text that names it can hold."""
    listed = {}
    reversed_form = None
    for number, line, _ in _lines(sums):
        if line is None:
            raise Refusal(f"{shown(sums)}, line {number}, is longer than a line that "
                          f"names a file can be ({LONGEST_LINE} bytes)")
        if not line or line.startswith("#"):
            continue
        found = sums_line(line, reversed_form)
        if not found:
            raise Refusal(f"{shown(sums)}, line {number}, is no line that sha256sum -c "
                          f'reads: "{shown(line)}"')
        name, digest, reversed_form = found
        if text_names and not is_utf8(name):
            raise Refusal(f"{shown(sums)}, line {number}, names a file whose name is not "
                          f'UTF-8: "{shown(name)}"')
        if listed.setdefault(name, digest) != digest:
            raise Refusal(f"{shown(sums)} lists {shown(name)} twice, with two digests")
    return listed


def is_utf8(name: str) -> bool:
    """Whether a name read from a file was UTF-8 there, without surrogate
    escapes."""
    try:
        name.encode()
        return True
    except UnicodeEncodeError:
        return False


def sums_entries(sums: Path) -> Iterator[tuple[str, str]]:
    """The name and digest of each line of a SHA256SUMS that is in a form
    that sha256sum -c reads, each line judged alone; the others, as a
    download may hold anything, skipped rather than refused."""
    for _, line, _ in _lines(sums):
        found = line and sums_line(line)
        if found:
            yield found[0], found[1]


def listing_faults(sums: Path, built: dict[str, str]) -> Iterator[str]:
    """What a downloaded SHA256SUMS does otherwise than the one built here,
    which lists `built`, one line each, naming the line."""
    listed: dict[str, int] = {}
    for number, line, ending in _lines(sums):
        where = f"line {number}"
        if line is None:
            yield f"{where} is longer than a line that names a file can be"
            continue
        if ending == b"\r\n":
            yield f"{where} ends in CR LF, where the one built here ends each line in LF alone"
        found = line and not line.startswith("#") and sums_line(line)
        if not found:
            yield (f"{where} is empty" if not line else f'{where} is a comment: "{shown(line)}"'
                   if line.startswith("#") else
                   f'{where} is no line that sha256sum -c reads: "{shown(line)}"')
            continue
        name, digest, _ = found
        if name in listed:
            yield f"{where} lists {shown(name)} again, as line {listed[name]} does"
            continue
        listed[name] = number
        if name.startswith("/"):
            yield f"{where} names an absolute path, {shown(name)}, not a file beside it"
        elif ".." in name.split("/"):
            yield f"{where} names {shown(name)}, a path that leads out of its folder"
        elif name not in built:
            yield f"{where} names {shown(name)}, none of the files built here"
        elif built[name] != digest:
            yield (f"{where}: its digest of {shown(name)} is not that of the {shown(name)} "
                   "built here")
        elif line != f"{digest}  {name}":
            yield f'{where} is written otherwise than the one built here: "{shown(line)}"'
    for name in built:
        if name not in listed:
            yield f"it does not list {shown(name)}, which the one built here lists"


def is_sums(head: bytes, whole: bool = True) -> bool:
    """Whether the first line of a file's head that is neither empty nor a
    comment is one that sha256sum -c reads; where the head is not the whole
    file, its last line, which may be cut short, is not judged."""
    lines = head.split(b"\n")
    for raw in lines if whole else lines[:-1]:
        line = raw.removesuffix(b"\r").decode(errors="surrogateescape")
        if line and not line.startswith("#"):
            return sums_line(line) is not None
    return False
