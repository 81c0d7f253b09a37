"""Text that came from outside, a file's name or a name read from inside a
file, shown on one line of a terminal: nothing in it can move the cursor,
change colours or begin another line."""

import os


def shown(text: str | os.PathLike) -> str:
    """The text on one line: control characters, backslashes and bytes that
    are no text escaped as Python writes them (\\n, \\x1b, \\\\, \\udcff)."""
    return "".join(c if c.isprintable() and c != "\\" else
                   c.encode("unicode_escape").decode("ascii") for c in str(text))
