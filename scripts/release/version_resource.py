"""What an image's version resource says of its file: the file version from
its fixed part, and the languages from its translation table, as Windows
Installer's File table wants them. Read with the standard library alone:
the resource is a tree of blocks, each a length, a value length, a type, a
UTF-16 key and a value, its children after it, every part on 4 bytes."""

import struct

ROOT_KEY = "VS_VERSION_INFO"
FIXED_SIGNATURE = 0xFEEF04BD


def _aligned(offset: int) -> int:
    return (offset + 3) & ~3


def _block(data: bytes, offset: int):
    """The key, the value's bytes, the children's offsets and the end of the
    block at offset."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    value_start = _aligned(key_end + 2)
    # A text value's length counts UTF-16 units, a binary one's bytes.
    value_end = value_start + value_length * (2 if kind == 1 else 1)
    children, child = [], _aligned(value_end)
    while child < end:
        children.append(child)
        child = _aligned(child + struct.unpack_from("<H", data, child)[0])
    return key, data[value_start:value_end], children, end


def file_version(image: bytes) -> tuple[str, str]:
    """The file version ("1.0.0.0") and the languages ("1033", or several
    with commas) of the image's version resource."""
    marker = ROOT_KEY.encode("utf-16-le") + b"\0\0"
    found = image.find(marker)
    if found < 6:
        raise ValueError("the image has no version resource")
    key, fixed, children, _ = _block(image, found - 6)
    signature, _, most, least = struct.unpack_from("<4I", fixed)
    if signature != FIXED_SIGNATURE:
        raise ValueError("the image's version resource has no fixed file information")
    version = f"{most >> 16}.{most & 0xFFFF}.{least >> 16}.{least & 0xFFFF}"
    languages = []
    for child in children:
        name, _, variables, _ = _block(image, child)
        if name != "VarFileInfo":
            continue
        for variable in variables:
            name, value, _, _ = _block(image, variable)
            if name == "Translation":
                languages += [str(language) for language, _ in
                              struct.iter_unpack("<HH", value)]
    return version, ",".join(languages)
