"""The project's version, as CMakeLists.txt sets it, the one place that
sets it, read without configuring anything; refused where Windows
Installer would not tell it from another."""

import re
from pathlib import Path

from builder.refusal import Refusal

# Windows Installer reads a ProductVersion as major.minor.build, the major
# and minor versions at most 255, the build at most 65535, and compares
# those three fields alone: a fourth would make 1.0.1.1 the same version as
# 1.0.1, installed beside it rather than upgrading it.
FIELDS_AT_MOST = (255, 255, 65535)


def project_version(source: Path) -> str:
    """The version that CMakeLists.txt's project() sets."""
    lists = source / "CMakeLists.txt"
    found = re.search(r"^project\(\s*lock\s+VERSION\s+([^\s)]+)", lists.read_text(), re.M)
    if not found:
        raise Refusal(f"{lists} sets no version of lock")
    fields = found[1].split(".")
    if len(fields) != len(FIELDS_AT_MOST) or not all(
            re.fullmatch(r"\d+", field) and int(field) <= most
            for field, most in zip(fields, FIELDS_AT_MOST)):
        raise Refusal(f"{lists} sets the version {found[1]}, which is not three numbers "
                      f"(at most {'.'.join(map(str, FIELDS_AT_MOST))}): Windows Installer "
                      f"compares those alone")
    return found[1]
