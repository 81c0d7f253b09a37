"""What differs between a build's record and the signer's, where a
signature or a download does not fit: one explanation of each difference,
which the build (attaching.py) and scripts/verify each end with what to do
about it."""

import time
from pathlib import Path

from builder.buildinfo import DEBIAN, SOURCE_DATE, SOURCES, packages
from builder.package_table import MAKES_IMAGES, MAKES_MSI, NOT_INSTALLED, makes
from builder.release_files import MSI, carries_date

EXPLAINED = {
    "no record": "there is no record of the signer's toolchain ({signers}) to compare with",
    "sources": "the sources have changed since it was signed",
    "debian": "it was built on another Debian release than the signer's ({detail})",
    "packages": "this toolchain builds other bytes than the signer's: {detail}. Install the "
                "signer's versions (recorded in {signers})",
    "date": "the source date that this file carries is not the signer's: {detail}. Set "
            "SOURCE_DATE_EPOCH to the date of the commit that was signed",
    "nothing": "neither the sources nor the recorded toolchain differ from the signer's "
               "({signers})",
}


def describe_date(value: str | None) -> str:
    if not value or not value.isdigit():
        return "none recorded"
    return f"{value}, {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(int(value)))}"


def describe_packages(ours: dict[str, str], signers: dict[str, str],
                      made: tuple[str, ...]) -> str | None:
    """The packages that differ from the signer's: each that makes what is
    `made`, with both versions, and how many others differ; None where none
    does."""
    records = (ours, signers)
    ours, theirs = packages(ours), packages(signers)
    differing = sorted(name for name in set(ours) | set(theirs)
                       if ours.get(name) != theirs.get(name))
    if not differing:
        return None
    # A library is of what either record's makers load it for.
    named = [f"{name} {theirs.get(name, NOT_INSTALLED)} for the signer, "
             f"{ours.get(name, NOT_INSTALLED)} here"
             for name in differing if makes(name, *records) in made]
    others = len(differing) - len(named)
    if others:
        named.append(f"{others} other package{'s' if others > 1 else ''} "
                     f"differ{'' if others > 1 else 's'}")
    return "; ".join(named)


def difference(ours: dict[str, str], signers: dict[str, str] | None, dated: bool,
               made: tuple[str, ...]) -> tuple[str, str]:
    """The more telling difference first, one of EXPLAINED, and its detail;
    the date only where the file carries it."""
    if signers is None:
        return "no record", ""
    if signers.get(SOURCES) != ours.get(SOURCES):
        return "sources", ""
    if ours.get(DEBIAN) and signers.get(DEBIAN, ours[DEBIAN]) != ours[DEBIAN]:
        return "debian", f"Debian {signers[DEBIAN]} for the signer, {ours[DEBIAN]} here"
    changed = describe_packages(ours, signers, made)
    if changed:
        return "packages", changed
    if dated and signers.get(SOURCE_DATE) != ours.get(SOURCE_DATE):
        return "date", (f"{describe_date(signers.get(SOURCE_DATE))} for the signer, "
                        f"{describe_date(ours.get(SOURCE_DATE))} here")
    return "nothing", ""


def mismatch(ours: dict[str, str], signers: dict[str, str] | None, signers_path: Path,
             kind: str | None) -> tuple[str, str]:
    """For a file of that kind: the outcome of difference(), and what it
    says of it."""
    made = (MAKES_IMAGES, MAKES_MSI) if kind == MSI else (MAKES_IMAGES,)
    found, detail = difference(ours, signers, carries_date(kind), made)
    return found, EXPLAINED[found].format(detail=detail, signers=signers_path)
