"""Text files as Windows programs read them: with CR LF line endings. The
sources keep LF; the ZIP and the MSI hold the Windows form of each text file,
which Notepad before Windows 10 and other Windows editors show as lines."""

# Named by the packages as they are installed.
TEXT_SUFFIXES = (".md", ".txt")


def is_text(name: str) -> bool:
    return name.lower().endswith(TEXT_SUFFIXES)


def for_windows(name: str, data: bytes) -> bytes:
    """The bytes of the file named `name` in a package: a text file with CR
    LF line endings, any other as it is."""
    if not is_text(name):
        return data
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
