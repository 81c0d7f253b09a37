"""The project's version: three numbers that Windows Installer compares
whole, refused otherwise."""

import re
from pathlib import Path

from builder.refusal import Refusal

# CMake's project() sets the version and passes it to each builder command,
# which checks it here: a build reads it nowhere else. project_version reads
# a checkout that is not configured (a tag's, the signer's, this one's).

# Windows Installer reads a ProductVersion as major.minor.build, the major
# and minor versions at most 255, the build at most 65535, and compares
# those three fields alone: a fourth would make 1.0.1.1 the same version as
# 1.0.1, installed beside it rather than upgrading it.
FIELDS_AT_MOST = (255, 255, 65535)


def checked_version(version: str, setter: str = "CMakeLists.txt's project()") -> str:
    fields = version.split(".")
    if len(fields) != len(FIELDS_AT_MOST) or not all(
            re.fullmatch(r"\d+", field) and int(field) <= most
            for field, most in zip(fields, FIELDS_AT_MOST)):
        raise Refusal(f"{setter} sets the version {version}, which is not three numbers "
                      f"(at most {'.'.join(map(str, FIELDS_AT_MOST))}): Windows Installer "
                      f"compares those alone")
    return version


# Where CMakeLists.txt sets the version: project()'s VERSION.
PROJECT_VERSION = re.compile(r"(^project\(\s*lock\s+VERSION\s+)([^\s)]+)", re.M)


def project_version(source: Path) -> str:
    lists = source / "CMakeLists.txt"
    found = PROJECT_VERSION.search(lists.read_text())
    if not found:
        raise Refusal(f"{lists} sets no version of lock")
    return checked_version(found[2], str(lists))
