"""How a name or a value read from a file or given by a user is printed:
on one line, whatever it holds, so that no file can move the cursor, colour
the terminal or start a line that seems to be another file's."""


def shown(value) -> str:
    """Control characters, backslashes and bytes that are no text escaped
    as Python writes them."""
    return "".join(c if c.isprintable() and c != "\\" else
                   c.encode("unicode_escape").decode("ascii") for c in str(value))
