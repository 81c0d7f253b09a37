"""The attestations of a SHA256SUMS paired with the SHA256SUMS that they
are over, and their verdicts, by the keys of this clone."""

from pathlib import Path

from builder.refusal import Refusal
from builder.release_files import SUMS, SUMS_NAME
from builder.shown import shown
from trust.download import Check, identity
from trust.vouching import of_version, verify_attestations


def sums_candidates(check: Check, given: list[Check]) -> list[Path]:
    """The SHA256SUMS that a SHA256SUMS.asc may be over, most likely first
    and alike: the one of its name without .asc, given or beside it; else
    those given in its folder; else those given anywhere. A folder of
    downloads is taken for one release, and a browser's second download of
    the same name, SHA256SUMS (1).asc beside SHA256SUMS (1), for another."""
    named = check.file.with_suffix("") if check.file.suffix == ".asc" else \
        check.file.with_name(SUMS_NAME)
    sums = [other.file for other in given if other.kind == SUMS]
    if named in sums or (named != check.file and named.is_file()):
        return [named]
    return [file for file in sums if file.parent == check.file.parent] or sums or [named]


def sums_version(file: Path, given: list[Check]) -> str | None:
    """The version that a SHA256SUMS names, as read when it was given."""
    check = next((other for other in given if other.file == file), None)
    if check is not None:
        return check.version
    return identity(SUMS, file)[1] if file.is_file() else None


def verify_attested(check: Check, keys: Path, given: list[Check]) -> None:
    """The attestations of a SHA256SUMS, by the keys of this clone whichever
    version it holds (keys are committed after the tag), over the SHA256SUMS
    that they vouch for where several are alike."""
    tried = []
    for sums in sums_candidates(check, given):
        version = sums_version(sums, given)
        try:
            said, vouched = verify_attestations(check.file, sums, keys, version)
        except Refusal as refusal:
            # Not read, or nothing to read it against: the file could not be
            # checked, which is not to say that it is bad.
            check.unchecked(str(refusal))
            return
        tried.append((sums, version, said, vouched))
        if vouched:
            tried = tried[-1:]
            break
    for sums, version, said, vouched in tried:
        for bad, line in said:
            (check.bad if bad else check.good)(line)
        if not vouched and not said[-1][0]:
            check.bad(f"does not vouch for {shown(sums)} {of_version(version)}")
    if any(vouched for *_, vouched in tried):
        return
    if not any(keys.glob("*.asc")):
        check.bad(f"this checkout holds no keys in {keys.name}/: the release steps commit them "
                  "after the tag, so check it in a clone of the main branch, or in this one "
                  "once it has checked that out (git checkout main)")
    else:
        check.bad(f"this clone's {keys.name}/ may be older than the release, whose keys are "
                  "committed after its tag: pull the main branch (git pull) and verify again")
