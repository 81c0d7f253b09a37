"""Attaching a committed signature to an image or the MSI just built, and
checking that it was made for these bytes.

What counts is that the digest a signature vouches for is the digest of the
bytes just built. Whom to trust, and whether a certificate is still valid, is
Windows' business: osslsigncode checks the signer's chain when it attaches
and verifies, and stops where it finds nothing to check it against, so it is
always given the signature's own certificates, and its verdict on the chain
is ignored. Then no CA bundle, trust store or clock of this machine decides
whether a signature attaches."""

import os
import re
import shutil
import tempfile
from pathlib import Path

from builder import running
from builder.buildinfo import RECORD, read_record
from builder.mismatch import mismatch
from builder.record import UNSIGNED_ON_PURPOSE
from builder.refusal import Refusal
from builder.regular_file import check_named
from builder.release_files import kind_of

# The build names the one that it found; it is empty where none was needed.
OSSLSIGNCODE = os.environ.get("OSSLSIGNCODE") or "osslsigncode"

# osslsigncode's names for the digest that a signature vouches for and the
# digest of the file itself: of an image, and of an MSI.
DIGEST_LINES = [("Current message digest", "Calculated message digest"),
                ("Current DigitalSignature", "Calculated DigitalSignature")]


def osslsigncode(*args) -> running.Done:
    return running.run([OSSLSIGNCODE, *args])


def certificates(signature: Path, output: Path) -> bool:
    """Writes the certificates that a detached signature carries to output,
    in PEM; False where the file is not a signature at all."""
    done = running.run(["openssl", "pkcs7", "-inform", "PEM", "-in", signature,
                        "-print_certs", "-out", output])
    return done.returncode == 0 and b"BEGIN CERTIFICATE" in output.read_bytes()


def trust_options(certs: Path) -> list:
    return ["-CAfile", certs, "-TSA-CAfile", certs]


def signature_digests(file: Path) -> tuple[str, str] | None:
    """The digest that a file's signature vouches for, and the file's own
    digest, as osslsigncode reports them; None when it has no signature."""
    with tempfile.TemporaryDirectory() as scratch:
        signature, certs = Path(scratch) / "signature.pem", Path(scratch) / "certs.pem"
        osslsigncode("extract-signature", "-pem", "-in", file, "-out", signature)
        if not signature.exists() or not certificates(signature, certs):
            return None
        report = osslsigncode("verify", *trust_options(certs), "-in", file).stdout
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
    attached.unlink(missing_ok=True)
    # openssl would wait on a named pipe, and read a device without end.
    check_named(signature)
    with tempfile.TemporaryDirectory() as scratch:
        certs = Path(scratch) / "certs.pem"
        if not certificates(signature, certs):
            raise Refusal(f"{signature} is not a signature: it holds no PKCS#7 "
                          "signature with certificates, in PEM")
        # Its exit status also tells whether the chain is trusted; the file
        # that it writes and the digests below are what count.
        done = osslsigncode("attach-signature", *trust_options(certs), "-sigin", signature,
                            "-in", unsigned, "-out", attached)
    if not attached.exists():
        said = "; ".join(line.strip() for line in (done.stdout + done.stderr).splitlines()
                         if line.strip())[:600]
        raise Refusal(f"osslsigncode could not attach {signature} to {unsigned.name}: "
                      f"{said}")
    digests = signature_digests(attached)
    if digests is None or digests[0] != digests[1]:
        attached.unlink(missing_ok=True)
        return False
    attached.replace(output)
    return True


def attach_committed(unsigned: Path, signature: str, output: Path, record: Path) -> None:
    """The released file: the unsigned one, with the committed signature
    attached when there is one; the build stops, saying why as far as the
    records tell, where it was made for other bytes."""
    output.unlink(missing_ok=True)
    if signature == "-":
        shutil.copyfile(unsigned, output)
        return
    try:
        if attach(unsigned, Path(signature), output):
            return
    except Refusal as refusal:
        raise Refusal(f"{output.name}: {refusal}. {UNSIGNED_ON_PURPOSE}")
    # scripts/sign leaves the signer's record beside the signatures.
    signers = Path(signature).with_name(RECORD)
    why = explain_signature(read_record(record), read_record(signers), signers,
                            kind_of(unsigned))
    raise Refusal(
        f"{output.name}: the signature {signature} belongs to other bytes than this build "
        f"of {output.name}: {why}. {UNSIGNED_ON_PURPOSE}")


def explain_signature(ours: dict[str, str], signers: dict[str, str] | None,
                      signers_path: Path, kind: str | None) -> str:
    """Why a committed signature does not fit this build's bytes, and what
    to do."""
    found, said = mismatch(ours, signers, signers_path, kind)
    return said + {
        "no record": ", so either the sources have changed since the signing or this "
                     "toolchain builds other bytes than the signer's",
        "sources": "",
        "debian": "; scripts/rebuild rebuilds it in a root of the signer's",
        "packages": ", or rebuild with scripts/rebuild, to rebuild the signed release",
        "date": " to rebuild the signed release",
        "nothing": ", so something else on this machine changed the build. Please report "
                   "it, with both records and the file built here",
    }[found]
