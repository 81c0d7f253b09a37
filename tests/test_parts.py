"""The CTest tests of the suite, as ctest lists them: a module run as parts
(tests/CMakeLists.txt) has each of its cases in exactly one part, and no
part is empty, so that splitting a module loses no case and runs none
twice; and a case run from a linked worktree leaves the user's repository
as it was, whatever it commits and tags in its copies of the sources.

Covers: tests/CMakeLists.txt's parts, tests/conftest.py's --with-fixture and
--without-fixture, and tests/rebuilding.py's copies of the sources."""

import json
import os
import shutil
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import pytest

BINARY_DIR = Path(os.environ["BINARY_DIR"])
SOURCE_DIR = Path(os.environ["SOURCE_DIR"])
CTEST = Path(os.environ["CMAKE"]).with_name("ctest")


def ctest_tests() -> list[dict]:
    listed = subprocess.run([CTEST, "--test-dir", BINARY_DIR, "--show-only=json-v1"],
                            capture_output=True, text=True, check=True, timeout=300)
    return json.loads(listed.stdout)["tests"]


def collected(command: list[str], cwd: Path) -> set[str]:
    """The cases that a pytest command runs, as pytest names them."""
    pytest_at = command.index("pytest")
    arguments = [argument for argument in command[pytest_at + 1:] if argument != "-q"
                 and not argument.startswith(("--basetemp=", "--junitxml="))]
    # Quiet once: a case to a line.
    listing = subprocess.run([*command[pytest_at - 2:pytest_at + 1], *arguments,
                              "--collect-only", "-q"],
                             cwd=cwd, capture_output=True, text=True, timeout=300)
    assert listing.returncode == 0, listing.stdout + listing.stderr
    return {line for line in listing.stdout.splitlines() if "::" in line}


def parts_of_modules() -> dict[str, dict[str, list[str]]]:
    """Each module that runs as parts: its file, and each part's command."""
    modules = defaultdict(dict)
    for test in ctest_tests():
        command = test["command"]
        if "pytest" in command:
            modules[command[-1]][test["name"]] = command
    return {module: parts for module, parts in modules.items() if len(parts) > 1}


PARTS = parts_of_modules()


def test_some_module_runs_as_parts():
    assert PARTS, "no module of the suite runs as parts"


def whole(command: list[str]) -> list[str]:
    """A part's command without what chooses its cases: the whole module."""
    return [argument for argument in command
            if not argument.startswith(("--with-fixture=", "--without-fixture="))]


@pytest.mark.parametrize("module", PARTS, ids=[Path(module).stem for module in PARTS])
def test_each_case_of_a_module_is_in_exactly_one_part(module, tmp_path):
    every = collected(whole(next(iter(PARTS[module].values()))), tmp_path)
    parts = defaultdict(list)
    for name, command in PARTS[module].items():
        cases = collected(command, tmp_path)
        assert cases, f"{name} runs no case of {module}"
        for case in cases:
            parts[case].append(name)
    assert {case: names for case, names in parts.items() if len(names) > 1} == {}
    assert sorted(every - set(parts)) == []
    assert set(parts) == every


def refs(repository: Path) -> list[str]:
    """Every ref of the repository, and what each of its worktrees has
    checked out."""
    listed = subprocess.run(["git", "-C", repository, "for-each-ref",
                             "--format=%(refname) %(objectname)"], capture_output=True,
                            text=True, check=True).stdout
    worktrees = subprocess.run(["git", "-C", repository, "worktree", "list", "--porcelain"],
                               capture_output=True, text=True, check=True).stdout
    return [*listed.splitlines(), *worktrees.splitlines()]


def test_a_case_run_from_a_linked_worktree_leaves_the_users_repository_as_it_was(tmp_path):
    repository = tmp_path / "repository"
    subprocess.run(["git", "clone", "--quiet", "--no-local", SOURCE_DIR, repository], check=True)
    # Released already, as the project's repository is after its first
    # release (as the one that the suite runs from may be, whose tag the
    # clone then has): the case tags a commit of its own by the same name.
    subprocess.run(["git", "-C", repository, "tag", "--force",
                    f"v{os.environ['LOCK_VERSION']}"], check=True, stdout=subprocess.DEVNULL)
    worktree = tmp_path / "worktree"
    subprocess.run(["git", "-C", repository, "worktree", "add", "--quiet", "-b", "work",
                    worktree], check=True)
    # The sources as they are here, changed since their commit, as a
    # developer's worktree is.
    shutil.copytree(SOURCE_DIR, worktree, symlinks=True, dirs_exist_ok=True,
                    ignore=lambda folder, names: {".git", "build"} & set(names)
                    if Path(folder) == SOURCE_DIR else set())
    before = refs(repository)
    # A case whose copy of the sources is committed and tagged.
    case = f"{worktree}/tests/test_scripts.py::" \
        "test_a_script_refuses_what_it_does_not_take_with_its_own_usage[build --bogus]"
    ran = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q",
                          f"--basetemp={tmp_path / 'cases'}", case], cwd=tmp_path,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         env={**os.environ, "SOURCE_DIR": str(worktree)})
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert refs(repository) == before
