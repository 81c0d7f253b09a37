"""The record of what made a build's bytes: the Debian release, the version
of each Debian package that can change a released byte, the digest of the
sources, and the date that the release files carry. Every build writes its
own; scripts/sign commits the signer's beside the signatures, so that a
rebuilder can build the same bytes, a signature that does not fit can be
explained, and every build of a signed version carries the date that was
signed. Its format is buildinfo.py's."""

from pathlib import Path

from builder.buildinfo import (ARCHITECTURE, DEBIAN, SOURCE_DATE, SOURCES, VERSION, packages,
                               read_record, record_text)
from builder.loaded_packages import loaded_packages
from builder.machine import debian_architecture, debian_release, package_versions
from builder.package_table import LIBRARIES, SIGNS, makes
from builder.refusal import Refusal
from builder.regular_file import check_named
from builder.source_date import NO_DATE, checked_date, source_date
from builder.sources_digest import sources_digest

# What every refusal of a build that attaches signatures ends with.
UNSIGNED_ON_PURPOSE = ("To build the unsigned release files on purpose, set LOCK_UNSIGNED=1 "
                       "for scripts/build, or configure with -DLOCK_UNSIGNED=ON.")


def release_date(source: Path, signers: dict[str, str] | None,
                 signers_path: Path | None) -> int | None:
    """Where the build attaches committed signatures, the date that was
    signed, so that committing them and tagging that commit changes no
    byte; otherwise the date of the sources as they stand."""
    if signers and SOURCE_DATE in signers:
        return checked_date(signers[SOURCE_DATE], f"the source date in {signers_path}")
    return source_date(source)


def make_record(source: Path, version: str, signers: dict[str, str] | None,
                signers_path: Path | None, makers: list[tuple[str, Path]]) -> dict[str, str]:
    """The record of this machine and these sources, with the packages of
    what the makers (each a word of package_table.MAKERS and a program)
    load."""
    table = package_versions()
    loaded, parts = loaded_packages(makers)
    record = {**loaded, **table, DEBIAN: debian_release(), SOURCES: sources_digest(source),
              VERSION: version, ARCHITECTURE: debian_architecture()}
    for part, fact in LIBRARIES.items():
        listed = sorted(parts.get(part, set()) - set(table))
        if listed:
            record[fact] = " ".join(listed)
    # The images carry no date, so a tree without one still builds them; the
    # ZIP and the MSI refuse to be made without it.
    date = release_date(source, signers, signers_path)
    if date is not None:
        record[SOURCE_DATE] = str(date)
    return record


def other_debian(signers: dict[str, str] | None) -> str | None:
    """The signer's Debian release, where it is not this machine's: its
    compilers build other bytes, so the release is rebuilt in a root of the
    signer's release (scripts/rebuild)."""
    theirs = (signers or {}).get(DEBIAN)
    return theirs if theirs and theirs != debian_release() else None


def write_record(output: Path, source: Path, version: str, signers_path: Path | None,
                 makers: list[tuple[str, Path]]) -> None:
    """Writes the record where it changed. Where the build attaches the
    signatures at signers_path, refuses, recording nothing, another Debian
    release than the signer's and sources that are not the signer's."""
    signers = read_record(signers_path) if signers_path else None
    try:
        if signers_path:
            # Said now, rather than waited on when a tool comes to read it.
            for signature in sorted(signers_path.parent.glob("*.sig")):
                check_named(signature)
            signed = signers_path.parent.name  # signatures/<version>/record
            theirs = other_debian(signers)
            if theirs:
                raise Refusal(
                    f"lock {signed} was signed on Debian {theirs} ({signers_path}),\nand "
                    f"this machine runs Debian {debian_release()}, whose packages build "
                    f"other bytes.\nscripts/rebuild rebuilds it in a fresh Debian {theirs} "
                    f"root with the signer's packages.")
        record = make_record(source, version, signers, signers_path, makers)
        if signers is not None and signers.get(SOURCES) != record[SOURCES]:
            raise Refusal(f"the sources have changed since {signed} was signed "
                          f"({signers_path}): raise the version in CMakeLists.txt for a new "
                          f"release, or check out the tag v{signed}. {UNSIGNED_ON_PURPOSE}")
    except Refusal:
        output.unlink(missing_ok=True)
        raise
    text = record_text(record)
    if not output.exists() or output.read_text() != text:
        output.write_text(text)


def recorded_date(record: Path, source: Path) -> int:
    date = (read_record(record) or {}).get(SOURCE_DATE)
    if date is None:
        raise Refusal(f"{source} {NO_DATE}")
    return checked_date(date, f"the source date in {record}")


def bill_packages(record: dict[str, str], signers: dict[str, str] | None) -> dict[str, str]:
    """The packages that made a build's bytes: where it attaches signatures,
    the signer's, whose bytes these are; otherwise this build's own, less the
    signing package and its libraries, which made none of them."""
    if signers is not None:
        return packages(signers)
    return {name: version for name, version in packages(record).items()
            if makes(name, record) != SIGNS}
