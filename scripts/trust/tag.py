"""A version's tag, and what it builds: its sources in a tree of their own,
built as the signer built them, with the tag's own scripts/build where this
machine is of the signer's Debian release, else rebuilt in a fresh root of
that release by the tag's own scripts/rebuild."""

import fcntl
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from builder import running
from builder.buildinfo import DEBIAN, RECORD, SOURCES, read_record
from builder.machine import debian_release
from builder.record import other_debian
from builder.refusal import Refusal
from builder.release_files import IMAGES, SUMS_NAME
from builder.shown import shown
from builder.sources_digest import sources_digest
from builder.version import project_version
from trust.signers_machine import pinned_packages

# Where the build leaves its files as made, before any signature.
UNSIGNED = "unsigned"


@dataclass
class Build:
    """What was built of a version's tag to compare downloads with."""
    folder: Path
    version: str
    signers_path: Path
    unsigned_on_purpose: bool
    commit: str | None = None  # the commit that the tag names, where it is a clone's
    archives: list[str] = field(default_factory=list)  # scripts/rebuild's --archive URLs

    def only(self, pattern: str, unsigned: bool = False) -> Path:
        folder = self.folder / UNSIGNED if unsigned else self.folder
        found = next(folder.glob(pattern), None)
        if found is None:
            raise Refusal(f"not checked: the build here left no {pattern} in {folder}")
        return found


def progress(text: str) -> None:
    print(f"verify: {text}", file=sys.stderr)


def git_command(checkout: Path, *args: str) -> list[str]:
    """git, reading the clone even where another user owns it: whoever runs
    its scripts trusts it already."""
    return ["git", "-c", f"safe.directory={checkout.resolve()}", "-C", str(checkout), *args]


def git_said(checkout: Path, *args: str) -> str | None:
    """What git says of the clone, where it says it without fault."""
    done = running.run(git_command(checkout, *args))
    return done.stdout.strip() if done.returncode == 0 else None


@dataclass
class Tag:
    """The sources of one version, made from its tag under
    build/verify/v<version>/ (or the checkout itself, where it is no clone
    and holds that version), locked against another scripts/verify of the
    same version until verify ends."""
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
    commit = git_said(checkout, "rev-parse", "--verify", "--quiet", f"refs/tags/{name}^{{commit}}")
    if commit is None:
        if git_said(checkout, "rev-parse", "--git-dir") is not None:
            tag.cannot = (f"not checked: it is of lock {version}, and this clone has no "
                          f"tag {name} to build that version from: fetch the project's tags "
                          "(git fetch --tags) and verify again")
        elif project_version(checkout) == version:
            # A source archive, or a copy: it can give its own version alone.
            tag.source = checkout
        else:
            tag.cannot = (f"not checked: it is of lock {version}, and this tree is "
                          f"no clone of the project, and holds the sources of "
                          f"{project_version(checkout)}: verify it in a clone of the project's "
                          "repository")
        return tag
    tag.commit = commit
    folder = checkout / "build" / "verify" / name
    try:
        folder.mkdir(parents=True, exist_ok=True)
        tag.lock = open(folder.parent / f"{name}.lock", "a")
        try:
            fcntl.flock(tag.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            progress(f"waiting for another scripts/verify of lock {version} to end")
            fcntl.flock(tag.lock, fcntl.LOCK_EX)
        source, made = folder / "source", folder / "commit"
        if not (source.is_dir() and made.is_file() and made.read_text().strip() == commit):
            extract(checkout, commit, folder, name)
        tag.source = source
    except Refusal as refusal:
        tag.cannot = f"not checked: {refusal}"
    except OSError as error:
        where = error.filename or folder
        tag.cannot = (f"not checked: this clone cannot be written here ({shown(where)}: "
                      f"{error.strerror}), and verify builds the tag {name} in it: verify in a "
                      "clone of your own")
    return tag


def extract(checkout: Path, commit: str, folder: Path, name: str) -> None:
    """The tree of the commit, as git archive makes it, in the folder's
    source/, replacing what an interrupted call or an earlier commit of the
    tag left there. Made beside it and moved in whole, its commit written
    last, so that a tree that is there is always whole."""
    progress(f"making the sources of the tag {name} in {shown(folder)}")
    for left in [folder / "commit", *folder.glob(".source-*"), folder / "source"]:
        if left.is_dir() and not left.is_symlink():
            shutil.rmtree(left)
        else:
            left.unlink(missing_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix=".source-", dir=folder))
    tar = scratch / ".tar"
    archived = running.run(git_command(checkout, "archive", "--format=tar",
                                       f"--output={tar.absolute()}", commit))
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


def not_signed_sources(build: Build) -> str:
    """What is said where the tag's sources are not those that were signed:
    the tag was moved since, and no one verifying it can put that right."""
    where = f"the tag v{build.version} no longer holds the signed sources: it names commit " \
        f"{build.commit}, whose sources are not" if build.commit else \
        f"this tree no longer holds the signed sources of lock {build.version}: its sources are not"
    return (f"{where} those recorded when lock {build.version} was signed "
            f"({shown(build.signers_path)}), so the release cannot be checked against them")


# scripts/rebuild's status where the mirror no longer has a recorded version.
REBUILD_NEEDS_ARCHIVE = 3


def run_shown(command: list, source: Path, progress: bool) -> int:
    """Runs one of the scripts, what it says on standard error, its progress
    there too where asked; its exit status."""
    return running.run(command, cwd=source,
                       stdout=sys.stderr.fileno() if progress else subprocess.DEVNULL,
                       stderr=None).returncode


def failed(script: str, status: int) -> str:
    return f"{script} failed (exit status {status}; what it said is above)"


def rebuilt_already(source: Path, folder: Path, signers: dict[str, str]) -> bool:
    """Whether the build folder holds what scripts/rebuild left of these
    sources: a build on the signer's Debian release with the signer's
    versions of the packages that make the images and the MSI (the others
    come at the mirror's)."""
    ours = read_record(folder / RECORD)
    return (ours is not None and ours.get(DEBIAN) == signers.get(DEBIAN)
            and ours.get(SOURCES) == sources_digest(source)
            and pinned_packages(ours) == pinned_packages(signers)
            and all((folder / name).is_file() for name in (*IMAGES, SUMS_NAME)))


def build_as_signed(source: Path, build: Build, checkout: Path) -> str | None:
    """Builds the release of the sources as the signer did, with their own
    scripts; None when done, else why it could not be built. What
    scripts/rebuild left of these sources in the clone's own build folder is
    taken as it stands."""
    signers = read_record(build.signers_path)
    scripts = source / "scripts"
    if signers is not None and not build.unsigned_on_purpose and \
            signers.get(SOURCES) != sources_digest(source):
        return f"not checked: {not_signed_sources(build)}"
    theirs = None if build.unsigned_on_purpose else other_debian(signers)
    if theirs is None:
        if build.archives:
            progress(f"lock {build.version} was signed on this machine's Debian release, and is "
                     "built here: --archive, which is for a rebuild in a fresh root, is not used")
        status = run_shown([scripts / "build"], source, progress=False)
        return None if status == 0 else \
            f"not checked: the tag v{build.version} does not build here: " \
            f"{failed('scripts/build', status)}"
    for folder in dict.fromkeys([checkout / "build" / "release", build.folder]):
        if rebuilt_already(source, folder, signers):
            build.folder = folder
            progress(f"lock {build.version} was signed on Debian {theirs}, and {shown(folder)} "
                     "holds it as scripts/rebuild rebuilt it there, with the signer's packages")
            return None
    given = ("with the archives given besides Debian's mirrors (--archive "
             f"{' --archive '.join(shown(url) for url in build.archives)})" if build.archives
             else "from Debian's mirrors alone (no --archive given)")
    progress(f"lock {build.version} was signed on Debian {theirs}, and this machine runs "
             f"Debian {debian_release()}: rebuilding it in a fresh Debian {theirs} root with "
             f"scripts/rebuild, {given}")
    cannot = (f"not checked: this machine cannot build the signer's bytes (signed on Debian "
              f"{theirs}, this is Debian {debian_release()})")
    if not (scripts / "rebuild").is_file():
        return f"{cannot}, and the tag has no scripts/rebuild"
    archives = [option for url in build.archives for option in ("--archive", url)]
    status = run_shown([scripts / "rebuild", *archives], source, progress=True)
    if status == 0:
        return None
    if status == REBUILD_NEEDS_ARCHIVE:
        # Its --archive URL is verify's too.
        return (f"{cannot}, and scripts/rebuild could not rebuild it: the mirror no longer "
                "has versions that the signer recorded, and "
                + ("the archives given do not have them either" if build.archives else
                   "an archive that keeps them is needed (scripts/verify --archive URL FILE... "
                   "passes --archive URL on to it)"))
    return (f"{cannot}, and scripts/rebuild could not rebuild it: "
            f"{failed('scripts/rebuild', status)}")


def build_tag(tag: Tag, checkout: Path, unsigned_on_purpose: bool,
              archives: list[str]) -> str | None:
    tag.build = Build(tag.source / "build" / "release", tag.version,
                      tag.source / "signatures" / tag.version / RECORD, unsigned_on_purpose,
                      tag.commit, archives)
    if tag.source != checkout:
        progress(f"building lock {tag.version} from its tag, in {shown(tag.source)}")
    return build_as_signed(tag.source, tag.build, checkout)
