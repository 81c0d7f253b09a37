"""The version that CMakeLists.txt sets, as the builder reads it: three
numbers that Windows Installer compares whole, or refused in a line that
names it.

Covers: scripts/builder/version.py."""

import pytest

from builder.refusal import Refusal
from builder.version import project_version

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


@pytest.mark.parametrize("version", VERSIONS)
def test_a_version_is_three_numbers_that_windows_installer_compares(tmp_path, version):
    lists = tmp_path / "CMakeLists.txt"
    lists.write_text(f"cmake_minimum_required(VERSION 3.25)\n\nproject(lock\n  VERSION {version}\n"
                     f"  LANGUAGES CXX RC)\n")
    if VERSIONS[version]:
        assert project_version(tmp_path) == version
        return
    with pytest.raises(Refusal) as refused:
        project_version(tmp_path)
    [line] = str(refused.value).splitlines()
    assert f"sets the version {version}, which is not three numbers" in line
