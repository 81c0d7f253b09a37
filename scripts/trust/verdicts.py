"""The verdicts on downloads that were built: each kind compared with what
was built of its tag."""

import hashlib
from functools import partial
import tempfile
from pathlib import Path

from builder.attaching import attach, osslsigncode, signature_digests
from builder.buildinfo import RECORD, read_record
from builder.mismatch import mismatch
from builder.refusal import Refusal
from builder.release_files import BILL, IMAGE, MSI, SUMS, SUMS_NAME, ZIP
from builder.shown import shown
from builder.sums import listing_faults, read_sums
from trust.download import Check
from trust.signed_by import extract_signature, signer
from trust.tag import UNSIGNED, Build


def digest(file: Path) -> str:
    with open(file, "rb") as opened:
        return hashlib.file_digest(opened, "sha256").hexdigest()


def verify_whole(check: Check, build: Build, pattern: str) -> bool:
    """A file that is compared whole: the ZIP, the bill, SHA256SUMS."""
    built = build.only(pattern)
    found = digest(check.file)
    if found == digest(built):
        check.good(f"the same bytes as the {built.name} built here (SHA-256 {found})")
        return True
    check.bad(f"differs from the {built.name} built here (SHA-256 {found})")
    return False


def verify_sums(check: Check, build: Build) -> bool:
    if verify_whole(check, build, SUMS_NAME):
        return True
    for fault in listing_faults(check.file, read_sums(build.folder / SUMS_NAME)):
        check.bad(fault)
    return False


def verify_image(check: Check, build: Build) -> bool:
    """An image: without its signature the same bytes as one built here, with
    a signature that fits it, and where this checkout holds a signature for
    that image, with that one."""
    digests = signature_digests(check.file)
    with tempfile.TemporaryDirectory() as scratch:
        stripped = check.file
        if digests is not None:
            stripped = Path(scratch) / "unsigned.exe"
            if osslsigncode("remove-signature", "-in", check.file,
                            "-out", stripped).returncode != 0:
                check.bad("its signature cannot be taken off; not an image built here")
                return False
        found = digest(stripped)
    built = {image.name: digest(image) for image in sorted((build.folder / UNSIGNED).glob("*.exe"))}
    name = next((name for name, image in built.items() if image == found), None)
    what = "without its signature " if digests is not None else ""
    if name is None:
        check.bad(f"{what}differs from each image built here ({', '.join(built)})")
        return False
    check.good(f"{what}the same bytes as the {name} built here")
    released = digest(build.folder / name)
    check_signature(check, digests, signed_here=released != built[name],
                    committed=released == digest(check.file))
    return True


def verify_msi(check: Check, build: Build) -> bool:
    """An MSI: the same bytes as the one built here, once the download's own
    signature is attached to it. Taking a signature off an MSI does not give
    back the unsigned bytes, so the comparison goes the other way."""
    unsigned = build.only("*.msi", unsigned=True)
    released = digest(build.folder / unsigned.name)
    digests = signature_digests(check.file)
    with tempfile.TemporaryDirectory() as scratch:
        if digests is None:
            rebuilt = unsigned
        else:
            rebuilt = Path(scratch) / unsigned.name
            signature = Path(scratch) / "signature.pem"
            extracted = extract_signature(check.file, signature)
            try:
                fits = extracted and attach(unsigned, signature, rebuilt)
            except Refusal as refusal:
                check.bad(f"its signature cannot be attached to the {unsigned.name} built "
                          f"here: {refusal}")
                return False
            if not fits:
                check.bad(f"its signature does not fit the {unsigned.name} built here, so "
                          "the package differs from it")
                return False
        download = digest(check.file)
        same = digest(rebuilt) == download
    what = "with its signature on the one built here, " if digests is not None else ""
    if not same:
        check.bad(f"{what}differs from the {unsigned.name} built here")
        return False
    check.good(f"{what}the same bytes as the {unsigned.name} built here")
    check_signature(check, digests, signed_here=released != digest(unsigned),
                    committed=released == download)
    return True


def check_signature(check: Check, digests, *, signed_here: bool, committed: bool) -> None:
    """Whether the download's signature fits it, and whether it is the one
    committed here; where this checkout holds a signature, the release is
    the file with that signature attached, and no other."""
    if digests is None:
        if signed_here:
            check.bad("not signed, though the release built here is")
        else:
            check.good("not signed, as the release built here is not")
        return
    if digests[0] == digests[1]:
        check.good(f"its signature's digest fits it ({digests[0]})")
        found = signer(check.file)
        if found.timestamp:
            when = f"timestamped {found.timestamp}"
        else:
            until = "stopped verifying when its certificate expired" if found.expired else \
                "stops verifying when its certificate expires"
            when = f"not timestamped: it {until}, {found.expires}"
        check.good(f"signed by {found.subject}, {when}")
    else:
        check.bad(f"its signature's digest {digests[0]} does not fit it ({digests[1]})")
    if not signed_here:
        return
    if committed:
        check.good("its signature is the one committed here for this version")
    else:
        check.bad("its signature is not the one committed here for this version")


# How each kind of file that is built is checked: True where it is what was
# built, or else where the check has said why not.
VERIFIERS = {IMAGE: verify_image, MSI: verify_msi, SUMS: verify_sums,
             ZIP: partial(verify_whole, pattern="*.zip"),
             BILL: partial(verify_whole, pattern="*.spdx.json")}


def explain_download(build: Build, kind: str) -> str:
    """Whether the download, the sources, the machine or the date is what
    differs, when a download is not what this checkout builds."""
    signers_path = build.signers_path
    found, said = mismatch(read_record(build.folder / RECORD) or {}, read_record(signers_path),
                           signers_path, kind)
    if found in ("date", "nothing") and build.unsigned_on_purpose and kind != IMAGE:
        return ("the release built here is unsigned on purpose (LOCK_UNSIGNED), and dated "
                "from the commit built: verify without LOCK_UNSIGNED")
    return said + {
        "no record": "",
        "sources": f" ({shown(signers_path)}), which the tag v{build.version} no longer "
                   "holds, so the release cannot be checked against them",
        "debian": ": verify without LOCK_UNSIGNED, which rebuilds it as the signer did",
        "packages": " and verify again",
        "date": " and verify again",
        "nothing": ", so it is the download that differs from the release",
    }[found]


def verify_file(check: Check, build: Build) -> None:
    try:
        if not VERIFIERS[check.kind](check, build):
            check.bad(explain_download(build, check.kind))
    except Refusal as refusal:
        check.unchecked(str(refusal))
