"""The record of what made a build's bytes: the version of each Debian package
that can change a released byte, the digest of the sources, and the date
that the release files carry. Every build writes its own; scripts/sign
commits the signer's beside the signatures, so that a rebuilder can compare
the two, so that a signature that does not fit can be explained, and so that
every build of a signed version carries the date that was signed."""

import subprocess
import sys
import time
from pathlib import Path

from refusal import Refusal
from sources import NO_DATE, source_date, sources_digest

# The packages whose versions can change a released byte: the compilers of
# the win32 thread model and their runtime, binutils, MinGW-w64's headers and
# libraries, CMake, the Python that makes the ZIP, osslsigncode that attaches
# signatures, and what makes the MSI.
# Where Debian releases name a package differently, the names it has had:
# the record names the one installed.
PACKAGES = [
    "binutils-mingw-w64-i686",
    "cmake",
    "faketime",
    "g++-mingw-w64-i686-win32",
    "gcc-mingw-w64-base",
    "gcc-mingw-w64-i686-win32",
    "gcc-mingw-w64-i686-win32-runtime",
    "libfaketime",
    "libgcab-1.0-0",
    ("libmsi0", "libmsi-1.0-0"),  # Debian 12, Debian 13
    "mingw-w64-common",
    "mingw-w64-i686-dev",
    "msitools",
    "osslsigncode",
    "python3",
    f"python3.{sys.version_info.minor}",
    "wixl",
]
NOT_INSTALLED = "(not installed)"
SOURCES = "sources"
SOURCE_DATE = "source-date"
# The codename of the Debian release that the record was made on.
DEBIAN = "debian"
# The record's file name: in the build folder, and beside the signatures.
RECORD = "record"

# The unsigned build on purpose: what every message about signatures names.
UNSIGNED_SWITCH = ("set LOCK_UNSIGNED=1 for scripts/build, or configure with "
                   "-DLOCK_UNSIGNED=ON")


def alternatives(entry: str | tuple[str, ...]) -> tuple[str, ...]:
    return entry if isinstance(entry, tuple) else (entry,)


def package_versions() -> dict[str, str]:
    names = [name for entry in PACKAGES for name in alternatives(entry)]
    installed = {}
    try:
        listing = subprocess.run(
            ["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status} ${Version}\n",
             *names], capture_output=True, text=True).stdout
    except OSError:  # not a Debian machine
        listing = ""
    for line in listing.splitlines():
        name, status, *version = line.split()
        if status == "installed" and version:
            installed[name.split(":")[0]] = version[0]
    versions = {}
    for entry in PACKAGES:
        names = alternatives(entry)
        name = next((name for name in names if name in installed), names[0])
        versions[name] = installed.get(name, NOT_INSTALLED)
    return versions


def release_date(source: Path, signers_record: Path | None) -> int:
    """The date that the release files carry. Where the build attaches
    committed signatures, the date that was signed, so that committing the
    signatures and tagging that commit changes no byte; otherwise the date
    of the sources as they stand."""
    signers = read_record(signers_record) if signers_record else None
    if signers and signers.get(SOURCE_DATE, "").isdigit():
        return int(signers[SOURCE_DATE])
    return source_date(source)


def make_record(source: Path, signers_record: Path | None) -> dict[str, str]:
    record = {**package_versions(), SOURCES: sources_digest(source)}
    # The images carry no date: they are built without one, the ZIP and
    # the MSI are not.
    try:
        record[SOURCE_DATE] = str(release_date(source, signers_record))
    except Refusal:
        pass
    return record


def write_record(output: Path, source: Path, signers_record: Path | None) -> None:
    """Writes the record, `name=value` lines in sorted order, where it
    changed."""
    record = make_record(source, signers_record)
    text = "".join(sorted(f"{name}={value}\n" for name, value in record.items()))
    if not output.exists() or output.read_text() != text:
        output.write_text(text)


def read_record(path: Path) -> dict[str, str] | None:
    if not path.is_file():
        return None
    return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)


def recorded_date(record: Path, source: Path) -> int:
    """The date that the build's record gives the release files."""
    date = (read_record(record) or {}).get(SOURCE_DATE)
    if date is None:
        raise Refusal(f"{source} {NO_DATE}")
    return int(date)


def describe_date(value: str | None) -> str:
    if not value or not value.isdigit():
        return "none recorded"
    return f"{value}, {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(int(value)))}"


def compare(ours: dict[str, str], signers: dict[str, str] | None,
            dated: bool) -> tuple[str, list[str]]:
    """How this build's record differs from the signer's: "no record",
    "sources", "date" (where the file carries the date: the two dates),
    "packages" (with each one named, with both versions), or "nothing"."""
    if signers is None:
        return "no record", []
    if signers.get(SOURCES) != ours[SOURCES]:
        return "sources", []
    if dated and signers.get(SOURCE_DATE) != ours.get(SOURCE_DATE):
        return "date", [describe_date(signers.get(SOURCE_DATE)),
                        describe_date(ours.get(SOURCE_DATE))]
    changed = [f"{name} {signers.get(name, NOT_INSTALLED)} for the signer, "
               f"{ours.get(name, NOT_INSTALLED)} here"
               for name in sorted((set(ours) | set(signers)) - {SOURCES, SOURCE_DATE})
               if ours.get(name) != signers.get(name)]
    return ("packages", changed) if changed else ("nothing", [])


def explain_signature(ours: dict[str, str], signers: dict[str, str] | None,
                      signers_path: Path, dated: bool) -> str:
    """Why a committed signature does not fit this build's bytes, as far as
    the two records tell. `dated`: the file carries the source date."""
    difference, changed = compare(ours, signers, dated)
    signers_date, our_date = changed if difference == "date" else ("", "")
    return {
        "no record": f"there is no record of the signer's toolchain ({signers_path}) to "
                     "compare with, so either the sources have changed since the signing "
                     "or this toolchain builds other bytes than the signer's",
        "sources": "the sources have changed since it was signed. Bump the version in "
                   "CMakeLists.txt for a new release, or remove the signatures of this "
                   "version to build unsigned",
        "date": "the sources are those that were signed, but the source date that "
                f"this file carries is not the signer's: {signers_date} for the signer, "
                f"{our_date} here. Set SOURCE_DATE_EPOCH to the date of the commit that "
                "was signed to rebuild the signed release",
        "packages": "the sources are those that were signed, but this toolchain builds "
                    "other bytes than the signer's: " + "; ".join(changed) + ". Install "
                    f"the signer's versions (recorded in {signers_path}) to rebuild the "
                    "signed release",
        "nothing": "neither the sources nor the recorded toolchain differ from the "
                   f"signer's ({signers_path}), so something else on this machine changed "
                   "the build. Please report it, with both records and the file built here",
    }[difference]


def explain_download(ours: dict[str, str], signers: dict[str, str] | None,
                     signers_path: Path, dated: bool) -> str:
    """Whether the download, the sources or the toolchain is what differs,
    when a download is not what this checkout builds."""
    difference, changed = compare(ours, signers, dated)
    signers_date, our_date = changed if difference == "date" else ("", "")
    return {
        "no record": "this checkout holds no signer's record for its version to compare "
                     f"the toolchain with ({signers_path})",
        "sources": "the sources here are not those that were signed for this version "
                   f"({signers_path}): check out the release's tag and verify again",
        "date": f"the source date here is not the signer's: {signers_date} for the "
                f"signer, {our_date} here. Set SOURCE_DATE_EPOCH to the date of the commit "
                "that was signed and verify again",
        "packages": "this toolchain builds other bytes than the signer's: " +
                    "; ".join(changed) + f". Install the signer's versions (recorded in "
                    f"{signers_path}) and verify again",
        "nothing": "the sources and the toolchain here are the signer's "
                   f"({signers_path}), so it is the download that differs from the release",
    }[difference]


def signers_machine(signatures: Path) -> tuple[str, list[str]]:
    """What scripts/rebuild makes a root of: the Debian release that the
    signer's record in the folder of signatures names, and each package that
    it records as installed, as `name=version`, as apt takes it."""
    path = signatures / RECORD
    record = read_record(path)
    if record is None:
        raise Refusal(f"{signatures} holds no record of the signer's ({RECORD})")
    if not record.get(DEBIAN):
        raise Refusal(f"{path} names no Debian release (no {DEBIAN}= line), so it cannot "
                      "be rebuilt elsewhere: build it on the signer's Debian release")
    packages = [f"{name}={version}" for name, version in sorted(record.items())
                if name not in (SOURCES, SOURCE_DATE, DEBIAN) and version != NOT_INSTALLED]
    return record[DEBIAN], packages
