"""What an image's version resource says of its file, read by pefile:
the file version and the language, as Windows Installer's File table wants
them, and its strings, by which scripts/verify tells whose image it is."""

import pefile


def _resources(image: bytes | str) -> pefile.PE:
    """Raises pefile.PEFormatError where it is no image."""
    pe = pefile.PE(data=image, fast_load=True) if isinstance(image, bytes) else \
        pefile.PE(image, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    return pe


def file_version(image: bytes) -> tuple[str, str]:
    """The file version ("1.0.0.0") and the language ("1033"). pefile keeps
    the last pair of a translation table; the images have one."""
    pe = _resources(image)
    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        raise ValueError("the image has no version resource")
    fixed = pe.VS_FIXEDFILEINFO[0]
    most, least = fixed.FileVersionMS, fixed.FileVersionLS
    version = f"{most >> 16}.{most & 0xFFFF}.{least >> 16}.{least & 0xFFFF}"
    languages = [str(int(pair.split()[0], 16))
                 for info in (pe.FileInfo[0] if getattr(pe, "FileInfo", None) else [])
                 for var in getattr(info, "Var", [])
                 for name, pair in var.entry.items() if name == b"Translation"]
    return version, ",".join(languages)


def version_strings(path: str) -> dict[str, str]:
    """The strings of the image's version resource, by name; none where it
    has none."""
    pe = _resources(path)
    return {name.decode("utf-8", "replace"): value.decode("utf-8", "replace")
            for info in (pe.FileInfo[0] if getattr(pe, "FileInfo", None) else [])
            for table in getattr(info, "StringTable", [])
            for name, value in table.entries.items()}
