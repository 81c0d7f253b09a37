"""What the build and scripts/verify do with release files: attach a committed
signature to an image, make the ZIP, and check a downloaded file against this
checkout's build.

    release.py image UNSIGNED SIGNATURE|- OUTPUT
    release.py zip OUTPUT SOURCE_DIR TOP NAME=FILE...
    release.py verify FILE BUILD_DIR ZIP

Only the standard library, and osslsigncode where a signature is involved.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

# The build names the one that it found; it is empty where none was needed.
OSSLSIGNCODE = os.environ.get("OSSLSIGNCODE") or "osslsigncode"


class Refusal(Exception):
    """A file is not what it should be; the message says which and why."""


def signature_digests(image: Path) -> tuple[str, str] | None:
    """The digest that an image's signature vouches for, and the digest of the
    image itself, as osslsigncode reports them; None when it has no signature.

    osslsigncode exits non-zero when it cannot trust the signer's chain, even
    where the digests agree; whom to trust is the system's business, so only
    its report of the two digests is read.
    """
    report = subprocess.run([OSSLSIGNCODE, "verify", "-in", str(image)],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout
    signed = re.search(r"^Current message digest\s*:\s*([0-9A-F]+)", report, re.M)
    actual = re.search(r"^Calculated message digest\s*:\s*([0-9A-F]+)", report, re.M)
    if not signed or not actual:
        return None
    return signed.group(1), actual.group(1)


def release_image(unsigned: Path, signature: str, output: Path) -> None:
    """The released image: the unsigned one, with the committed signature
    attached when there is one, provided that it was made for these bytes."""
    output.unlink(missing_ok=True)
    if signature == "-":
        shutil.copyfile(unsigned, output)
        return
    attached = output.with_name(output.name + ".attached")
    # osslsigncode also checks the signer's chain here, and fails where this
    # machine does not trust it; the digests below are what count.
    subprocess.run([OSSLSIGNCODE, "attach-signature", "-sigin", signature,
                    "-in", str(unsigned), "-out", str(attached)],
                   stdin=subprocess.DEVNULL, capture_output=True)
    digests = signature_digests(attached) if attached.exists() else None
    if digests is None or digests[0] != digests[1]:
        attached.unlink(missing_ok=True)
        raise Refusal(
            f"{output.name}: the signature {signature} belongs to other bytes than "
            f"this build of {output.name}; the sources have changed since it was "
            "signed. Bump the version in CMakeLists.txt for a new release, or remove "
            "the signatures of this version to build unsigned.")
    attached.replace(output)


def source_date(source: Path) -> int:
    """SOURCE_DATE_EPOCH when set, else the date of the commit being built."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    git = ["git", "-C", str(source)]
    try:
        top = subprocess.run([*git, "rev-parse", "--show-toplevel"], check=True,
                             capture_output=True, text=True).stdout.strip()
        # Not a checkout of its own, only a folder inside another one.
        if Path(top).resolve() != source.resolve():
            raise subprocess.CalledProcessError(1, git)
        return int(subprocess.run([*git, "log", "-1", "--format=%ct"], check=True,
                                  capture_output=True, text=True).stdout)
    except (OSError, subprocess.CalledProcessError, ValueError):
        raise Refusal(f"{source} is not a git checkout with a commit: set "
                      "SOURCE_DATE_EPOCH to the date that the ZIP's entries should carry")


def make_zip(output: Path, source: Path, top: str, files: dict[str, Path]) -> None:
    """A ZIP that depends on nothing but the files and the source date: its
    entries in name order, each with that date and the same permissions, and
    stored rather than compressed, so that no compressor's version shows."""
    when = time.gmtime(max(source_date(source), 315532800))[:6]  # ZIP dates start in 1980
    partial = output.with_name(output.name + ".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as package:
        for name in sorted(files):
            entry = zipfile.ZipInfo(f"{top}/{name}", date_time=when)
            entry.create_system = 3  # Unix, for the permissions below
            entry.external_attr = 0o100644 << 16
            package.writestr(entry, files[name].read_bytes())
    partial.replace(output)
    digest = hashlib.sha256(output.read_bytes()).hexdigest()
    # The form that sha256sum -c reads.
    Path(f"{output}.sha256").write_text(f"{digest}  {output.name}\n")


def verify(file: Path, build: Path, package: Path) -> bool:
    """Says whether a downloaded file is what this checkout builds."""
    data = file.read_bytes()
    if data.startswith(b"PK"):
        same = data == package.read_bytes()
        print(f"{file}: {'the same bytes as' if same else 'differs from'} the "
              f"{package.name} built here (SHA-256 {hashlib.sha256(data).hexdigest()})")
        return same

    with tempfile.TemporaryDirectory() as scratch:
        digests = signature_digests(file)
        unsigned = file
        if digests is not None:
            unsigned = Path(scratch) / file.name
            removal = subprocess.run([OSSLSIGNCODE, "remove-signature", "-in", str(file),
                                      "-out", str(unsigned)],
                                     stdin=subprocess.DEVNULL, capture_output=True)
            if removal.returncode != 0:
                print(f"{file}: its signature cannot be taken off; not an image built here")
                return False
        stripped = unsigned.read_bytes()
    built = {image.name: image.read_bytes() for image in sorted((build / "unsigned").glob("*.exe"))}
    matches = [name for name, image in built.items() if image == stripped]
    ok = bool(matches)
    what = "without its signature " if digests is not None else ""
    if matches:
        print(f"{file}: {what}the same bytes as the {matches[0]} built here")
    else:
        print(f"{file}: {what}differs from each image built here ({', '.join(built)})")
    # Where this checkout holds a signature for the image, the release is
    # the image with that signature attached, and no other.
    signed_here = bool(matches) and (build / matches[0]).read_bytes() != built[matches[0]]
    if digests is None:
        print(f"{file}: not signed" + (", though the release built here is" if signed_here else ""))
        return ok
    if digests[0] == digests[1]:
        print(f"{file}: its signature's digest fits it ({digests[0]})")
    else:
        ok = False
        print(f"{file}: its signature's digest {digests[0]} does not fit it ({digests[1]})")
    if signed_here:
        committed = (build / matches[0]).read_bytes() == data
        ok = ok and committed
        print(f"{file}: its signature is {'' if committed else 'not '}the one committed "
              "here for this version")
    return ok


def main(command, *args):
    if command == "image":
        unsigned, signature, output = args
        release_image(Path(unsigned), signature, Path(output))
    elif command == "zip":
        output, source, top, *files = args
        make_zip(Path(output), Path(source), top,
                 {name: Path(path) for name, path in (file.split("=", 1) for file in files)})
    elif command == "verify":
        file, build, package = args
        return 0 if verify(Path(file), Path(build), Path(package)) else 1
    else:
        raise SystemExit(f"unknown command {command}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(*sys.argv[1:]))
    except Refusal as refusal:
        sys.exit(f"{Path(sys.argv[0]).name}: {refusal}")
