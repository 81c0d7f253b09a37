"""Text files as Windows programs read them. The sources keep LF and no
mark; the ZIP and the MSI hold CR LF, which Notepad before Windows 10 and
other Windows editors show as lines, and a byte-order mark where a file is
not ASCII, without which they take UTF-8 for the ANSI code page."""

# Named by the packages as they are installed.
TEXT_SUFFIXES = (".md", ".txt")
BYTE_ORDER_MARK = b"\xef\xbb\xbf"


def for_windows(name: str, data: bytes) -> bytes:
    """The bytes of the file named `name` in a package."""
    if not name.lower().endswith(TEXT_SUFFIXES):
        return data
    text = data.removeprefix(BYTE_ORDER_MARK).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return text if text.isascii() else BYTE_ORDER_MARK + text
