"""The version (scripts/builder/version.py): three numbers that Windows
Installer compares whole, or refused in a line that names it; as a
checkout's CMakeLists.txt sets it, and as CMake passes it to the builder.

Covers: scripts/builder/version.py, scripts/builder/__main__.py's version
command."""

import subprocess
from pathlib import Path

import pytest

from builder.refusal import Refusal
from builder.version import project_version

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"

# Each version that project() may set, and whether the builder takes it.
VERSIONS = {
    "1.0.0": True,
    "0.9.0": True,
    "255.255.65535": True,
    # Windows Installer compares the first three fields alone.
    "1.0.1.1": False,
    "1.0": False,
    "1": False,
    # Beyond what each field holds: 255, 255, 65535.
    "256.0.0": False,
    "1.256.0": False,
    "1.0.65536": False,
}


def set_in_lists(folder: Path, version: str) -> None:
    (folder / "CMakeLists.txt").write_text(
        f"cmake_minimum_required(VERSION 3.25)\n\nproject(lock\n  VERSION {version}\n"
        f"  LANGUAGES CXX RC)\n")


@pytest.mark.parametrize("version", VERSIONS)
def test_a_version_is_three_numbers_that_windows_installer_compares(tmp_path, version):
    set_in_lists(tmp_path, version)
    if VERSIONS[version]:
        assert project_version(tmp_path) == version
        return
    with pytest.raises(Refusal) as refused:
        project_version(tmp_path)
    [line] = str(refused.value).splitlines()
    assert f"sets the version {version}, which is not three numbers" in line


# The command that takes the version: the builder's, to which CMake passes
# it before anything is built, run as CMake runs it, and what it says on
# standard output of a version that it takes.
COMMANDS = {
    "builder version VERSION": (lambda folder, version: ["builder", "version", version], ""),
}


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("command", COMMANDS)
def test_a_version_windows_installer_would_not_tell_apart_is_refused_by_each_command(
        tmp_path, command, version):
    arguments, said = COMMANDS[command]
    set_in_lists(tmp_path, version)
    done = subprocess.run(["/usr/bin/python3", "-E", "-s", "-B", "-m",
                           *arguments(tmp_path, version)],
                          cwd=SCRIPTS, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if VERSIONS[version]:
        assert (done.returncode, done.stdout, done.stderr) == (0, said.format(version=version),
                                                               "")
        return
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    [line] = done.stderr.splitlines()
    assert line.endswith(f"sets the version {version}, which is not three numbers (at most "
                         f"255.255.65535): Windows Installer compares those alone")
