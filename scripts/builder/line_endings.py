"""Text files as Windows programs read them: with CR LF line endings, and
in UTF-8 with a byte-order mark where they are not ASCII. The sources keep
LF and no mark; the ZIP and the MSI hold the Windows form of each text file,
which Notepad before Windows 10 and other Windows editors show as lines, in
the right characters (without the mark they take UTF-8 for the ANSI code
page)."""

# Named by the packages as they are installed.
TEXT_SUFFIXES = (".md", ".txt")
BYTE_ORDER_MARK = b"\xef\xbb\xbf"


def is_text(name: str) -> bool:
    return name.lower().endswith(TEXT_SUFFIXES)


def for_windows(name: str, data: bytes) -> bytes:
    """The bytes of the file named `name` in a package: a text file with CR
    LF line endings, marked as UTF-8 unless it is ASCII; any other as it is."""
    if not is_text(name):
        return data
    text = data.removeprefix(BYTE_ORDER_MARK).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return text if text.isascii() else BYTE_ORDER_MARK + text
