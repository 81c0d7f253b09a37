"""One SHA-256 over the files that make the released bytes, which the
build's record keeps and a signature's committed record is held to."""

import hashlib
from pathlib import Path

from builder.package_table import TABLE, released_part

# What makes the bytes of a released file (the ZIP's README is
# src/README.txt.in; README.md is the developers' alone). A change to any of
# them needs a new version; of the table of packages, to what the record
# keeps alone (its header says which).
RELEASED_SOURCES = ["CMakeLists.txt", "CMakePresets.json", "LICENSE", "cmake", "installer",
                    "notices", "scripts/builder", "src"]


def sources_digest(source: Path) -> str:
    files = {}
    for name in RELEASED_SOURCES:
        path = source / name
        for file in [path] if path.is_file() else path.rglob("*"):
            if file.is_file() and "__pycache__" not in file.parts:
                files[file.relative_to(source).as_posix()] = file
    table = TABLE.relative_to(TABLE.parents[2]).as_posix()
    listing = ""
    for name in sorted(files):
        content = released_part(files[name]) if name == table else files[name].read_bytes()
        listing += f"{hashlib.sha256(content).hexdigest()}  {name}\n"
    return hashlib.sha256(listing.encode()).hexdigest()
