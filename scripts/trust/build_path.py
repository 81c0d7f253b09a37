"""The paths that the scripts build in, the checkout's and a build
folder's, refused before CMake runs where they hold what CMake or make
cannot take: CMake writes a path into its lists, its scripts and make's
rules, where each of these means something of its own, and the build breaks
with errors of another folder or none; a path without any of them builds."""

import re
from pathlib import Path

from builder.refusal import Refusal
from builder.shown import shown

# What breaks a build, by what it is called: lists' separator, comments,
# variables and generator expressions, bracket arguments' end, make's rules
# and its commands' shell, and an escape that CMake reads as a separator.
UNBUILDABLE = {
    '"': "a double quote",
    ";": "a semicolon",
    "#": "a number sign",
    "\\": "a backslash",
    ":": "a colon",
    "<": "a less-than sign",
    ">": "a greater-than sign",
    "|": "a vertical bar",
    "$(": "a dollar sign before a parenthesis",
    "${": "a dollar sign before a brace",
}
UNBUILDABLE_PATTERN = re.compile("|".join([*map(re.escape, UNBUILDABLE),
                                           r"\]=+\]", r"[\x00-\x1f\x7f]", r"[\udc80-\udcff]"]))


def named(found: str) -> str:
    """What the path holds, by name, and as it is shown."""
    if found in UNBUILDABLE:
        return f"{UNBUILDABLE[found]} ('{shown(found)}')"
    if found.startswith("]"):
        return f"the end of a bracket argument ('{found}')"
    if found >= "\udc80":  # a byte that Python could not read as text
        return f"a byte that is no UTF-8 text (0x{ord(found) - 0xdc00:02x})"
    return f"a control character ('{shown(found)}')"


def check_build_path(path: Path, what: str) -> None:
    """Refuses the path where it holds what CMake or make cannot take,
    naming the first such character."""
    found = UNBUILDABLE_PATTERN.search(str(path))
    if found:
        raise Refusal(f"{shown(path)}: the path of this {what} holds {named(found.group())}, "
                      "which CMake or make cannot build in: move or clone it to a path "
                      "without one")
