"""The lists of Debian packages that the scripts install (scripts/front.sh),
read as bash reads them: held to the record's table of the packages whose
versions it keeps, so that a package that makes the images or the MSI is
both installed and recorded, and to the suite's list, which scripts/test
installs before any test runs. A fresh Debian root has no Python until those
lists install it, so the lists are bash's, and this holds them together.

Covers: scripts/front.sh's lists, scripts/builder/package_table.py and
machine.py, scripts/trust/signers_machine.py and tests/CMakeLists.txt's list."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from builder import machine
from builder.package_table import PACKAGES, names
from trust.signers_machine import REBUILD_PINS

SOURCES = Path(__file__).resolve().parents[2]
LISTS = "scripts/front.sh"


def bash(script: str) -> list[str]:
    return subprocess.run(["bash", "-c", f"source {LISTS}; {script}"], cwd=SOURCES, check=True,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout.split()


def package_list(name: str) -> list[str]:
    return bash(f'printf "%s\\n" "${{{name}[@]}}"')


# Every list, by its name.
NAMED = {name: package_list(name) for name in bash("compgen -A arrayvar") if name.endswith("_PACKAGES")}
BUILD = NAMED["BUILD_PACKAGES"]
RECORDED = {name: made for entry, made in PACKAGES.items() for name in names(entry)}

# What the build installs by name and the record leaves out, since it makes no
# released byte.
NOT_RECORDED = {
    "make": "runs the commands that CMake writes; what they make is the compilers'",
    "git": "gives the date of the commit being built, which the record keeps itself",
    "python3-debian": "writes the record",
    "python3-pefile": "reads the images' version resources, which the compilers made",
    "python3-psutil": "ends what the tools that the build runs leave running",
}
# What makes the images or the MSI and the build installs through the
# dependencies of a package that it installs by name: that package.
PULLED_IN = {
    "gcc-mingw-w64-i686-win32-runtime": "gcc-mingw-w64-i686-win32",
    "mingw-w64-i686-dev": "gcc-mingw-w64-i686-win32",
    "mingw-w64-common": "gcc-mingw-w64-i686-win32",  # through mingw-w64-i686-dev
    "libfaketime": "faketime",
    "libgcab-1.0-0": "msitools",
    ("libmsi0", "libmsi-1.0-0"): "msitools",
}
# The lists that no script of the suite needs, so that the suite's list need
# not hold them.
NOT_IN_THE_SUITE = {
    "TEST_PACKAGES": "is the suite's list",
}
# The scripts that install packages, each by the names of lists alone.
INSTALLERS = ["scripts/attest", "scripts/bench", "scripts/build", "scripts/fresh-machine",
              "scripts/icon", "scripts/manifests", "scripts/rebuild", "scripts/sign",
              "scripts/test", "scripts/verify", "tests/sign-on"]


@pytest.mark.parametrize("package", BUILD)
def test_what_the_build_installs_is_recorded_or_makes_no_byte(package):
    assert (package in RECORDED) != (package in NOT_RECORDED), (
        f"{package}, which BUILD_PACKAGES installs, is " +
        ("both in the record's table and said to make no byte" if package in RECORDED else
         "not in the record's table (scripts/builder/package_table.py), whose versions it keeps"))


@pytest.mark.parametrize("package", NOT_RECORDED)
def test_what_makes_no_byte_is_installed_by_the_build(package):
    assert package in BUILD, f"{package} is said to be installed by the build, and is not"


@pytest.mark.parametrize("entry", [entry for entry, made in PACKAGES.items() if made in REBUILD_PINS],
                         ids=str)
def test_what_makes_the_bytes_is_installed_by_the_build(entry):
    by_name = [name for name in names(entry) if name in BUILD]
    if entry in PULLED_IN:
        assert not by_name, f"{entry} is installed by name, not through {PULLED_IN[entry]}"
        assert PULLED_IN[entry] in BUILD, (
            f"{entry}, which makes {PACKAGES[entry]}, comes with {PULLED_IN[entry]}, "
            "which BUILD_PACKAGES does not install")
    else:
        assert by_name, f"{entry}, which makes {PACKAGES[entry]}, is not in BUILD_PACKAGES"


@pytest.mark.parametrize("entry", PULLED_IN, ids=str)
def test_what_comes_with_the_build_is_recorded_as_a_byte_maker(entry):
    assert PACKAGES.get(entry) in REBUILD_PINS, f"{entry} is not pinned by the record's table"


@pytest.mark.parametrize("name", [name for name in NAMED if name not in NOT_IN_THE_SUITE])
def test_the_suite_installs_every_list_that_its_scripts_need(name):
    missing = [package for package in NAMED[name] if package not in NAMED["TEST_PACKAGES"]]
    assert not missing, f"TEST_PACKAGES lacks {' '.join(missing)} of {name}"


@pytest.mark.parametrize("name", NOT_IN_THE_SUITE)
def test_what_the_suite_leaves_out_is_a_list(name):
    assert name in NAMED, f"{LISTS} has no {name}"


@pytest.mark.parametrize("script", INSTALLERS)
def test_a_script_installs_named_lists_alone(script):
    text = (SOURCES / script).read_text()
    calls = re.findall(r"^\s*require_packages (.*)$", text, re.MULTILINE)
    assert calls, f"{script} installs nothing"
    for call in calls:
        words = call.split()
        inline = [word for word in words if not re.fullmatch(r'"\$\{\w+\[@\]\}"', word)]
        assert not inline, f"{script} names {' '.join(inline)} where a list of {LISTS} belongs"


def test_every_script_that_installs_is_in_the_table():
    listed = subprocess.run(["git", "grep", "-l", "-E", r"^\s*require_packages "], cwd=SOURCES,
                            check=True, capture_output=True, text=True).stdout.split()
    assert sorted(set(listed) - {LISTS}) == sorted(INSTALLERS)


# What dpkg-query says of a package's status, a line for each architecture
# that it knows the package for, and whether require_packages takes it as
# installed (LOCK_NO_INSTALL: it says what is missing, and stops).
STATUSES = {
    "installed": ("installed\n", True),
    "installed for two architectures": ("installed\ninstalled\n", True),
    "installed for one of two": ("not-installed\ninstalled\n", True),
    "removed, its files kept": ("config-files\n", False),
    "unknown": ("", False),
}


@pytest.mark.parametrize("said, installed", STATUSES.values(), ids=STATUSES)
def test_a_package_is_installed_where_dpkg_says_so_for_an_architecture(tmp_path, said,
                                                                       installed):
    stand_in = tmp_path / "dpkg-query"
    stand_in.write_text(f"#!/bin/sh\nprintf '{said}'\n")
    stand_in.chmod(0o755)
    done = subprocess.run(["bash", "-c", f"source {LISTS}; require_packages libcurl4t64"],
                          cwd=SOURCES, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env={"PATH": f"{tmp_path}:/usr/bin:/bin", "LOCK_NO_INSTALL": "1"})
    assert (done.returncode == 0) == installed, done.stderr
    assert ("missing Debian packages: libcurl4t64" in done.stderr) != installed


# Every state that dpkg keeps of a package (dpkg-query(1)), with what is
# wanted of it, as its database holds them: the Status line, the fields
# that dpkg asks of that state, and whether the package is installed, for
# require_packages and for the record alike. The triggers' states are
# configured packages, which dpkg takes as installed for dependencies.
DPKG_STATES = {
    "installed": ("install ok installed", "", True),
    "installed, held": ("hold ok installed", "", True),
    "installed, to be removed": ("deinstall ok installed", "", True),
    "triggers pending": ("install ok triggers-pending", "Triggers-Pending: ldconfig\n", True),
    "triggers awaited": ("install ok triggers-awaited", "Triggers-Awaited: other\n", True),
    "half-configured": ("install ok half-configured", "", False),
    "unpacked": ("install ok unpacked", "", False),
    "half-installed": ("install reinstreq half-installed", "", False),
    "half-installed, held": ("hold reinstreq half-installed", "", False),
    "removed, its files kept": ("deinstall ok config-files", "", False),
    "not installed": ("purge ok not-installed", "", False),
    "not installed, held": ("hold ok not-installed", "", False),
}
PACKAGE = "libcurl4t64"
VERSION = "8.14.1-2"


def dpkg_database(folder: Path, stanzas: list[str]) -> dict:
    """A dpkg database of the test's own, which dpkg-query reads where
    DPKG_ADMINDIR names it: the environment that points it there."""
    (folder / "info").mkdir(parents=True)
    (folder / "updates").mkdir()
    (folder / "available").write_text("")
    (folder / "status").write_text("\n".join(stanzas))
    return {"DPKG_ADMINDIR": str(folder)}


def stanza(status: str, fields: str, architecture: str = "amd64") -> str:
    return (f"Package: {PACKAGE}\nStatus: {status}\n{fields}Architecture: {architecture}\n"
            f"Multi-Arch: same\nVersion: {VERSION}\nMaintainer: lock <lock@example.org>\n"
            "Description: a package in the state of the case\n")


# Each state alone, and each beside the package installed for another
# architecture, where one installed is it.
STATE_CASES = {
    **{name: ([stanza(status, fields)], installed)
       for name, (status, fields, installed) in DPKG_STATES.items()},
    **{f"{name}, and installed for i386": (
        [stanza(status, fields), stanza("install ok installed", "", "i386")], True)
       for name, (status, fields, installed) in DPKG_STATES.items() if not installed},
}


@pytest.mark.parametrize("stanzas, installed", STATE_CASES.values(), ids=STATE_CASES)
def test_a_package_is_installed_in_the_states_that_dpkg_takes_as_installed(
        tmp_path, monkeypatch, stanzas, installed):
    """require_packages (bash) and the record (machine.py) ask the real
    dpkg-query, of a database in that state."""
    database = dpkg_database(tmp_path / "dpkg", stanzas)
    done = subprocess.run(["bash", "-c", f"source {LISTS}; require_packages {PACKAGE}"],
                          cwd=SOURCES, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env={**os.environ, **database, "LOCK_NO_INSTALL": "1"})
    assert "error" not in done.stderr, done.stderr
    assert (done.returncode == 0) == installed, done.stderr
    assert (f"missing Debian packages: {PACKAGE}," in done.stderr) != installed, done.stderr
    monkeypatch.setenv("DPKG_ADMINDIR", database["DPKG_ADMINDIR"])
    assert machine.installed_versions([PACKAGE]) == ({PACKAGE: VERSION} if installed else {})
