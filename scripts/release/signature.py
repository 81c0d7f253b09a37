"""Attaching a committed signature to a file just built, and checking that it
was made for these bytes; the same for images and the MSI."""

import os
import re
import shutil
import subprocess
from pathlib import Path

from record import RECORD, UNSIGNED_SWITCH, explain_signature, read_record
from refusal import Refusal

# The build names the one that it found; it is empty where none was needed.
OSSLSIGNCODE = os.environ.get("OSSLSIGNCODE") or "osslsigncode"

# osslsigncode's names for the digest that a signature vouches for and the
# digest of the file itself: of an image, and of an MSI.
DIGEST_LINES = [("Current message digest", "Calculated message digest"),
                ("Current DigitalSignature", "Calculated DigitalSignature")]


def osslsigncode(*args) -> subprocess.CompletedProcess:
    return subprocess.run([OSSLSIGNCODE, *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)


def signature_digests(file: Path) -> tuple[str, str] | None:
    """The digest that a file's signature vouches for, and the file's own
    digest, as osslsigncode reports them; None when it has no signature.

    osslsigncode exits non-zero when it cannot trust the signer's chain, even
    where the digests agree; whom to trust is the system's business, so only
    its report of the two digests is read.
    """
    report = osslsigncode("verify", "-in", file).stdout
    for signed_name, actual_name in DIGEST_LINES:
        signed = re.search(rf"^{signed_name}\s*:\s*([0-9A-Fa-f]+)", report, re.M)
        actual = re.search(rf"^{actual_name}\s*:\s*([0-9A-Fa-f]+)", report, re.M)
        if signed and actual:
            return signed.group(1).upper(), actual.group(1).upper()
    return None


def attach(unsigned: Path, signature: Path, output: Path) -> bool:
    """Writes the file with the signature attached; False, writing nothing,
    when the signature was made for other bytes."""
    attached = output.with_name(output.name + ".attached")
    # osslsigncode also checks the signer's chain here, and fails where this
    # machine does not trust it; the digests below are what count.
    osslsigncode("attach-signature", "-sigin", signature, "-in", unsigned, "-out", attached)
    digests = signature_digests(attached) if attached.exists() else None
    if digests is None or digests[0] != digests[1]:
        attached.unlink(missing_ok=True)
        return False
    attached.replace(output)
    return True


def release(unsigned: Path, signature: str, output: Path, record: Path) -> None:
    """The released file: the unsigned one, with the committed signature
    attached when there is one, provided that it was made for these bytes.
    Otherwise the build stops, and the records tell why."""
    output.unlink(missing_ok=True)
    if signature == "-":
        shutil.copyfile(unsigned, output)
        return
    if attach(unsigned, Path(signature), output):
        return
    # scripts/sign leaves the signer's record beside the signatures.
    signers = Path(signature).with_name(RECORD)
    why = explain_signature(read_record(record), read_record(signers), signers)
    raise Refusal(
        f"{output.name}: the signature {signature} belongs to other bytes than this build "
        f"of {output.name}: {why}. To build the unsigned release files on purpose, "
        f"{UNSIGNED_SWITCH}.")
