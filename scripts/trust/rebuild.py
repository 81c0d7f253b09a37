"""scripts/rebuild: the signed release of this checkout rebuilt as its signer
built it, in a fresh root of the signer's Debian release with the signer's
recorded packages, its release files left in build/release/. scripts/attest
--rebuild calls it too; scripts/verify runs a tag's own scripts/rebuild, and
reads its exit status alone."""

import json
import os
import re
import shutil
import sys
import time
import urllib.request
from pathlib import Path

from builder.attestation_check import notes_of
from builder.buildinfo import RECORD
from builder.command_line import BadArguments
from builder.package_table import packages_for
from builder.refusal import Refusal
from builder.release_files import ATTESTATIONS_NAME, release_names
from builder.version import project_version
from trust.debian_root import CHECKOUT, SUITES, debian_named, fresh_root, say, sources_of
from trust.front import BUILD, ROOT, print_notes
from trust.signers_machine import signers_machine

NAME = "rebuild"
# The step times of the checkout's last rebuild, for scripts/bench rebuild,
# which runs a tag's scripts/rebuild under scripts/verify.
STEPS = Path("build") / "rebuild-steps.json"
# apt's words, which mmdebstrap logs, for a version that no source has.
VERSION_GONE = re.compile(r"^E: Version '(.*)' for '(.*)' was not found$", re.MULTILINE)


class VersionsGone(Refusal):
    """Its own status, so that scripts/verify can say that --archive is what
    it needs."""
    status = 3


def archive_sources(archive: str, debian: str) -> list[str]:
    """The apt sources of the suites of the Debian release that the archive
    holds."""
    options, source = "check-valid-until=no", archive
    # A folder here: apt copies its .debs in (copy:), as it does a mirror's,
    # where from file: it would hand dpkg in the root paths outside it.
    if archive.startswith("file:"):
        options, source = f"{options} trusted=yes", f"copy:{archive.removeprefix('file:')}"
    held = []
    for suite in (debian, f"{debian}-updates", f"{debian}-security"):
        try:
            urllib.request.urlopen(f"{archive.rstrip('/')}/dists/{suite}/Release", timeout=30)
        except (OSError, ValueError):
            continue
        held.append(f"deb [{options}] {source} {suite} main")
    if not held:
        raise Refusal(f"{archive} holds no suite of {debian_named(debian)} "
                      f"(no dists/{debian}/Release)")
    return held


def indented(lines: list[str]) -> str:
    return "\n".join(f"  {line}" for line in lines)


def rebuild(archives: list[str]) -> list[Path]:
    """Rebuilds this checkout's signed release, saying each step and how
    long it took; the release files, in build/release."""
    # Named from the checkout, as the signer's files are in what it says.
    os.chdir(ROOT)
    version = project_version(ROOT)
    signatures = Path("signatures") / version
    if not list(signatures.glob("*.sig")):
        raise Refusal(f"nothing to rebuild: {signatures}/ holds no signatures of {version}, and "
                      "scripts/build builds its unsigned release files on this machine")
    if os.geteuid() != 0:
        raise Refusal("run it as root: a fresh root takes the mounts and namespaces that root "
                      "alone makes")
    debian, pinned = signers_machine(signatures)
    if debian not in SUITES:
        raise Refusal(f"{signatures} was signed on Debian {debian}, of which no root is made "
                      f"here ({' or '.join(SUITES)})")
    named = debian_named(debian)
    mirror, sources = sources_of(debian)
    # Backports too, where a signer took a package from there: apt takes
    # nothing from them unless asked for that version.
    sources.append(f"deb {mirror} {debian}-backports main")
    for archive in archives:
        sources += archive_sources(archive, debian)
    mirrors = " and ".join([mirror, *archives])
    # The packages that the build needs: those of the record that make its
    # bytes at their recorded versions, the others at the mirror's.
    needed = packages_for("build", "signing", *(
        ["attestation-check"] if list(signatures.glob("attestations/*.asc")) else []))
    include = [*pinned, *(package for package in needed
                          if not any(pin.startswith(f"{package}=") for pin in pinned))]
    steps = {}
    with fresh_root(NAME, debian, sources) as root:
        say(NAME, f"making a root of {named} with the {len(pinned)} packages that made the "
                  f"bytes of {version} at their recorded versions")
        log = root.work / "log"
        try:
            steps["root"], steps["packages"] = root.make(f"--include={','.join(include)}",
                                                         log=log)
        except Refusal:
            said = log.read_text(errors="replace")
            missing = ", ".join(f"{package} {gone}" for gone, package in VERSION_GONE.findall(said))
            if missing:
                raise VersionsGone(
                    f"recorded versions that {mirrors} {'do' if archives else 'does'} not have: "
                    f"{missing}. Give --archive URL of an archive that keeps old versions, such "
                    f"as a snapshot of the Debian archive from when {version} was signed "
                    "(https://snapshot.debian.org/archive/debian/YYYYMMDDT000000Z/)") from None
            raise Refusal(f"making the root of {named} failed; mmdebstrap said:\n" + indented(
                [line for line in said.splitlines() if not line.startswith("I: ")][-8:])) \
                from None
        say(NAME, f"the root of {named} made in {steps['root']:.1f} s")
        say(NAME, f"its packages installed in {steps['packages']:.1f} s")
        started = time.time()
        checkout = root.checkout
        # This checkout as it stands, without its build folder.
        shutil.copytree(ROOT, checkout, symlinks=True,
                        ignore=lambda folder, names: ["build"] if Path(folder) == ROOT else [])
        if root.run('cd "$1" && scripts/build', CHECKOUT, log=log) != 0:
            raise Refusal(f"scripts/build failed in the root of {named}:\n" + indented(
                log.read_text(errors="replace").splitlines()[-8:]))
        steps["build"] = time.time() - started
        say(NAME, f"built in {steps['build']:.1f} s")
        files = take_release(checkout / "build" / "release", version)
    steps["root removed"] = root.removed_in
    (ROOT / STEPS).write_text(json.dumps(steps))
    return files


def take_release(built: Path, version: str) -> list[Path]:
    """The release files, the record and the unsigned files that the build
    in the root left, copied to build/release; the release files' paths."""
    unsigned = BUILD / "unsigned"
    shutil.rmtree(unsigned, ignore_errors=True)
    unsigned.mkdir(parents=True)
    names = release_names(version)
    for name in (*names, RECORD):
        shutil.copyfile(built / name, BUILD / name)
    for file in (built / "unsigned").iterdir():
        shutil.copyfile(file, unsigned / file.name)
    attestations = BUILD / ATTESTATIONS_NAME
    for file in (attestations, notes_of(attestations)):
        file.unlink(missing_ok=True)
        if (built / file.name).is_file():
            shutil.copyfile(built / file.name, file)
    return [BUILD / name for name in names] + ([attestations] if attestations.is_file() else [])


def rebuild_script(args) -> int:
    """Its options parsed in its own words."""
    given = args.given[1:] if args.given[:1] == ["--"] else args.given
    archives = []
    while given:
        option = given.pop(0)
        if option == "--archive":
            if not given:
                raise BadArguments("--archive needs its URL")
            archives.append(given.pop(0))
        elif option.startswith("--archive="):
            archives.append(option.removeprefix("--archive="))
        else:
            raise BadArguments(f"unrecognized {'option' if option.startswith('-') else 'argument'}"
                               f": {option}")
    for file in rebuild(archives):
        print(file)
    print_notes(BUILD / ATTESTATIONS_NAME)
    sys.stdout.flush()
    return 0
