"""The CTest tests of the suite, as ctest lists them: a module run as parts
(tests/CMakeLists.txt) has each of its cases in exactly one part, and no
part is empty, so that splitting a module loses no case and runs none
twice."""

import json
import os
import subprocess
from collections import defaultdict
from pathlib import Path

import pytest

BINARY_DIR = Path(os.environ["BINARY_DIR"])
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
