"""What scripts/rebuild makes a root of, read from the signer's record, and
which packages it pins. It makes no released byte: which packages a rebuild
pins may change without a new version, so long as the rebuilt bytes are the
signer's."""

from pathlib import Path

from builder.buildinfo import DEBIAN, FIELDS, RECORD, packages, read_record
from builder.package_table import pinned
from builder.refusal import Refusal


def pinned_packages(record: dict[str, str]) -> dict[str, str]:
    """The record's packages that the table pins (those that make the images
    or the MSI, and the libraries that their makers load), with their
    versions: what a rebuild must match, and only that. The others lay out
    what these made by the project's own rules, and the bill names the
    signer's versions of them, whatever is installed."""
    return {name: version for name, version in packages(record).items()
            if pinned(name, record)}


def signers_machine(signatures: Path) -> tuple[str, list[str]]:
    """The Debian release that the signer's record in the folder names, and
    its pinned packages as `name=version`, as apt takes them: the mirror's
    versions of the others serve as well as the signer's, which Debian's
    mirrors stop keeping."""
    path = signatures / RECORD
    record = read_record(path)
    if record is None:
        raise Refusal(f"{signatures} holds no record of the signer's ({RECORD})")
    if not record.get(DEBIAN):
        raise Refusal(f"{path} names no Debian release (no {FIELDS[DEBIAN]} field), so it cannot "
                      "be rebuilt elsewhere: build it on the signer's Debian release")
    return record[DEBIAN], [f"{name}={version}" for name, version
                            in sorted(pinned_packages(record).items())]
