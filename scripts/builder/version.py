"""The project's version, as CMakeLists.txt sets it, the one place that
sets it, read without configuring anything."""

import re
from pathlib import Path

from builder.refusal import Refusal


def project_version(source: Path) -> str:
    """The version that CMakeLists.txt's project() sets."""
    lists = source / "CMakeLists.txt"
    found = re.search(r"^project\(\s*lock\s+VERSION\s+(\S+)", lists.read_text(), re.M)
    if not found:
        raise Refusal(f"{lists} sets no version of lock")
    return found[1]
