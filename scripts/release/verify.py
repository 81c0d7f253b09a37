"""Whether a downloaded file is what this checkout builds, and where it is
not, whether the download, the sources or the toolchain differs."""

import hashlib
import tempfile
from pathlib import Path

from record import RECORD, explain_download, read_record
from refusal import Refusal
from signature import attach, osslsigncode, signature_digests, signer

# Where the build leaves its files as made, before any signature.
UNSIGNED = "unsigned"


class Check:
    """The verdict on one download, said line by line as it is reached."""

    def __init__(self, file: Path):
        self.file = file
        self.ok = True

    def say(self, text: str, ok: bool = True) -> None:
        print(f"{self.file}: {text}")
        self.ok = self.ok and ok


def verify_whole(check: Check, data: bytes, build: Path) -> bool:
    """A file that is compared whole: the ZIP."""
    built = next(build.glob("*.zip"))
    same = data == built.read_bytes()
    check.say(f"{'the same bytes as' if same else 'differs from'} the {built.name} built "
              f"here (SHA-256 {hashlib.sha256(data).hexdigest()})", same)
    return same


def verify_image(check: Check, data: bytes, build: Path) -> bool:
    """An image: without its signature the same bytes as one built here, with
    a signature that fits it, and where this checkout holds a signature for
    that image, with that one."""
    digests = signature_digests(check.file)
    stripped = data
    if digests is not None:
        with tempfile.TemporaryDirectory() as scratch:
            unsigned = Path(scratch) / check.file.name
            if osslsigncode("remove-signature", "-in", check.file,
                            "-out", unsigned).returncode != 0:
                check.say("its signature cannot be taken off; not an image built here", False)
                return False
            stripped = unsigned.read_bytes()
    built = {image.name: image.read_bytes() for image in sorted((build / UNSIGNED).glob("*.exe"))}
    matches = [name for name, image in built.items() if image == stripped]
    what = "without its signature " if digests is not None else ""
    if not matches:
        check.say(f"{what}differs from each image built here ({', '.join(built)})", False)
        return False
    name = matches[0]
    check.say(f"{what}the same bytes as the {name} built here")
    released = (build / name).read_bytes()
    check_signature(check, digests, signed_here=released != built[name],
                    committed=released == data)
    return True


def verify_msi(check: Check, data: bytes, build: Path) -> bool:
    """An MSI: the same bytes as the one built here, once the download's own
    signature is attached to it. Taking a signature off an MSI does not give
    back the unsigned bytes, so the comparison goes the other way."""
    unsigned = next((build / UNSIGNED).glob("*.msi"))
    released = (build / unsigned.name).read_bytes()
    digests = signature_digests(check.file)
    with tempfile.TemporaryDirectory() as scratch:
        if digests is None:
            rebuilt = unsigned
        else:
            rebuilt = Path(scratch) / unsigned.name
            signature = Path(scratch) / "signature.pem"
            osslsigncode("extract-signature", "-pem", "-in", check.file, "-out", signature)
            try:
                fits = signature.exists() and attach(unsigned, signature, rebuilt)
            except Refusal as refusal:
                check.say(f"its signature cannot be attached to the {unsigned.name} built "
                          f"here: {refusal}", False)
                return False
            if not fits:
                check.say(f"its signature does not fit the {unsigned.name} built here, so "
                          "the package differs from it", False)
                return False
        same = rebuilt.read_bytes() == data
    what = "with its signature on the one built here, " if digests is not None else ""
    if not same:
        check.say(f"{what}differs from the {unsigned.name} built here", False)
        return False
    check.say(f"{what}the same bytes as the {unsigned.name} built here")
    check_signature(check, digests, signed_here=released != unsigned.read_bytes(),
                    committed=released == data)
    return True


def check_signature(check: Check, digests, *, signed_here: bool, committed: bool) -> None:
    """Whether the download's signature fits it, and whether it is the one
    committed here; where this checkout holds a signature, the release is
    the file with that signature attached, and no other."""
    if digests is None:
        check.say("not signed" + (", though the release built here is" if signed_here else ""))
        return
    if digests[0] == digests[1]:
        check.say(f"its signature's digest fits it ({digests[0]})")
        found = signer(check.file)
        if found.timestamp:
            check.say(f"signed by {found.subject}, timestamped {found.timestamp}")
        else:
            check.say(f"signed by {found.subject}, not timestamped: it stops verifying when "
                      f"its certificate expires, {found.expires}")
    else:
        check.say(f"its signature's digest {digests[0]} does not fit it ({digests[1]})", False)
    if signed_here:
        check.say(f"its signature is {'' if committed else 'not '}the one committed here for "
                  "this version", committed)


# How each kind of download begins.
ZIP_MAGIC = b"PK\x03\x04"
MSI_MAGIC = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"  # a compound file


def verify(file: Path, build: Path, signers_record: Path) -> bool:
    check = Check(file)
    try:
        data = file.read_bytes()
    except OSError as error:
        check.say(f"cannot be read: {error.strerror}", False)
        return False
    # The ZIP and the MSI carry the source date; the images do not.
    image = not data.startswith((ZIP_MAGIC, MSI_MAGIC))
    if data.startswith(ZIP_MAGIC):
        matched = verify_whole(check, data, build)
    elif data.startswith(MSI_MAGIC):
        matched = verify_msi(check, data, build)
    else:
        matched = verify_image(check, data, build)
    if not matched:
        check.say(explain_download(read_record(build / RECORD), read_record(signers_record),
                                   signers_record, dated=not image), False)
    return check.ok
