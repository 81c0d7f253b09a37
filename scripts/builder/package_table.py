"""The Debian packages whose versions can change a released byte, and what
each makes, where the explanation of a misfit names it: the table that the
build's record keeps the versions of."""

import sys

# What each package makes, where the explanation of a misfit names it.
MAKES_IMAGES = "the images"
MAKES_MSI = "the MSI"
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
    "osslsigncode": None,
    "python3": None,
    f"python3.{sys.version_info.minor}": None,
}
# The package that signs: a build that attaches signatures made none of
# their bytes with its own, and an unsigned build none at all.
SIGNER = "osslsigncode"
# What a package that the record does not name is said to be.
NOT_INSTALLED = "(not installed)"


def names(entry: str | tuple[str, ...]) -> tuple[str, ...]:
    return entry if isinstance(entry, tuple) else (entry,)


def makes(name: str) -> str | None:
    """What the package of that name makes, of what a misfit names."""
    return next((made for entry, made in PACKAGES.items() if name in names(entry)), None)
