"""Copies of the sources, configured and built again by the tests that check
what another copy, another folder or another machine builds.

Used by tests/signing.py and by the modules that build a copy:
test_reproducible.py, test_package.py, test_installer.py, test_rebuild.py,
test_verify.py and others."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ["SOURCE_DIR"])
CMAKE = os.environ["CMAKE"]
# Fixed in installer/lock.wxs for good: how every version of the installer
# finds the one that it replaces.
UPGRADE_CODE = "{6C0B6F44-3C1E-4E6B-9B51-7A2E4D1F8C33}"


def as_nobody(folder: Path) -> list[str]:
    """Another user than the one who made the clone, with no home of their
    own, working in the folder given: one that they can reach, as the
    suite's own folders, under a checkout that may be in root's home, are
    not."""
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-C",
            str(folder), "HOME=/nonexistent"]


@pytest.fixture
def users_folder():
    """A folder that another user can reach, as the test's own are not, for
    a checkout of that user's; removed afterwards."""
    folder = Path(tempfile.mkdtemp(prefix="lock-users-", dir="/var/tmp"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


def copy_sources(destination: Path, history: bool = False) -> Path:
    """A clean copy of the sources as they are, without a build folder or
    signatures, and with their git history only where asked."""
    left_out = {"build", "signatures", ".git"}

    def ignore(folder, names):
        return left_out & set(names) if Path(folder) == SOURCE_DIR else set()
    shutil.copytree(SOURCE_DIR, destination, symlinks=True, ignore=ignore)
    if history:
        with_history_of_the_sources(destination)
    return destination


def with_history_of_the_sources(copy: Path) -> None:
    """The copy given the history of the sources' HEAD from a clone of their
    repository, never a copy of its .git, which in a linked worktree points
    back to the user's own repository, where a test's commits and tags would
    land; with no remote, so that nothing is pushed back there either."""
    clone = Path(tempfile.mkdtemp(prefix=".clone-", dir=copy.parent))
    # No tags: a test tags its own commits, as the release manager does, and a
    # clone of a released repository already has the release's.
    subprocess.run(["git", "clone", "--quiet", "--no-local", "--no-checkout", "--no-tags",
                    SOURCE_DIR, clone], check=True)
    (clone / ".git").rename(copy / ".git")
    shutil.rmtree(clone)
    for command in (["remote", "remove", "origin"], ["reset", "--quiet"]):
        subprocess.run(["git", "-C", copy, *command], check=True)


def build(source: Path, build_dir: Path, targets: list[str], env=None) -> Path:
    """Configures a build folder of the sources with the toolchain file and the
    suite's build type, without the tests, and builds the targets."""
    for step in (["-S", source, "-B", build_dir, "--toolchain", os.environ["TOOLCHAIN_FILE"],
                  f"-DCMAKE_BUILD_TYPE={os.environ['BUILD_TYPE']}", "-DBUILD_TESTING=OFF"],
                 ["--build", build_dir, "--target", *targets]):
        run = subprocess.run([CMAKE, *map(str, step)], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            pytest.fail(f"cmake {' '.join(map(str, step))} failed:\n{run.stdout}{run.stderr}")
    return build_dir
