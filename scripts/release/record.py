"""The record of what made a build's bytes: the version of each Debian package
that can change a released byte, and the digest of the sources. Every build
writes its own; scripts/sign commits the signer's beside the signatures, so
that a rebuilder can compare the two, and so that a signature that does not
fit can be explained."""

import subprocess
import sys
from pathlib import Path

from sources import sources_digest

# The packages whose versions can change a released byte: the compilers of
# the win32 thread model and their runtime, binutils, MinGW-w64's headers and
# libraries, CMake, the Python that makes the ZIP, osslsigncode that attaches
# signatures, and what makes the MSI.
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
    "libmsi0",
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
# The record's file name: in the build folder, and beside the signatures.
RECORD = "toolchain"

# The unsigned build on purpose: what every message about signatures names.
UNSIGNED_SWITCH = ("set LOCK_UNSIGNED=1 for scripts/build, or configure with "
                   "-DLOCK_UNSIGNED=ON")


def package_versions() -> dict[str, str]:
    versions = dict.fromkeys(PACKAGES, NOT_INSTALLED)
    try:
        listing = subprocess.run(
            ["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status} ${Version}\n",
             *PACKAGES], capture_output=True, text=True).stdout
    except OSError:  # not a Debian machine
        return versions
    for line in listing.splitlines():
        name, status, *version = line.split()
        if status == "installed" and version:
            versions[name.split(":")[0]] = version[0]
    return versions


def make_record(source: Path) -> dict[str, str]:
    return {**package_versions(), SOURCES: sources_digest(source)}


def write_record(output: Path, source: Path) -> None:
    """Writes the record, `name=version` lines in sorted order, where it
    changed."""
    text = "".join(sorted(f"{name}={value}\n" for name, value in make_record(source).items()))
    if not output.exists() or output.read_text() != text:
        output.write_text(text)


def read_record(path: Path) -> dict[str, str] | None:
    if not path.is_file():
        return None
    return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)


def compare(ours: dict[str, str], signers: dict[str, str] | None) -> tuple[str, list[str]]:
    """How this build's record differs from the signer's: "no record",
    "sources", "packages" (with each one named, with both versions), or
    "nothing"."""
    if signers is None:
        return "no record", []
    if signers.get(SOURCES) != ours[SOURCES]:
        return "sources", []
    changed = [f"{name} {signers.get(name, NOT_INSTALLED)} for the signer, "
               f"{ours.get(name, NOT_INSTALLED)} here"
               for name in sorted((set(ours) | set(signers)) - {SOURCES})
               if ours.get(name) != signers.get(name)]
    return ("packages", changed) if changed else ("nothing", [])


def explain_signature(ours: dict[str, str], signers: dict[str, str] | None,
                      signers_path: Path) -> str:
    """Why a committed signature does not fit this build's bytes, as far as
    the two records tell."""
    difference, changed = compare(ours, signers)
    return {
        "no record": f"there is no record of the signer's toolchain ({signers_path}) to "
                     "compare with, so either the sources have changed since the signing "
                     "or this toolchain builds other bytes than the signer's",
        "sources": "the sources have changed since it was signed. Bump the version in "
                   "CMakeLists.txt for a new release, or remove the signatures of this "
                   "version to build unsigned",
        "packages": "the sources are those that were signed, but this toolchain builds "
                    "other bytes than the signer's: " + "; ".join(changed) + ". Install "
                    f"the signer's versions (recorded in {signers_path}) to rebuild the "
                    "signed release",
        "nothing": "neither the sources nor the recorded toolchain differ from the "
                   f"signer's ({signers_path}), so something else on this machine changed "
                   "the build. Please report it, with both records and the file built here",
    }[difference]


def explain_download(ours: dict[str, str], signers: dict[str, str] | None,
                     signers_path: Path) -> str:
    """Whether the download, the sources or the toolchain is what differs,
    when a download is not what this checkout builds."""
    difference, changed = compare(ours, signers)
    return {
        "no record": "this checkout holds no signer's record for its version to compare "
                     f"the toolchain with ({signers_path})",
        "sources": "the sources here are not those that were signed for this version "
                   f"({signers_path}): check out the release's tag and verify again",
        "packages": "this toolchain builds other bytes than the signer's: " +
                    "; ".join(changed) + f". Install the signer's versions (recorded in "
                    f"{signers_path}) and verify again",
        "nothing": "the sources and the toolchain here are the signer's "
                   f"({signers_path}), so it is the download that differs from the release",
    }[difference]
