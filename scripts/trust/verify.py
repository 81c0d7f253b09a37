"""scripts/verify: a verdict on every downloaded file, whether it is what
its version's tag builds, and where it is not, what differs: the download,
the sources or the machine.

Run in any clone of the project: each file says which version it is of, and
that version's tag is built in a tree of its own beside the build folder
(build/verify/v<version>/), as the signer built it: with the tag's own
scripts/build, where this machine is of the signer's Debian release, or else
in a fresh root of that release by the tag's own scripts/rebuild. What was
built there is kept for the next call. The keys that attestations are
checked with are those of the clone, the newest that its user has. Files are
read in pieces, and compared by their digests."""

import contextlib
import fcntl
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

import pefile

import running
from attesting import of_version, verify_attestations
from buildinfo import DEBIAN, RECORD, SOURCES, read_record
from machine import debian_release
from mismatch import mismatch
from msi_package import table
from record import other_debian
from refusal import Refusal
from release_files import (ATTESTATIONS, BILL, IMAGE, IMAGES, MSI, PRODUCT, SUMS,
                           SUMS_NAME, ZIP, kind_of, packaged_version)
from shown import shown
from signature import attach, osslsigncode, signature_digests
from signer import signer
from signers_machine import byte_makers
from sources_digest import sources_digest
from sums import read_sums, sums_line
from version import project_version
from version_resource import version_strings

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
        self.kind: str | None = None
        self.version: str | None = None  # the lock version that the file says it is of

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
    """What was built of a version's tag to compare downloads with."""
    folder: Path
    version: str
    signers_path: Path
    unsigned_on_purpose: bool
    commit: str | None = None  # the commit that the tag names, where it is a clone's
    archives: list[str] = field(default_factory=list)  # scripts/rebuild's --archive URLs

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
    if verify_whole(check, build, SUMS_NAME):
        return True
    built = read_sums(build.built(SUMS_NAME))
    for name, listed in sums_entries(check.file):
        if built.get(name) not in (None, listed):
            check.bad(f"its digest of {shown(name)} is not that of the {shown(name)} "
                      "built here")
    return False


def sums_entries(file: Path) -> Iterator[tuple[str, str]]:
    """The name and digest of each line of a SHA256SUMS in a form that
    sha256sum -c reads, line by line, none longer than a piece; a name that
    is not UTF-8 as Python keeps such bytes."""
    with open(file, "rb") as opened:
        for line in iter(lambda: opened.readline(PIECE), b""):
            text = line.decode("utf-8", "surrogateescape").removesuffix("\n").removesuffix("\r")
            found = sums_line(text)
            if found:
                yield found[0], found[1]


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
    """The attestations of a SHA256SUMS, by the keys of this clone, whichever
    version it holds: keys are committed after the tag. Over the SHA256SUMS
    of their own release (sums_candidates), and where several are alike,
    over the one that they vouch for. Said by the attestations' own
    verdicts, each on a line of this file's naming the version checked."""
    tried = []
    for sums in sums_candidates(check, given):
        version = sums_version(sums, given)
        try:
            said, vouched = verify_attestations(check.file, sums, keys, version)
        except Refusal as refusal:
            said, vouched = [(True, str(refusal))], False
        tried.append((sums, version, said, vouched))
        if vouched:
            tried = tried[-1:]
            break
    for sums, version, said, vouched in tried:
        for bad, line in said:
            (check.bad if bad else check.good)(line)
        if not vouched and not said[-1][0]:
            check.bad(f"does not vouch for {shown(sums)} {of_version(version)}")
    if not any(vouched for *_, vouched in tried) and not any(keys.glob("*.asc")):
        check.bad(f"this checkout holds no keys in {keys.name}/: the release steps commit them "
                  "after the tag, so check it in a clone of the main branch, or in this one "
                  "once it has checked that out (git checkout main)")


# How each kind of file that is built is checked: True where it is what was
# built, or else where the check has said why not.
VERIFIERS = {IMAGE: verify_image, ZIP: verify_zip, MSI: verify_msi, BILL: verify_bill,
             SUMS: verify_sums}


def identity(kind: str, file: Path) -> tuple[str | None, str | None]:
    """What a file of a release's kind says it is of: the product, "lock"
    where it is lock's, and its version; None for what it does not say."""
    try:
        if kind == IMAGE:
            strings = version_strings(str(file))
            return strings.get("ProductName"), strings.get("ProductVersion")
        if kind == ZIP:
            with zipfile.ZipFile(file) as package:
                top = {name.split("/", 1)[0] for name in package.namelist()}
            version = packaged_version(next(iter(top))) if len(top) == 1 else None
            return (PRODUCT, version) if version else ("another package", None)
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
            version = next((found for found in (packaged_version(name) for name, _ in
                                                sums_entries(file)) if found), None)
            return (PRODUCT, version) if version else ("another release", None)
    except (OSError, ValueError, KeyError, TypeError, IndexError, zipfile.BadZipFile,
            subprocess.CalledProcessError, pefile.PEFormatError):
        pass
    return None, None


def explain_download(build: Build, kind: str) -> str:
    """Whether the download, the sources, the machine or the date is what
    differs, when a download is not what this checkout builds."""
    ours = read_record(build.folder / RECORD) or {}
    signers, signers_path = read_record(build.signers_path), build.signers_path
    found, said = mismatch(ours, signers, signers_path, kind)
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


def not_signed_sources(build: Build) -> str:
    """What is said where the tag's sources are not those that were signed:
    the tag was moved since, and no one verifying it can put that right."""
    where = f"the tag v{build.version} no longer holds the signed sources: it names commit " \
        f"{build.commit}, whose sources are not" if build.commit else \
        f"this tree no longer holds the signed sources of lock {build.version}: its sources are not"
    return (f"{where} those recorded when lock {build.version} was signed "
            f"({shown(build.signers_path)}), so the release cannot be checked against them")


# A version as lock's are written, which names a tag and a folder of its own:
# read from a downloaded file, it takes no part in a command or a path
# before it is seen to be one.
VERSION_FORM = re.compile(r"[0-9][0-9A-Za-z.+~-]{0,63}")
# What each kind of file that is not a regular file is called.
NOT_REGULAR = [(stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"),
               (stat.S_ISSOCK, "a socket")]


def not_regular(mode: int) -> str | None:
    """Why a file of this mode cannot be read as a download, where it cannot."""
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISDIR(mode):
        return os.strerror(21)  # Is a directory, as reading it would say
    what = next((name for test, name in NOT_REGULAR if test(mode)), "not a file")
    return f"is {what}, not a regular file"


def readable(check: Check) -> bool:
    """Whether the file is a regular file that can be read, said where it is
    not. Looked at before it is opened, and opened without waiting, so that
    neither a FIFO nor a device holds the others up, and a device is never
    opened at all."""
    try:
        why = not_regular(os.stat(check.file).st_mode)
        if why is None:
            opened = os.open(check.file, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
            try:
                why = not_regular(os.fstat(opened).st_mode)
            finally:
                os.close(opened)
    except OSError as error:
        why = error.strerror
    if why:
        check.unchecked(f"cannot be read: {why}")
    return why is None


def recognise(check: Check) -> bool:
    """The file's kind and the version it says it is of, where it is one of
    a lock release's files; else its verdict."""
    if not readable(check):
        return False
    try:
        check.kind = kind_of(check.file)
    except OSError as error:
        check.unchecked(f"cannot be read: {error.strerror}")
        return False
    if check.kind is None:
        check.bad("is none of the files of a lock release: not an image, a ZIP, an MSI, "
                  "a bill of materials, a SHA256SUMS or its attestations")
        return False
    if check.kind == ATTESTATIONS:
        return True
    product, version = identity(check.kind, check.file)
    if product is not None and product != "lock":
        check.bad(f"is a {check.kind}, of {shown(product)}: none of the files of a lock "
                  "release")
        return False
    check.version = None if version is None else str(version)
    return True


def verify_file(check: Check, build: Build) -> None:
    try:
        if not VERIFIERS[check.kind](check, build):
            check.bad(explain_download(build, check.kind))
    except Refusal as refusal:
        check.unchecked(str(refusal))


def run_shown(command: list, source: Path, progress: bool) -> tuple[int, str]:
    """Runs one of the scripts, its errors shown on standard error, and its
    progress there too where asked; its exit status and the line that says why it
    failed."""
    said, last = None, ""

    def shown_line(line: str) -> None:
        nonlocal said, last
        sys.stderr.write(line)
        if said is None and line.startswith(("release: ", f"{Path(command[0]).name}: ")):
            said = line.strip()
        elif said and said.endswith(":") and line.strip():
            said = f"{said} {line.strip()}"  # what the tool that failed said
        last = line.strip() or last
    done = running.run(command, cwd=source,
                       stdout=sys.stderr.fileno() if progress else subprocess.DEVNULL,
                       on_stderr_line=shown_line)
    return done.returncode, said or last


def rebuilt_already(source: Path, folder: Path, signers: dict[str, str]) -> bool:
    """Whether the build folder holds what scripts/rebuild left of these
    sources: a build on the signer's Debian release with the signer's
    versions of the packages that make the images and the MSI (the others
    come at the mirror's)."""
    ours = read_record(folder / RECORD)
    return (ours is not None and ours.get(DEBIAN) == signers.get(DEBIAN)
            and ours.get(SOURCES) == sources_digest(source)
            and byte_makers(ours) == byte_makers(signers)
            and all((folder / name).is_file() for name in (*IMAGES, SUMS_NAME)))


def build_release(source: Path, build: Build, checkout: Path) -> str | None:
    """Builds the release of the sources as the signer did, with their own
    scripts; None when done, else why it could not be built. Where the
    signer's Debian release is another, what scripts/rebuild left of these
    sources in the clone's own build folder is taken as it stands."""
    signers = read_record(build.signers_path)
    scripts = source / "scripts"
    if signers is not None and not build.unsigned_on_purpose and \
            signers.get(SOURCES) != sources_digest(source):
        return f"not checked: {not_signed_sources(build)}"
    theirs = None if build.unsigned_on_purpose else other_debian(signers)
    if theirs is None:
        status, why = run_shown([scripts / "build"], source, progress=False)
        return None if status == 0 else \
            f"not checked: the tag v{build.version} does not build here: {why}"
    for folder in dict.fromkeys([checkout / "build" / "release", build.folder]):
        if rebuilt_already(source, folder, signers):
            build.folder = folder
            print(f"verify: lock {build.version} was signed on Debian {theirs}, and "
                  f"{shown(folder)} holds it as scripts/rebuild rebuilt it there, with the "
                  "signer's packages", file=sys.stderr)
            return None
    print(f"verify: lock {build.version} was signed on Debian {theirs}, and this machine "
          f"runs Debian {debian_release()}: rebuilding it in a fresh Debian {theirs} root "
          "with scripts/rebuild", file=sys.stderr)
    cannot = (f"not checked: this machine cannot build the signer's bytes (signed on Debian "
              f"{theirs}, this is Debian {debian_release()})")
    if not (scripts / "rebuild").is_file():
        return f"{cannot}, and the tag has no scripts/rebuild"
    archives = [option for url in build.archives for option in ("--archive", url)]
    status, why = run_shown([scripts / "rebuild", *archives], source, progress=True)
    if status == 0:
        return None
    # Its --archive URL, where it asks for one, is verify's too.
    given = "" if build.archives else \
        " (scripts/verify --archive URL FILE... passes --archive URL on to it)"
    return f"{cannot}, and scripts/rebuild could not rebuild it: {why}{given}"


def git_command(checkout: Path, *args: str) -> list[str]:
    """git, reading the clone even where another user owns it: whoever runs
    its scripts trusts it already."""
    return ["git", "-c", f"safe.directory={checkout.resolve()}", "-C", str(checkout), *args]


def git(checkout: Path, *args: str) -> str | None:
    """What git says of the clone, where it says it without fault."""
    done = running.run(git_command(checkout, *args))
    return done.stdout.strip() if done.returncode == 0 else None


@dataclass
class Tag:
    """The sources of one version, made from its tag in a tree of their own
    under build/verify/v<version>/ (or the checkout itself, where it is no
    clone and holds that version), and kept there, locked against another
    scripts/verify of the same version, until verify ends."""
    version: str
    source: Path | None = None
    commit: str | None = None  # that the tag names, where the sources are a clone's
    cannot: str | None = None  # why it cannot be checked
    build: Build | None = None  # what was built of it
    lock: object = field(default=None, repr=False)


def tag_tree(checkout: Path, version: str) -> Tag:
    """The version's sources, from its tag: the tree made by an earlier call
    where it is of the commit that the tag names now, else made anew."""
    tag = Tag(version)
    name = f"v{version}"
    commit = git(checkout, "rev-parse", "--verify", "--quiet", f"refs/tags/{name}^{{commit}}")
    if commit is None:
        if git(checkout, "rev-parse", "--git-dir") is None:
            # A source archive, or a copy: it can give its own version alone.
            if project_version(checkout) == version:
                tag.source = checkout
                return tag
            tag.cannot = (f"not checked: it is of lock {version}, and this tree is "
                          f"no clone of the project, and holds the sources of "
                          f"{project_version(checkout)}: verify it in a clone of the project's "
                          "repository")
            return tag
        tag.cannot = (f"not checked: it is of lock {version}, and this clone has no "
                      f"tag {name} to build that version from: fetch the project's tags (git "
                      "fetch --tags) and verify again")
        return tag
    tag.commit = commit
    folder = checkout / "build" / "verify" / name
    try:
        folder.mkdir(parents=True, exist_ok=True)
        tag.lock = open(folder.parent / f"{name}.lock", "a")
        try:
            fcntl.flock(tag.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"verify: waiting for another scripts/verify of lock {version} to end",
                  file=sys.stderr)
            fcntl.flock(tag.lock, fcntl.LOCK_EX)
        tag.source = folder / "source"
        made = folder / "commit"
        if not (tag.source.is_dir() and made.is_file() and made.read_text().strip() == commit):
            extract(checkout, commit, folder, name)
    except Refusal as refusal:
        tag.source = None
        tag.cannot = f"not checked: {refusal}"
    except OSError as error:
        where = error.filename or folder
        tag.source = None
        tag.cannot = (f"not checked: this clone cannot be written here ({shown(where)}: "
                      f"{error.strerror}), and verify builds the tag {name} in it: verify in a "
                      "clone of your own")
    return tag


def extract(checkout: Path, commit: str, folder: Path, name: str) -> None:
    """The tree of the commit, as git archive makes it, in the folder's
    source/, replacing what a call that was interrupted or of an earlier
    commit of the tag left there. Made beside it and moved in whole, so that
    a tree that is there is always whole; its commit is written last."""
    print(f"verify: making the sources of the tag {name} in {shown(folder)}", file=sys.stderr)
    for left in [folder / "commit", *folder.glob(".source-*"), folder / "source"]:
        if left.is_dir() and not left.is_symlink():
            shutil.rmtree(left)
        elif left.exists() or left.is_symlink():
            left.unlink()
    scratch = Path(tempfile.mkdtemp(prefix=".source-", dir=folder))
    tar = scratch / ".tar"
    with open(tar, "wb") as written:
        archived = running.run(git_command(checkout, "archive", "--format=tar", commit),
                               stdout=written)
    unpacked = running.run(["tar", "-x", "-f", tar, "-C", scratch]) \
        if archived.returncode == 0 else None
    tar.unlink(missing_ok=True)
    if unpacked is None or unpacked.returncode != 0:
        shutil.rmtree(scratch)
        raise Refusal(f"the tag {name} could not be unpacked from this clone: "
                      f"{shown((archived.stderr + (unpacked.stderr if unpacked else '')).strip())}")
    scratch.rename(folder / "source")
    (folder / "commit.new").write_text(f"{commit}\n")
    (folder / "commit.new").rename(folder / "commit")


def common_version(checks: list[Check], checkout: Path) -> str:
    """The version that a file which names none is taken to be of: that of
    the other files given, where they are all of one, else this checkout's."""
    named = {check.version for check in checks if check.version}
    return next(iter(named)) if len(named) == 1 else project_version(checkout)


def verify_downloads(checkout: Path, unsigned_on_purpose: bool, files: list[Path],
                     archives: list[str]) -> int:
    """A verdict on each file, each checked against its own version's tag,
    rebuilt where it must be with the archives given to scripts/rebuild;
    the exit status of scripts/verify."""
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


def build_tag(tag: Tag, checkout: Path, unsigned_on_purpose: bool,
              archives: list[str]) -> str | None:
    tag.build = Build(tag.source / "build" / "release", tag.version,
                      tag.source / "signatures" / tag.version / RECORD, unsigned_on_purpose,
                      tag.commit, archives)
    if tag.source != checkout:
        print(f"verify: building lock {tag.version} from its tag, in {shown(tag.source)}",
              file=sys.stderr)
    return build_release(tag.source, tag.build, checkout)
