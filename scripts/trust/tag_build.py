"""The tag's tree built as the signer built it: with the tag's own
scripts/build where this machine is of the signer's Debian release, else
rebuilt in a fresh root of that release by the tag's own scripts/rebuild,
or taken as an earlier rebuild left it."""

import subprocess
import sys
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
from trust.signers_machine import pinned_packages
from trust.tag_tree import Tag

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

    def built(self, name: str) -> Path:
        return self.folder / name

    def only(self, pattern: str, unsigned: bool = False) -> Path:
        folder = self.folder / UNSIGNED if unsigned else self.folder
        found = next(folder.glob(pattern), None)
        if found is None:
            raise Refusal(f"not checked: the build here left no {pattern} in {folder}")
        return found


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
    """Runs one of the scripts, what it says shown on standard error, its
    progress there too where asked; its exit status."""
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
        if build.archives:
            print(f"verify: lock {build.version} was signed on this machine's Debian release, "
                  "and is built here: --archive, which is for a rebuild in a fresh root, is "
                  "not used", file=sys.stderr)
        status = run_shown([scripts / "build"], source, progress=False)
        return None if status == 0 else \
            f"not checked: the tag v{build.version} does not build here: " \
            f"{failed('scripts/build', status)}"
    for folder in dict.fromkeys([checkout / "build" / "release", build.folder]):
        if rebuilt_already(source, folder, signers):
            build.folder = folder
            print(f"verify: lock {build.version} was signed on Debian {theirs}, and "
                  f"{shown(folder)} holds it as scripts/rebuild rebuilt it there, with the "
                  "signer's packages", file=sys.stderr)
            return None
    given = ("with the archives given besides Debian's mirrors (--archive "
             f"{' --archive '.join(shown(url) for url in build.archives)})" if build.archives
             else "from Debian's mirrors alone (no --archive given)")
    print(f"verify: lock {build.version} was signed on Debian {theirs}, and this machine "
          f"runs Debian {debian_release()}: rebuilding it in a fresh Debian {theirs} root "
          f"with scripts/rebuild, {given}", file=sys.stderr)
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
        print(f"verify: building lock {tag.version} from its tag, in {shown(tag.source)}",
              file=sys.stderr)
    return build_release(tag.source, tag.build, checkout)
