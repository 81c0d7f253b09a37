"""The one Python reader of the table of Debian packages (packages.txt):
which packages each job installs, which the build's record keeps the
versions of, which a rebuild pins, and what each makes; and the words that
name the programs that make each part of the release."""

import platform
from pathlib import Path
from typing import NamedTuple

TABLE = Path(__file__).with_name("packages.txt")
# What each package makes, where the explanation of a misfit names it.
MAKES_IMAGES = "the images"
MAKES_MSI = "the MSI"
SIGNS = "the signatures"
MADE = {"images": MAKES_IMAGES, "msi": MAKES_MSI, "signatures": SIGNS, "-": None}
# The job that installs what any job does, and the table's own of the tests.
TEST = "test"
# The programs that make each part, by the word that the build gives each
# (builder record). The builder's own Python, which lays out the ZIP, the
# bill and SHA256SUMS by the project's rules, is of none of them.
MAKERS = {"compiler": MAKES_IMAGES, "images": MAKES_IMAGES, "msi": MAKES_MSI,
          "signing": SIGNS}
# What a library is recorded as where the makers of several parts load it:
# the first of these, None the builder's own Python's.
PRECEDENCE = (MAKES_IMAGES, MAKES_MSI, None, SIGNS)
# The record's facts that list the packages, the table's aside, of the
# libraries that each part's makers load, which a rebuild pins and a misfit
# names as it does the table's. Those of the builder's Python alone are
# recorded with their versions, as Python is, and no fact lists them.
LIBRARIES = {MAKES_IMAGES: "images-libraries", MAKES_MSI: "msi-libraries",
             SIGNS: "signing-libraries"}
# What a package that the record does not name is said to be.
NOT_INSTALLED = "(not installed)"


class Package(NamedTuple):
    name: str
    jobs: tuple[str, ...]
    recorded: bool
    pinned: bool
    makes: str | None
    debian: tuple[str, ...] | None  # None: every release

    def of(self, release: str) -> bool:
        return self.debian is None or release in self.debian


def read_table(table: Path = TABLE) -> tuple[list[Package], tuple[str, ...]]:
    """The table's packages, in its order, and dpkg's states of an installed
    package."""
    rows, installed = [], ()
    for line in table.read_text().splitlines():
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        if fields[0] == "installed:":
            installed = tuple(fields[1:])
            continue
        name, jobs, recorded, pinned, makes, debian = fields
        rows.append(Package(name, () if jobs == "-" else tuple(jobs.split(",")),
                            recorded == "yes", pinned == "yes", MADE[makes],
                            None if debian == "-" else tuple(debian.split(","))))
    return rows, installed


PACKAGES, INSTALLED = read_table()
# What a recorded package makes and whether a rebuild pins it, by the
# table; what else the makers load is what they make.
RECORDED = {package.name: package for package in PACKAGES if package.recorded}


def released_part(table: Path) -> bytes:
    """What of the table the sources digest takes: what the record and the
    bill keep of it, not the jobs or the pins."""
    rows, installed = read_table(table)
    return "".join(f"{row.name} {row.makes} {row.debian}\n" for row in rows
                   if row.recorded).encode() + " ".join(installed).encode()


def debian_release() -> str:
    """This machine's Debian release, by its codename (bookworm, trixie)."""
    try:
        return platform.freedesktop_os_release().get("VERSION_CODENAME") or "unknown"
    except OSError:
        return "unknown"


def packages_for(*jobs: str) -> list[str]:
    """The packages that those jobs install on this machine's Debian
    release, in table order, each once (as front.sh's packages_for)."""
    unknown = set(jobs) - {job for row in PACKAGES for job in row.jobs} - {TEST}
    if unknown:
        raise ValueError(f"no job {', '.join(sorted(unknown))} in {TABLE}")
    release = debian_release()
    return [row.name for row in PACKAGES if row.of(release) and row.jobs
            and (TEST in jobs or set(row.jobs) & set(jobs))]


def recorded(release: str) -> list[str]:
    return [row.name for row in PACKAGES if row.recorded and row.of(release)]


def makes(name: str, *records: dict[str, str]) -> str | None:
    """The table's word, else what the records list it as the library of."""
    if name in RECORDED:
        return RECORDED[name].makes
    return next((made for made, fact in LIBRARIES.items() for record in records
                 if name in record.get(fact, "").split()), None)


def pinned(name: str, *records: dict[str, str]) -> bool:
    """Whether a rebuild takes the package at the signer's version: as the
    table says, or, for a library, as a pinned package that makes the same."""
    if name in RECORDED:
        return RECORDED[name].pinned
    made = makes(name, *records)
    # A pinned package that makes nothing released pins no library with it.
    return made is not None and made in {row.makes for row in PACKAGES if row.pinned}
