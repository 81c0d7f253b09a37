"""scripts/verify: a verdict on every downloaded file, whether it is what
its version's tag builds, and where it is not, what differs: the download,
the sources or the machine. Attestations are checked with the keys of the
clone, the newest that its user has."""

import contextlib
from pathlib import Path

from builder.release_files import ATTESTATIONS
from builder.shown import shown
from trust.attested_sums import verify_attested
from trust.download import BAD, GOOD, UNCHECKED, VERSION_FORM, Check, common_version, recognise
from trust.tag import Tag, build_tag, tag_tree
from trust.verdicts import verify_file


def verify_downloads(checkout: Path, unsigned_on_purpose: bool, files: list[Path],
                     archives: list[str]) -> int:
    """A verdict on each file against its own version's tag; the exit
    status of scripts/verify."""
    checks = [Check(file) for file in files]
    # What cannot be read or is none of a release's files is said at once.
    recognised = [check for check in checks if recognise(check)]
    built = [check for check in recognised if check.kind != ATTESTATIONS]
    fallback = common_version(built, checkout) if built else None
    tags: dict[str, Tag] = {}
    with contextlib.ExitStack() as held:
        for check in built:
            check.version = check.version or fallback
            if not VERSION_FORM.fullmatch(check.version):
                check.unchecked(f"not checked: it names the version {shown(check.version)}, "
                                "which is no version of lock")
                continue
            tag = tags.get(check.version)
            if tag is None:
                tag = tags[check.version] = tag_tree(checkout, check.version)
                if tag.lock:
                    held.enter_context(tag.lock)
                if tag.source:
                    tag.cannot = build_tag(tag, checkout, unsigned_on_purpose, archives)
            if tag.cannot:
                check.unchecked(tag.cannot)
            else:
                verify_file(check, tag.build)
    for check in recognised:
        if check.kind == ATTESTATIONS:
            verify_attested(check, checkout / "keys", recognised)
    statuses = {check.status for check in checks}
    return BAD if BAD in statuses else UNCHECKED if UNCHECKED in statuses else GOOD
