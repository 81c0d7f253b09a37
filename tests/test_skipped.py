"""The list of skipped cases that scripts/test prints at the end: modules run
as CTest runs each (pytest, with a JUnit report of its own), then
skipped.py over their reports, as scripts/test runs it.

Covers: tests/skipped.py, and tests/CMakeLists.txt's JUnit reports."""

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Modules of every kind of outcome, and the lines that the list must hold.
MODULES = {
    "cases": '''
import pytest

@pytest.mark.parametrize("tool", ["old", "new"])
def test_tool(tool):
    if tool == "old":
        pytest.skip("the old tool is not in this machine's archive:\\n  E: not found")

def test_passes():
    pass

def test_fails():
    assert False
''',
    "whole": '''
import pytest

pytest.skip("needs root", allow_module_level=True)

def test_anything():
    pass
''',
    "passing": '''
def test_passes():
    pass
''',
}
LISTED = [
    "skipped: cases::test_tool[old]: the old tool is not in this machine's archive: E: not found",
    "skipped: whole::(all cases): needs root",
]


def listed(reports: Path) -> list[str]:
    done = subprocess.run([sys.executable, HERE / "skipped.py", reports],
                          capture_output=True, text=True, check=True)
    return done.stdout.splitlines()


def run_modules(folder: Path, modules: dict[str, str]) -> Path:
    reports = folder / "reports"
    for name, text in modules.items():
        module = folder / f"{name}.py"
        module.write_text(text)
        subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q",
                        f"--basetemp={folder / 'pytest' / name}",
                        f"--junitxml={reports / name}.xml", module],
                       cwd=folder, capture_output=True)
    return reports


def test_every_skipped_case_is_listed_with_its_reason_and_nothing_else(tmp_path):
    assert listed(run_modules(tmp_path, MODULES)) == LISTED


def test_a_run_without_skips_says_so_and_one_without_reports_says_that(tmp_path):
    assert listed(run_modules(tmp_path, {"passing": MODULES["passing"]})) == ["skipped: none"]
    assert listed(tmp_path / "none") == \
        [f"skipped: unknown, no module ran ({tmp_path / 'none'} holds no reports)"]
