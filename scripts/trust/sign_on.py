"""tests/sign-on: a release made as a release manager on another Debian
machine would make it, for the tests and CI, which rebuild and verify it
here. In a fresh root of SUITE, a clone of what is committed here is signed
by scripts/sign with a throwaway authority (tests/authority.py), without a
timestamp, and the signatures are committed and tagged. Leaves in OUTPUT the
project's repository as the release manager pushed it (lock.git, a bare
one, with the tag) and the files that a user downloads (downloads/).

A package moved on is signed with a version that no mirror has: the root's
own .deb of it, its version suffixed and nothing else changed, is installed
before signing, and left in OUTPUT/debs/, as a snapshot of the archive
would keep it."""

import shutil
from pathlib import Path

from builder.package_table import packages_for
from builder.refusal import Refusal
from builder.release_files import release_names
from builder.version import project_version
from trust.debian_root import CHECKOUT, Root, check_suite, debian_named, fresh_root, must, say, \
    sources_of
from trust.tools import ROOT

NAME = "sign-on"
MOVED_ON = "+signer1"
# Signed in the root: a version released already is signed anew, in this
# throwaway clone alone, its committed signatures set aside and its tag moved.
SIGNING = """
  set -e
  cd "$1"
  version=$2
  shift 2
  [ $# -eq 0 ] || dpkg -i "$@" > /dev/null
  /usr/bin/python3 tests/authority.py /root/authority
  git rm -r --quiet --ignore-unmatch "signatures/$version"
  scripts/sign --no-timestamp /root/authority/signer.p12 /root/authority/password
  git add "signatures/$version"
  git -c user.name="lock release" -c user.email=release@lock.invalid \\
    commit --quiet -m "Signatures of $version"
  git tag --force "v$version" > /dev/null"""


def moved_on(root: Root, package: str) -> str:
    """The root's .deb of the package, its version moved on, put in the
    root; its path there."""
    version = must("dpkg-query", f"--admindir={root.path}/var/lib/dpkg", "-W",
                    "-f", "${Version}", package)
    deb = next((kept for kept in sorted(root.debs.glob(f"{package}_*.deb"))
                if must("dpkg-deb", "-f", kept, "Version").strip() == version), None)
    if deb is None:
        raise Refusal(f"no .deb of {package} {version} was kept")
    tree = root.work / "tree"
    must("dpkg-deb", "-R", deb, tree)
    control = tree / "DEBIAN" / "control"
    control.write_text("".join(f"{line.rstrip()}{MOVED_ON}\n" if line.startswith("Version: ")
                               else line for line in control.read_text().splitlines(True)))
    architecture = must("dpkg-deb", "-f", deb, "Architecture").strip()
    moved = f"/root/{package}_{version.split(':', 1)[-1]}{MOVED_ON}_{architecture}.deb"
    must("dpkg-deb", "--build", tree, f"{root.path}{moved}")
    shutil.rmtree(tree)
    return moved


def sign_on(suite: str, output: Path, moving_on: list[str], log: Path | None = None) -> None:
    """What runs in the root writes to the log, where there is one."""
    check_suite(suite)
    output = output.absolute()
    with fresh_root(NAME, suite, sources_of(suite)[1]) as root:
        root.make("--quiet", f"--include={','.join(packages_for('build', 'signing'))}", log=log)
        checkout = root.checkout
        must("git", "clone", "--quiet", "--no-local", ROOT, checkout)
        moved = [moved_on(root, package) for package in moving_on]
        version = project_version(checkout)
        if root.run(SIGNING, CHECKOUT, version, *moved, log=log) != 0:
            raise Refusal()
        (output / "downloads").mkdir(parents=True, exist_ok=True)
        if moved:
            (output / "debs").mkdir(exist_ok=True)
            for deb in moved:
                shutil.copy(f"{root.path}{deb}", output / "debs")
        must("git", "clone", "--quiet", "--bare", checkout, output / "lock.git")
        for name in release_names(version):
            shutil.copy(checkout / "build" / "release" / name, output / "downloads")
    say(NAME, f"a release signed on {debian_named(suite)} in {output}")
