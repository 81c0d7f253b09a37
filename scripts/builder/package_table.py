"""The Debian packages whose versions can change a released byte, and what
each makes, where the explanation of a misfit names it: the table that the
build's record keeps the versions of; and what the programs that make each
part of the release are named by, whose libraries' packages the record
keeps besides (loaded_packages.py)."""

import sys

# What each package makes, where the explanation of a misfit names it.
MAKES_IMAGES = "the images"
MAKES_MSI = "the MSI"
SIGNS = "the signatures"
# The packages whose versions can change a released byte: the compilers of
# the win32 thread model, binutils and MinGW-w64's runtime, headers and
# libraries, which make the images; what makes the MSI; CMake, the Python
# that makes the ZIP and the bill, and osslsigncode, which makes signatures.
# Where Debian releases name a package differently, the names it has had:
# the record names the one installed. (python3-debian, which writes the
# record, makes no released byte, and is not among them.)
PACKAGES = {
    "binutils-mingw-w64-i686": MAKES_IMAGES,
    "g++-mingw-w64-i686-win32": MAKES_IMAGES,
    "gcc-mingw-w64-i686-win32": MAKES_IMAGES,
    "gcc-mingw-w64-i686-win32-runtime": MAKES_IMAGES,
    "mingw-w64-common": MAKES_IMAGES,
    "mingw-w64-i686-dev": MAKES_IMAGES,
    "faketime": MAKES_MSI,
    "libfaketime": MAKES_MSI,
    "libgcab-1.0-0": MAKES_MSI,
    ("libmsi0", "libmsi-1.0-0"): MAKES_MSI,  # Debian 12, Debian 13
    "msitools": MAKES_MSI,
    "wixl": MAKES_MSI,
    "cmake": None,
    "gcc-mingw-w64-base": None,
    "osslsigncode": SIGNS,
    "python3": None,
    f"python3.{sys.version_info.minor}": None,
}
# The programs that make each part, by the word that the build gives each
# (builder record): the compiler drivers, asked for the programs that they
# run, and the resource compiler, for the images; wixl, msibuild, msiinfo
# and faketime for the MSI; osslsigncode for the signatures. The builder's
# own Python, which lays out the ZIP, the bill and SHA256SUMS by the
# project's rules, as CMake and Python do, is of none of them.
MAKERS = {"compiler": MAKES_IMAGES, "images": MAKES_IMAGES, "msi": MAKES_MSI,
          "signing": SIGNS}
# What a library is recorded as where the makers of several parts load it:
# the first of these, None the builder's own Python's.
PRECEDENCE = (MAKES_IMAGES, MAKES_MSI, None, SIGNS)
# The record's facts that list the packages, those of the table aside, of
# the libraries that the makers of the images, of the MSI and of the
# signatures load: what a rebuild pins and a misfit names of them as it does
# of the table's packages. Those of the builder's Python alone are recorded
# with their versions, as Python is, and no fact lists them.
LIBRARIES = {MAKES_IMAGES: "images-libraries", MAKES_MSI: "msi-libraries",
             SIGNS: "signing-libraries"}
# What a package that the record does not name is said to be.
NOT_INSTALLED = "(not installed)"


def names(entry: str | tuple[str, ...]) -> tuple[str, ...]:
    return entry if isinstance(entry, tuple) else (entry,)


def makes(name: str, *records: dict[str, str]) -> str | None:
    """What the package of that name makes, of what a misfit names: the
    table's word for it, else what the records list it as the library of."""
    for entry, made in PACKAGES.items():
        if name in names(entry):
            return made
    return next((made for made, fact in LIBRARIES.items() for record in records
                 if name in record.get(fact, "").split()), None)


# STAND-IN, until the one table of packages replaces scripts/front.sh's
# lists: the lists read as bash reads them.
def packages_for(*groups: str) -> list[str]:
    """The packages that the jobs named install: `build` for front.sh's
    BUILD_PACKAGES, `attestation-check` for ATTESTATION_CHECK_PACKAGES."""
    import subprocess
    from pathlib import Path
    lists = " ".join(f'"${{{group.upper().replace("-", "_")}_PACKAGES[@]}}"' for group in groups)
    return subprocess.run(["bash", "-c", f'source "$1"; printf "%s\\n" {lists}', "-",
                           Path(__file__).resolve().parents[1] / "front.sh"], check=True,
                          capture_output=True, text=True,
                          stdin=subprocess.DEVNULL).stdout.split()
