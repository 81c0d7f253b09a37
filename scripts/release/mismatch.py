"""What differs between a build's record and the signer's, the more
telling first, where a signature or a download does not fit."""

import time

from buildinfo import DEBIAN, SOURCE_DATE, SOURCES, packages
from package_table import NOT_INSTALLED, makes


def describe_date(value: str | None) -> str:
    if not value or not value.isdigit():
        return "none recorded"
    return f"{value}, {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(int(value)))}"


def describe_packages(ours: dict[str, str], signers: dict[str, str],
                      made: tuple[str, ...]) -> str | None:
    """The packages that differ from the signer's: each that makes what is
    `made` (MAKES_IMAGES, MAKES_MSI) with both versions, and how many others differ;
    None where none does."""
    ours, theirs = packages(ours), packages(signers)
    differing = sorted(name for name in set(ours) | set(theirs)
                       if ours.get(name) != theirs.get(name))
    if not differing:
        return None
    named = [f"{name} {theirs.get(name, NOT_INSTALLED)} for the signer, "
             f"{ours.get(name, NOT_INSTALLED)} here"
             for name in differing if makes(name) in made]
    others = len(differing) - len(named)
    if others:
        named.append(f"{others} other package{'s' if others > 1 else ''} "
                     f"differ{'' if others > 1 else 's'}")
    return "; ".join(named)


def difference(ours: dict[str, str], signers: dict[str, str] | None, dated: bool,
               made: tuple[str, ...]) -> tuple[str, str]:
    """What differs between this build's record and the signer's, the more
    telling first: "no record", "sources", "debian" (the signer's release),
    "packages" (those that make what is `made`, and how many others), "date"
    (where the file carries the date: both dates), or "nothing"."""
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
