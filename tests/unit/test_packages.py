"""The table of Debian packages (scripts/builder/packages.txt) and its two
readers, front.sh's packages_for (bash, which a fresh Debian root runs
before any Python is installed) and package_table.py: that they agree;
that the table keeps its rules (every job that a script installs is in the
suite's, a pinned package is recorded); that the record keeps what it says
(machine.py); that this machine's packages satisfy it; that the sources
digest takes of it what the record keeps alone; and how require_packages
and the record take dpkg's states of a package.

Covers: scripts/builder/packages.txt, package_table.py, machine.py and
sources_digest.py, scripts/front.sh's packages_for and require_packages,
scripts/trust/signers_machine.py and tests/CMakeLists.txt."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from builder import machine, package_table
from builder.package_table import INSTALLED, PACKAGES, TABLE, TEST, packages_for, recorded
from builder.sources_digest import sources_digest

SOURCES = Path(__file__).resolve().parents[2]
FRONT = "scripts/front.sh"
# The jobs that the scripts and the other tools name, which the table keeps.
JOBS = ["tools", "build", "signing", "signed-by", "attestation-check", "icon", "wine", "vouching",
        "attest", "manifests", "root", "rebuild", "sign-on", "bench", "bench-rebuild", TEST,
        "pkcs11", "old-osslsigncode"]
# The scripts that install the packages of their jobs.
INSTALLERS = ["scripts/attest", "scripts/bench", "scripts/build", "scripts/fresh-machine",
              "scripts/icon", "scripts/manifests", "scripts/rebuild", "scripts/sign",
              "scripts/test", "scripts/verify", "tests/sign-on"]


def bash(script: str, **options) -> subprocess.CompletedProcess:
    return subprocess.run(["bash", "-c", f"source {FRONT}; {script}"], cwd=SOURCES,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, **options)


@pytest.mark.parametrize("jobs", [[job] for job in JOBS] + [["build", "signing", "wine"]],
                         ids=" ".join)
def test_both_readers_give_a_job_the_same_packages(jobs):
    said = bash(f"packages_for {' '.join(jobs)}", check=True).stdout.split()
    assert said == packages_for(*jobs)
    assert len(set(said)) == len(said)


@pytest.mark.parametrize("reader", ["bash", "Python"])
def test_a_job_that_the_table_has_not_is_refused(reader):
    if reader == "bash":
        said = bash("packages_for build lock-absent")
        assert (said.returncode, said.stderr) == (
            1, "front.sh: the table of packages has no job lock-absent\n")
    else:
        with pytest.raises(ValueError, match="no job lock-absent in "):
            packages_for("build", "lock-absent")


def script_jobs(script: str) -> list[str]:
    """The jobs that a script installs the packages of: those that it gives
    packages_for, and those that it gathers in its array of jobs first."""
    text = (SOURCES / script).read_text()
    named = re.findall(r"packages_for ([^)]*)\)", text)
    named += re.findall(r"\bjobs\+?=\(([^)]*)\)", text)
    return [word for words in named for word in words.split() if word != '"${jobs[@]}"']


@pytest.mark.parametrize("script", INSTALLERS)
def test_every_job_that_a_script_installs_is_in_the_suites(script):
    jobs = script_jobs(script)
    assert jobs, f"{script} installs nothing"
    suite = packages_for(TEST)
    for job in jobs:
        missing = [package for package in packages_for(job) if package not in suite]
        assert not missing, \
            f"the job {TEST} lacks {' '.join(missing)} of {job}, which {script} installs"


def test_every_script_that_installs_is_held_to_the_table():
    listed = subprocess.run(["git", "grep", "-l", "-E", r"^\s*require_packages "], cwd=SOURCES,
                            check=True, capture_output=True, text=True).stdout.split()
    assert sorted(set(listed) - {FRONT}) == sorted(INSTALLERS)


@pytest.mark.parametrize("script", INSTALLERS)
def test_a_script_installs_the_packages_of_its_jobs_alone(script):
    calls = re.findall(r"^\s*require_packages (.*)$", (SOURCES / script).read_text(), re.MULTILINE)
    assert calls, f"{script} installs nothing"
    for call in calls:
        assert re.fullmatch(r"\$\(packages_for [^)]*\)", call), \
            f"{script} installs {call}, where the packages of its jobs belong"


# The table's rules, each held to every line.
RULES = {
    "a pinned package is recorded": lambda row: row.recorded or not row.pinned,
    "what a package makes is said of recorded ones": lambda row: row.recorded or not row.makes,
    "a package is recorded or installed by a job": lambda row: row.recorded or row.jobs,
    "a package is in the table once": lambda row: [other.name for other in PACKAGES].count(
        row.name) == 1,
    "a package named for some releases is of Debian's": lambda row: set(row.debian or ()) <= {
        "bookworm", "trixie"},
}


@pytest.mark.parametrize("rule", RULES.values(), ids=RULES)
def test_the_table_keeps_its_rule(rule):
    breaking = [row.name for row in PACKAGES if not rule(row)]
    assert not breaking, f"{TABLE}: {' '.join(breaking)}"


def installed_database(folder: Path, names: list[str]) -> dict:
    """A dpkg database of the test's own in which the packages named are
    installed: the environment that points dpkg-query at it."""
    return dpkg_database(folder, [stanza("install ok installed", "", name=name.split(":")[0])
                                  for name in names])


# What the record keeps on each release, where every package of the table
# is installed and another besides: the names that Debian's releases give
# the same package each on its own.
RELEASES = {
    "bookworm": (["libmsi0", "python3.11"], ["libmsi-1.0-0", "python3.13"]),
    "trixie": (["libmsi-1.0-0", "python3.13"], ["libmsi0", "python3.11"]),
}


@pytest.mark.parametrize("release, kept, left",
                         [(release, *names) for release, names in RELEASES.items()], ids=RELEASES)
def test_the_record_keeps_the_packages_that_the_table_says(tmp_path, monkeypatch, release,
                                                           kept, left):
    database = installed_database(tmp_path / "dpkg", [row.name for row in PACKAGES] + ["lock"])
    monkeypatch.setenv("DPKG_ADMINDIR", database["DPKG_ADMINDIR"])
    monkeypatch.setattr(machine, "debian_release", lambda: release)
    kept_here = machine.package_versions()
    assert sorted(kept_here) == sorted(row.name for row in PACKAGES if row.recorded
                                       and row.name not in left)
    assert set(kept) <= set(kept_here) and not set(left) & set(kept_here)


def installed_here() -> dict[str, set[str]]:
    """Each package installed here, by its name without an architecture,
    with the first choice of each of its dependencies."""
    listing = subprocess.run(["dpkg-query", "-W", "-f",
                              "${Package}\t${db:Status-Status}\t${Depends}, ${Pre-Depends}\n"],
                             capture_output=True, text=True, check=True).stdout
    installed = {}
    for line in listing.splitlines():
        name, status, depends = line.split("\t")
        if status in INSTALLED:
            installed[name] = {choice.split("|")[0].split()[0].split(":")[0]
                               for choice in depends.split(",") if choice.strip()}
    return installed


def test_this_machine_has_what_the_suite_needs():
    """scripts/test installs the job test before any test runs."""
    installed = installed_here()
    assert [package for package in packages_for(TEST)
            if package.split(":")[0] not in installed] == []


def test_what_the_record_keeps_comes_with_the_jobs_of_the_build():
    """Each recorded package of this release is installed by the build, by
    name or as a dependency of what it installs, or by signing."""
    installed = installed_here()
    reached, step = set(), [package.split(":")[0] for package in packages_for("build", "signing")]
    while step:
        reached.update(step)
        step = [found for package in step for found in installed.get(package, ())
                if found not in reached]
    assert [name for name in recorded(machine.debian_release()) if name not in reached] == []


# Edits of the table, and whether each changes the sources digest: what the
# record keeps (and so the bill, a released file), or what makes no byte.
TABLE_EDITS = {
    "one more package pinned": (r"^(cmake +\S+ +yes +)no ", r"\1yes ", False),
    "a job's package": (r"^(strace +)test ", r"\1bench ", False),
    "a package that is not recorded": (r"\Z", "lock-absent  test  no  no  -  -\n", False),
    "a comment": (r"\A", "# Read by the tests too.\n", False),
    "what a recorded package makes": (r"^(cmake +\S+ +yes +no +)- ", r"\1msi ", True),
    "a recorded package's releases": (r"^(libmsi0 +.*) bookworm$", r"\1 trixie", True),
    "a package recorded no more": (r"^(cmake +\S+ +)yes ", r"\1no  ", True),
    "one more package recorded": (r"^(make +\S+ +)no ", r"\1yes", True),
    "the installed states": (r" triggers-awaited", "", True),
}


@pytest.mark.parametrize("anchor, replacement, changed", TABLE_EDITS.values(), ids=TABLE_EDITS)
def test_the_sources_digest_takes_what_the_record_keeps_of_the_table(tmp_path, anchor,
                                                                      replacement, changed):
    copy = tmp_path / TABLE.relative_to(SOURCES)
    copy.parent.mkdir(parents=True)
    shutil.copy(TABLE, copy)
    before = sources_digest(tmp_path)
    edited, found = re.subn(anchor, replacement, copy.read_text(), flags=re.MULTILINE)
    assert found == 1, anchor
    copy.write_text(edited)
    assert (sources_digest(tmp_path) != before) == changed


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
    done = bash("require_packages libcurl4t64",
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


def stanza(status: str, fields: str, architecture: str = "amd64", name: str = PACKAGE) -> str:
    return (f"Package: {name}\nStatus: {status}\n{fields}Architecture: {architecture}\n"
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
    done = bash(f"require_packages {PACKAGE}",
                env={**os.environ, **database, "LOCK_NO_INSTALL": "1"})
    assert "error" not in done.stderr, done.stderr
    assert (done.returncode == 0) == installed, done.stderr
    assert (f"missing Debian packages: {PACKAGE}," in done.stderr) != installed, done.stderr
    monkeypatch.setenv("DPKG_ADMINDIR", database["DPKG_ADMINDIR"])
    assert machine.installed_versions([PACKAGE]) == ({PACKAGE: VERSION} if installed else {})


def python_libraries(package: str) -> list[str]:
    """What the package puts where Python imports from, as dpkg lists it."""
    listed = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True)
    return [line for line in listed.stdout.splitlines()
            if re.fullmatch(r"/usr/lib/python3/dist-packages/[^/]+", line)]


def test_pinning_a_package_that_makes_nothing_released_pins_no_library(monkeypatch):
    """As the table's header says one more package is pinned: cmake's pin
    set to yes."""
    rows = [row._replace(pinned=True) if row.name == "cmake" else row for row in PACKAGES]
    monkeypatch.setattr(package_table, "PACKAGES", rows)
    monkeypatch.setattr(package_table, "RECORDED", {row.name: row for row in rows if row.recorded})
    assert package_table.pinned("cmake")
    assert not package_table.pinned("libc6", {})


# Scripts whose jobs leave out Python libraries that other jobs install, each
# with arguments that it refuses only once its modules are in, the jobs
# that it installs for them, and the refusal. bench rebuild installs its
# own jobs, not the bench's.
BARE = {
    "icon": (["scripts/icon", "{absent}.svg", "{absent}.ico"], None,
             "icon: {absent}.svg: cannot be read: No such file or directory\n", 1),
    "fresh-machine": (["scripts/fresh-machine", "sid"], None,
                      "fresh-machine: unknown suite 'sid': bookworm (Debian 12) or trixie "
                      "(Debian 13)\n", 2),
    "sign-on": (["tests/sign-on", "sid", "{absent}"], None,
                "sign-on: unknown suite 'sid': bookworm (Debian 12) or trixie (Debian 13)\n", 2),
    "bench rebuild": (["scripts/bench", "rebuild", "{absent}", "{absent}"],
                      ["bench-rebuild", "sign-on"], "bench: {absent}: No such file or directory\n",
                      1),
}


@pytest.mark.parametrize("command, jobs, refusal, status", BARE.values(), ids=BARE)
def test_a_script_runs_with_the_python_libraries_of_its_own_jobs_alone(tmp_path, command, jobs,
                                                                       refusal, status):
    """As on a machine where nothing else is installed: the libraries of
    the table's other packages are hidden."""
    ours = set(packages_for(*(jobs or script_jobs(command[0]))))
    hidden = [library for row in PACKAGES if row.name.startswith("python3-")
              and row.name not in ours for library in python_libraries(row.name)]
    assert hidden, f"{command[0]} has every Python library of the table"
    hiding = ["bwrap", "--dev-bind", "/", "/"]
    for library in hidden:
        hiding += ["--tmpfs", library] if os.path.isdir(library) else ["--ro-bind", "/dev/null",
                                                                      library]
    if shutil.which("bwrap") is None or subprocess.run([*hiding, "true"]).returncode != 0:
        pytest.skip("hiding libraries takes bubblewrap, which cannot run here")
    absent = str(tmp_path / "absent")
    done = subprocess.run([*hiding, *(part.format(absent=absent) for part in command)],
                          cwd=SOURCES, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stderr) == (status, refusal.format(absent=absent))
