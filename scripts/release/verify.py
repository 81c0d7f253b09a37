"""Whether a downloaded file is what this checkout builds, and where it is
not, whether the download, the sources or the toolchain differs."""

import hashlib
import tempfile
from pathlib import Path

from record import explain_download, read_record
from signature import osslsigncode, signature_digests

# What the build leaves in its folder: its own record, and the images as
# linked, before any signature.
RECORD = "toolchain"
UNSIGNED = "unsigned"


class Check:
    """The verdict on one download, said line by line as it is reached."""

    def __init__(self, file: Path):
        self.file = file
        self.ok = True

    def say(self, text: str, ok: bool = True) -> None:
        print(f"{self.file}: {text}")
        self.ok = self.ok and ok


def verify_whole(check: Check, data: bytes, built: Path) -> bool:
    """A file that is compared whole: the ZIP."""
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


def check_signature(check: Check, digests, *, signed_here: bool, committed: bool) -> None:
    """Whether the download's signature fits it, and whether it is the one
    committed here; where this checkout holds a signature, the release is
    the file with that signature attached, and no other."""
    if digests is None:
        check.say("not signed" + (", though the release built here is" if signed_here else ""))
        return
    if digests[0] == digests[1]:
        check.say(f"its signature's digest fits it ({digests[0]})")
    else:
        check.say(f"its signature's digest {digests[0]} does not fit it ({digests[1]})", False)
    if signed_here:
        check.say(f"its signature is {'' if committed else 'not '}the one committed here for "
                  "this version", committed)


def verify(file: Path, build: Path, package: Path, signers_record: Path) -> bool:
    check = Check(file)
    data = file.read_bytes()
    if data.startswith(b"PK"):
        matched = verify_whole(check, data, package)
    else:
        matched = verify_image(check, data, build)
    if not matched:
        check.say(explain_download(read_record(build / RECORD), read_record(signers_record),
                                   signers_record), False)
    return check.ok
