"""scripts/verify: a verdict on every downloaded file, whether it is what
this checkout builds, and where it is not, what differs: the download, the
sources, the machine or the version.

The release is built first, as the signer built it: here, where this
machine is of the signer's Debian release, or else in a fresh root of that
release by scripts/rebuild. Files are read in pieces, and compared by their
digests."""

import hashlib
import json
import re
import subprocess
import sys
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path

from attestation import verify_attestations
from msi_package import table
from record import (DEBIAN, MAKES_IMAGES, MAKES_MSI, RECORD, SOURCES, changed_sources,
                    debian_release, describe_packages, difference, other_debian, read_record,
                    sources_digest)
from refusal import Refusal
from release_files import ATTESTATIONS, BILL, IMAGE, MSI, SUMS, ZIP, carries_date, kind_of
from shown import shown
from signature import attach, osslsigncode, signature_digests, signer
from sums import read_sums

# Where the build leaves its files as made, before any signature.
UNSIGNED = "unsigned"
PIECE = 1 << 20
# Exit statuses: every file is what this checkout builds; some file is not;
# some file could not be checked, and none was found to differ.
GOOD, BAD, UNCHECKED = 0, 1, 2


def digest(file: Path) -> str:
    """The SHA-256 of a file, read in pieces."""
    hashed = hashlib.sha256()
    with open(file, "rb") as opened:
        while piece := opened.read(PIECE):
            hashed.update(piece)
    return hashed.hexdigest()


class Check:
    """The verdict on one file, said line by line as it is reached: each
    line is good, bad, or says why the file could not be checked."""

    def __init__(self, file: Path):
        self.file = file
        self.status = GOOD

    def _say(self, text: str) -> None:
        print(f"{shown(self.file)}: {text}")

    def good(self, text: str) -> None:
        self._say(text)

    def bad(self, text: str) -> None:
        self._say(text)
        self.status = BAD

    def unchecked(self, text: str) -> None:
        self._say(text)
        if self.status == GOOD:
            self.status = UNCHECKED


@dataclass
class Build:
    """What was built here to compare downloads with."""
    folder: Path
    version: str
    signers_path: Path
    unsigned_on_purpose: bool
    keys: Path  # the project's OpenPGP keys
    files: list[Path]  # every file given, where one needs another

    def built(self, name: str) -> Path:
        return self.folder / name

    def only(self, pattern: str, unsigned: bool = False) -> Path:
        folder = self.folder / UNSIGNED if unsigned else self.folder
        found = next(folder.glob(pattern), None)
        if found is None:
            raise Refusal(f"not checked: the build here left no {pattern} in {folder}")
        return found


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
    if verify_whole(check, build, "SHA256SUMS"):
        return True
    built = read_sums(build.built("SHA256SUMS"))
    with open(check.file, "rb") as opened:
        # Line by line, none longer than a piece.
        for line in iter(lambda: opened.readline(PIECE), b""):
            found = re.match(rb"([0-9a-f]{64})  (.+)\n?$", line)
            name = found and found.group(2).decode(errors="replace")
            if found and built.get(name) not in (None, found.group(1).decode()):
                check.bad(f"its digest of {shown(name)} is not that of the {shown(name)} "
                          "built here")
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
    matches = [name for name, image in built.items() if image == found]
    what = "without its signature " if digests is not None else ""
    if not matches:
        check.bad(f"{what}differs from each image built here ({', '.join(built)})")
        return False
    name = matches[0]
    check.good(f"{what}the same bytes as the {name} built here")
    released = digest(build.built(name))
    check_signature(check, digests, signed_here=released != built[name],
                    committed=released == digest(check.file))
    return True


def verify_msi(check: Check, build: Build) -> bool:
    """An MSI: the same bytes as the one built here, once the download's own
    signature is attached to it. Taking a signature off an MSI does not give
    back the unsigned bytes, so the comparison goes the other way."""
    unsigned = build.only("*.msi", unsigned=True)
    released = digest(build.built(unsigned.name))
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
            check.good(f"signed by {found.subject}, timestamped {found.timestamp}")
        else:
            check.good(f"signed by {found.subject}, not timestamped: it stops verifying when "
                       f"its certificate expires, {found.expires}")
    else:
        check.bad(f"its signature's digest {digests[0]} does not fit it ({digests[1]})")
    if not signed_here:
        return
    if committed:
        check.good("its signature is the one committed here for this version")
    else:
        check.bad("its signature is not the one committed here for this version")


def verify_zip(check: Check, build: Build) -> bool:
    return verify_whole(check, build, "*.zip")


def verify_bill(check: Check, build: Build) -> bool:
    return verify_whole(check, build, "*.spdx.json")


def verify_attested(check: Check, build: Build) -> bool:
    """The attestations of a SHA256SUMS: of the one given with them, else of
    the one beside them. Said by the attestations' own verdicts."""
    sums = next((file for file in build.files if file.name == check.file.stem),
                check.file.with_suffix(""))
    try:
        vouched = verify_attestations(check.file, sums, build.keys)
    except Refusal as refusal:
        check.bad(str(refusal))
        return True
    if not vouched:
        check.bad(f"does not vouch for {sums.name}")
    return True


# How each kind of file is checked: True where it is what was built here,
# or else where the check has said why not.
VERIFIERS = {IMAGE: verify_image, ZIP: verify_zip, MSI: verify_msi, BILL: verify_bill,
             SUMS: verify_sums, ATTESTATIONS: verify_attested}


def _search(file: Path, pattern: bytes) -> re.Match | None:
    """The first match of a pattern of at most 256 bytes, read in pieces."""
    carried = b""
    with open(file, "rb") as opened:
        while piece := opened.read(PIECE):
            found = re.search(pattern, carried + piece)
            if found:
                return found
            carried = (carried + piece)[-256:]
    return None


def _resource_string(file: Path, key: str) -> str | None:
    """A value of an image's version resource: KEY, then its value, in
    UTF-16, each ending in a NUL and the value aligned on four bytes."""
    found = _search(file, f"{key}\0".encode("utf-16-le") + rb"(?:\0\0)?((?:[^\0]\0)+)\0\0")
    return found.group(1).decode("utf-16-le") if found else None


def identity(kind: str, file: Path) -> tuple[str | None, str | None]:
    """What a file of a release's kind says it is of: the product, "lock"
    where it is lock's, and its version; None for what it does not say."""
    try:
        if kind == IMAGE:
            return _resource_string(file, "ProductName"), _resource_string(file, "ProductVersion")
        if kind == ZIP:
            with zipfile.ZipFile(file) as package:
                top = {name.split("/", 1)[0] for name in package.namelist()}
            found = re.fullmatch(r"lock-(.+)-win32", next(iter(top))) if len(top) == 1 else None
            return ("lock", found.group(1)) if found else ("another package", None)
        if kind == MSI:
            properties = {row[0]: row[1] for row in table(file, "Property") if len(row) > 1}
            return properties.get("ProductName"), properties.get("ProductVersion")
        if kind == BILL:
            if file.stat().st_size > 16 * PIECE:
                return None, None
            document = json.loads(file.read_bytes())
            lock = [package for package in document["packages"]
                    if package.get("SPDXID") == "SPDXRef-Package-lock"]
            return ("lock", lock[0]["versionInfo"]) if lock else (document.get("name"), None)
        if kind == SUMS:
            found = _search(file, rb"  lock-([^\s/]+)-win32\.")
            return ("lock", found.group(1).decode(errors="replace")) if found else \
                ("another release", None)
    except (OSError, ValueError, KeyError, TypeError, IndexError, zipfile.BadZipFile,
            subprocess.CalledProcessError):
        pass
    return None, None


def explain_download(build: Build, kind: str) -> str:
    """Whether the download, the sources, the machine or the date is what
    differs, when a download is not what this checkout builds."""
    ours = read_record(build.folder / RECORD) or {}
    signers, signers_path = read_record(build.signers_path), build.signers_path
    made = (MAKES_IMAGES, MAKES_MSI) if kind == MSI else (MAKES_IMAGES,)
    found, detail = difference(ours, signers, carries_date(kind), made)
    if found in ("date", "nothing") and build.unsigned_on_purpose and kind != IMAGE:
        found = "unsigned"
    return {
        "no record": "this checkout holds no signer's record for its version to compare "
                     f"the toolchain with ({signers_path})",
        "sources": "the sources here are not those that were signed for this version "
                   f"({signers_path}): check out the release's tag and verify again",
        "debian": f"it was built on another Debian release than the signer's ({detail}): "
                  "verify without LOCK_UNSIGNED, which rebuilds it as the signer did",
        "packages": f"this toolchain builds other bytes than the signer's: {detail}. "
                    f"Install the signer's versions (recorded in {signers_path}) and "
                    "verify again",
        "unsigned": "the release built here is unsigned on purpose (LOCK_UNSIGNED), and "
                    "dated from the commit built: verify without LOCK_UNSIGNED",
        "date": f"the source date here is not the signer's: {detail}. Set SOURCE_DATE_EPOCH "
                "to the date of the commit that was signed and verify again",
        "nothing": "the sources and the toolchain here are the signer's "
                   f"({signers_path}), so it is the download that differs from the release",
    }[found]


def verify_file(check: Check, build: Build) -> None:
    try:
        kind = kind_of(check.file)
    except OSError as error:
        check.unchecked(f"cannot be read: {error.strerror}")
        return
    if kind is None:
        check.bad("is none of the files of a lock release: not an image, a ZIP, an MSI, "
                  "a bill of materials, a SHA256SUMS or its attestations")
        return
    product, version = identity(kind, check.file)
    if product is not None and product != "lock":
        check.bad(f"is a {kind}, of {shown(product)}: none of the files of a lock release")
        return
    if version is not None and version != build.version:
        check.unchecked(f"is the {kind} of lock {version}, not of {build.version}: verify "
                        f"it in a checkout of its tag, v{version}")
        return
    try:
        if not VERIFIERS[kind](check, build):
            check.bad(explain_download(build, kind))
    except Refusal as refusal:
        check.unchecked(str(refusal))


def run_shown(command: list, source: Path, progress: bool) -> tuple[int, str]:
    """Runs one of the scripts, its errors shown on standard error, and its
    progress there too where asked; its exit status and the line that says why it
    failed."""
    process = subprocess.Popen(command, cwd=source, stdin=subprocess.DEVNULL,
                               stdout=sys.stderr.fileno() if progress else subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, errors="replace")
    said, last = None, ""
    for line in process.stderr:
        sys.stderr.write(line)
        if said is None and line.startswith(("release: ", f"{Path(command[0]).name}: ")):
            said = line.strip()
        elif said and said.endswith(":") and line.strip():
            said = f"{said} {line.strip()}"  # what the tool that failed said
        last = line.strip() or last
    return process.wait(), said or last


def rebuilt_already(source: Path, build: Build, signers: dict[str, str]) -> bool:
    """Whether the build folder holds what scripts/rebuild left of these
    sources: a build on the signer's Debian release with the signer's
    packages."""
    ours = read_record(build.folder / RECORD)
    return (ours is not None and ours.get(DEBIAN) == signers.get(DEBIAN)
            and ours.get(SOURCES) == sources_digest(source)
            and describe_packages(ours, signers, ()) is None
            and all((build.folder / name).is_file() for name in ("lock.exe", "lockw.exe",
                                                                  "SHA256SUMS")))


def build_release(source: Path, build: Build) -> str | None:
    """Builds the release as the signer did; None when done, else why it
    could not be built."""
    signers = read_record(build.signers_path)
    scripts = source / "scripts"
    theirs = None if build.unsigned_on_purpose else other_debian(signers)
    if theirs is None:
        if signers is not None and not build.unsigned_on_purpose:
            changed = changed_sources({SOURCES: sources_digest(source)}, signers,
                                      build.signers_path)
            if changed:
                return f"not checked: {changed}"
        status, why = run_shown([scripts / "build"], source, progress=False)
        return None if status == 0 else f"not checked: this checkout does not build here: {why}"
    if rebuilt_already(source, build, signers):
        print(f"verify: lock {build.version} was signed on Debian {theirs}, and "
              f"{build.folder} holds it as scripts/rebuild rebuilt it there, with the "
              "signer's packages", file=sys.stderr)
        return None
    print(f"verify: lock {build.version} was signed on Debian {theirs}, and this machine "
          f"runs Debian {debian_release()}: rebuilding it in a fresh Debian {theirs} root "
          "with scripts/rebuild", file=sys.stderr)
    cannot = (f"not checked: this machine cannot build the signer's bytes (signed on Debian "
              f"{theirs}, this is Debian {debian_release()})")
    if not (scripts / "rebuild").is_file():
        return f"{cannot}, and this checkout has no scripts/rebuild"
    status, why = run_shown([scripts / "rebuild"], source, progress=True)
    return None if status == 0 else f"{cannot}, and scripts/rebuild could not rebuild it: {why}"


def verify_downloads(source: Path, folder: Path, version: str, files: list[Path]) -> int:
    """A verdict on each file; the exit status of scripts/verify."""
    cache = (folder / "CMakeCache.txt").read_text()
    build = Build(folder, version, source / "signatures" / version / RECORD,
                  re.search(r"^LOCK_UNSIGNED:BOOL=ON$", cache, re.M) is not None,
                  source / "keys", files)
    checks = [Check(file) for file in files]
    cannot = build_release(source, build)
    for check in checks:
        if cannot:
            check.unchecked(cannot)
        else:
            verify_file(check, build)
    statuses = {check.status for check in checks}
    return BAD if BAD in statuses else UNCHECKED if UNCHECKED in statuses else GOOD
