"""SHA256SUMS: the digests of the packages a user downloads."""

import hashlib
from pathlib import Path


def write_sums(output: Path, files: list[Path]) -> None:
    """One line for each file, in the form that sha256sum -c reads."""
    output.write_text("".join(f"{hashlib.sha256(file.read_bytes()).hexdigest()}  {file.name}\n"
                              for file in files))
