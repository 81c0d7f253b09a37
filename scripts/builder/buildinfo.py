"""The build's record as a file: a .buildinfo paragraph (deb-buildinfo(5)),
as Debian writes the same facts of a package's build. The rest of the tool
holds it as a dict: each package's name and version, and the facts below."""

import logging
import os
from pathlib import Path

from debian.deb822 import BuildInfo

from builder.package_table import LIBRARIES, MAKES_IMAGES, MAKES_MSI, SIGNS
from builder.refusal import Refusal
from builder.regular_file import read_named
from builder.shown import shown

# The record's facts that are no package's, and the lists of the packages
# of the libraries that the makers of each part load (package_table.py).
DEBIAN = "debian"
SOURCES = "sources"
SOURCE_DATE = "source-date"
VERSION = "version"
ARCHITECTURE = "architecture"
FACTS = (DEBIAN, SOURCES, SOURCE_DATE, VERSION, ARCHITECTURE, *LIBRARIES.values())
# The record's file name: in the build folder, and beside the signatures.
RECORD = "record"
# Far more than a record of some dozens of packages holds.
RECORD_LIMIT = 1 << 20

# The fields of a .buildinfo that say what these facts are, and the
# project's own, X- as deb822 marks a field that Debian's tools let pass
# (a .buildinfo leaves the Debian release to Build-Origin and the packages'
# versions); records made before the libraries' lists have none.
FORMAT = "1.0"
SOURCE = "lock"
FIELDS = {VERSION: "Version", ARCHITECTURE: "Build-Architecture",
          DEBIAN: "X-Debian-Release", SOURCES: "X-Lock-Sources",
          LIBRARIES[MAKES_IMAGES]: "X-Lock-Images-Libraries",
          LIBRARIES[MAKES_MSI]: "X-Lock-MSI-Libraries",
          LIBRARIES[SIGNS]: "X-Lock-Signing-Libraries"}
PACKAGES_FIELD = "Installed-Build-Depends"
ENVIRONMENT_FIELD = "Environment"
DATE_VARIABLE = "SOURCE_DATE_EPOCH"
# python3-debian logs what it cannot parse; the reader refuses it instead.
logging.getLogger("debian.deb822").addHandler(logging.NullHandler())


def record_text(record: dict[str, str]) -> str:
    """The record as a .buildinfo paragraph, as Debian writes one: the
    packages in name order, one a line, and the date in Environment."""
    paragraph = BuildInfo()
    paragraph["Format"] = FORMAT
    paragraph["Source"] = SOURCE
    if VERSION in record:
        paragraph[FIELDS[VERSION]] = record[VERSION]
    paragraph["Build-Origin"] = "Debian"
    for fact in (ARCHITECTURE, DEBIAN, SOURCES, *LIBRARIES.values()):
        if fact in record:
            paragraph[FIELDS[fact]] = record[fact]
    installed = packages(record)
    if installed:
        paragraph[PACKAGES_FIELD] = "\n" + ",\n".join(
            f" {name} (= {version})" for name, version in sorted(installed.items()))
    # A date is digits alone (checked_date), which need no quoting.
    if SOURCE_DATE in record:
        paragraph[ENVIRONMENT_FIELD] = f'\n {DATE_VARIABLE}="{record[SOURCE_DATE]}"'
    return paragraph.dump()


def parse_record(text: str, origin: Path) -> dict[str, str]:
    """The record that record_text wrote; anything else is refused, naming
    the first thing wrong."""
    def refused(why: str) -> Refusal:
        return Refusal(f"{shown(origin)} is not the record of a lock build: {why}")

    paragraph = BuildInfo(text)
    # What python3-debian passed over (a line of no field, a comment, a
    # second paragraph, a field given twice) is missing from what it gives
    # back.
    given, kept = text.splitlines(), paragraph.dump().splitlines()
    for number, line in enumerate(given, 1):
        if number > len(kept) or kept[number - 1] != line:
            said = shown(line) if line.strip() else "a blank line"
            raise refused(f"line {number}, {said}, is no field of one paragraph")
    if not given:
        raise refused("it is empty")
    for field, expected in (("Format", FORMAT), ("Source", SOURCE)):
        if paragraph.get(field) != expected:
            raise refused(f"its {field} is {shown(paragraph.get(field, 'missing'))}, "
                          f"not {expected}")
    record = {fact: paragraph[field] for fact, field in FIELDS.items() if field in paragraph}
    if PACKAGES_FIELD in paragraph:
        listed = [item.strip() for item in paragraph[PACKAGES_FIELD].split(",")]
        relations = paragraph.relations[PACKAGES_FIELD.lower()]
        for item, relation in zip(listed, relations, strict=True):
            name, version = relation[0]["name"], (relation[0]["version"] or ("", ""))[1]
            # Each one package at an exact version, as Debian writes it: what
            # parses as anything else (alternatives, another relation, an
            # architecture) does not give the same text back.
            if item != f"{name} (= {version})" or len(relation) != 1:
                raise refused(f"its {PACKAGES_FIELD} names {shown(item) or 'nothing'}, "
                              "where a package is NAME (= VERSION)")
            record[name] = version
    for fact in LIBRARIES.values():
        unlisted = [name for name in record.get(fact, "").split() if name not in packages(record)]
        if unlisted:
            raise refused(f"its {FIELDS[fact]} names {shown(unlisted[0])}, which its "
                          f"{PACKAGES_FIELD} does not")
    environment_lines = [line for line in paragraph.get(ENVIRONMENT_FIELD, "").splitlines()
                         if line.strip()]
    not_assignment = refused(f"its {ENVIRONMENT_FIELD} holds a line that is not NAME=\"value\"")
    # Debian 12's python3-debian passes over a line without "=", Debian 13's
    # refuses it in words of its own: the same refusal on both.
    if any("=" not in line for line in environment_lines):
        raise not_assignment
    try:
        environment = paragraph.get_environment()
    except ValueError as error:
        raise refused(f"its {ENVIRONMENT_FIELD}: {error}") from None
    if len(environment) != len(environment_lines):
        raise not_assignment
    if DATE_VARIABLE in environment:
        record[SOURCE_DATE] = environment[DATE_VARIABLE]
    return record


def read_record(path: Path) -> dict[str, str] | None:
    """The record in a file; None where there is none. What is no regular
    file (a named pipe, a device, a folder) is refused, neither read nor
    waited on."""
    if not os.path.lexists(path):
        return None
    data = read_named(path, RECORD_LIMIT)
    try:
        text = data.decode()
    except UnicodeDecodeError:
        raise Refusal(f"{shown(path)} is not the record of a lock build: it is not "
                      "UTF-8") from None
    return parse_record(text, path)


def packages(record: dict[str, str]) -> dict[str, str]:
    return {name: version for name, version in record.items() if name not in FACTS}
