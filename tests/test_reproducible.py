"""The same sources build to the same bytes: wherever they and the build
folder are, whether they are a clone or a source archive, and whatever
compiler variant or flags the machine's environment would choose; and to
files that no one else may change, whatever the umask.

Covers: CMakeLists.txt, CMakePresets.json, cmake/i686-w64-mingw32.cmake and
scripts/build, with the record (scripts/builder/record.py, loaded_packages.py)
and the source date (source_date.py, source-date)."""

import os
import stat
import subprocess
from pathlib import Path

import pytest

import rebuilding
from builder.buildinfo import RECORD
from conftest import PROGRAMS
from rebuilding import CMAKE, SOURCE_DIR, copy_sources
from signing import script

VERSION = os.environ["LOCK_VERSION"]
PACKAGES = [f"lock-{VERSION}-win32.zip", f"lock-{VERSION}-win32.msi",
            f"lock-{VERSION}-win32.spdx.json"]
RELEASE_FILES = [*(f"{name}.exe" for name in PROGRAMS), *PACKAGES, "SHA256SUMS"]
IMAGES = [f"{name}.exe" for name in PROGRAMS]


def build(source: Path, build_dir: Path, env=None, files=RELEASE_FILES) -> dict:
    """Builds the release files named, and returns their bytes."""
    targets = ["images", *(["zip", "msi", "sums"] if "SHA256SUMS" in files else [])]
    rebuilding.build(source, build_dir, targets, env)
    return {name: (build_dir / name).read_bytes() for name in files}



def test_builds_in_other_folders_are_byte_identical(tmp_path):
    copy = copy_sources(tmp_path / "a" / "copy of the sources")

    first = build(SOURCE_DIR, tmp_path / "build", files=IMAGES)
    second = build(copy, tmp_path / "b" / "elsewhere" / "build", files=IMAGES)
    assert first == second
    assert first == {exe.name: exe.read_bytes() for exe in PROGRAMS.values()}


def test_a_checkout_at_a_path_that_a_shell_would_read_builds_the_same_release(tmp_path):
    # A quote, a backtick and a dollar sign, which a command run through a
    # shell unquoted would take for its own, and the other characters that
    # CMake and make take as they are, beside those that they do not:
    # scripts/build there, as in a folder of a plain name.
    env = {**os.environ, "SOURCE_DATE_EPOCH": "1700000000"}
    built = []
    for folder in ("plain", "the lock's `copy` at $HOME (1) & 100% é [x] *?!~=,@+^ {y} $x( ]] [["):
        checkout = copy_sources(tmp_path / folder / "lock")
        building = script(checkout, "build", env=env)
        assert building.returncode == 0, building.stdout + building.stderr
        built.append({name: (checkout / "build" / "release" / name).read_bytes()
                      for name in RELEASE_FILES})
    assert built[1] == built[0]


def test_a_build_under_umask_000_writes_nothing_that_others_may_change(tmp_path):
    # scripts/build from a shell whose umask lets anyone write, as a careless
    # profile or a container leaves it.
    checkout = copy_sources(tmp_path / "lock")
    building = script(checkout, "build", env={**os.environ, "SOURCE_DATE_EPOCH": "1700000000"},
                      wrapper=("sh", "-c", 'umask 000 && exec "$0" "$@"'))
    assert building.returncode == 0, building.stdout + building.stderr
    build = checkout / "build"
    assert [path.relative_to(checkout).as_posix() for path in [build, *build.rglob("*")]
            if not path.is_symlink() and path.lstat().st_mode & 0o022] == []
    release = build / "release"
    assert {name: stat.S_IMODE((release / name).stat().st_mode) for name in RELEASE_FILES} == \
        dict.fromkeys(RELEASE_FILES, 0o644)
    assert stat.S_IMODE(release.stat().st_mode) == 0o755


def unpacked(archive: Path) -> None:
    # What a forge offers as the source code of a tag: no .git, and the
    # commit date written in by git archive.
    archive.mkdir()
    tar = subprocess.run(["git", "-C", SOURCE_DIR, "archive", "HEAD"], check=True,
                         capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", archive], input=tar, check=True)
    assert not (archive / ".git").exists()


def imported(archive: Path) -> None:
    # The archive committed to a repository of its own, as users keep a
    # tarball's sources, on a day other than the release's.
    unpacked(archive)
    day = {"GIT_AUTHOR_DATE": "@1000000000 +0000", "GIT_COMMITTER_DATE": "@1000000000 +0000",
           "GIT_AUTHOR_NAME": "a user", "GIT_AUTHOR_EMAIL": "user@lock.invalid",
           "GIT_COMMITTER_NAME": "a user", "GIT_COMMITTER_EMAIL": "user@lock.invalid"}
    for command in (["init", "--quiet"], ["add", "--all"], ["commit", "--quiet", "-m", "lock"]):
        subprocess.run(["git", "-C", archive, *command], env={**os.environ, **day}, check=True)


# The trees of the released sources that are no clone of the project.
ARCHIVE_TREES = {"unpacked": unpacked, "imported into git": imported}


@pytest.mark.parametrize("make", ARCHIVE_TREES.values(), ids=ARCHIVE_TREES)
def test_a_source_archive_builds_what_a_clone_builds(tmp_path, make):
    clone = tmp_path / "clone"
    subprocess.run(["git", "clone", "--quiet", "--no-local", SOURCE_DIR, clone], check=True)
    archive = tmp_path / "archive"
    make(archive)

    # Each takes its own date: the clone's from git, the archive's from itself.
    env = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    from_clone = build(clone, tmp_path / "clone-build", env)
    from_archive = build(archive, tmp_path / "archive-build", env)
    assert from_archive == from_clone


def test_a_clone_that_would_change_line_endings_builds_the_same_release(tmp_path):
    # A clone made with Windows' habit of CRLF in the working tree, as a
    # user's global git configuration may ask for every clone.
    built = []
    for name, settings in (("plain", []), ("crlf", ["-c", "core.autocrlf=true"])):
        checkout = tmp_path / name / "lock"
        subprocess.run(["git", "clone", "--quiet", "--no-local", *settings, SOURCE_DIR,
                        checkout], check=True)
        building = script(checkout, "build")
        assert building.returncode == 0, building.stdout + building.stderr
        built.append({file: (checkout / "build" / "release" / file).read_bytes()
                      for file in RELEASE_FILES})
    assert built[1] == built[0]


def posix_compilers_first(folder: Path) -> dict:
    """PATH with links to the posix variant under the plain compiler names,
    as update-alternatives would have it."""
    folder.mkdir()
    for tool in ("gcc", "g++"):
        (folder / f"i686-w64-mingw32-{tool}").symlink_to(f"/usr/bin/i686-w64-mingw32-{tool}-posix")
    return {"PATH": f"{folder}{os.pathsep}{os.environ['PATH']}"}


def debian_build_flags(folder: Path) -> dict:
    """What dpkg-buildflags exports in a Debian package's build."""
    flags = {}
    for name in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS"):
        flags[name] = subprocess.run(["dpkg-buildflags", "--get", name], check=True,
                                     capture_output=True, text=True).stdout.strip()
    return flags


def code_changing_flags(folder: Path) -> dict:
    return {"CXXFLAGS": "-fno-inline -O0", "LDFLAGS": "-Wl,--no-dynamicbase",
            "RCFLAGS": "--language=0x407"}


ENVIRONMENTS = {
    "posix compilers first on PATH": posix_compilers_first,
    "Debian's build flags": debian_build_flags,
    "code-changing flags": code_changing_flags,
}


@pytest.mark.parametrize("environment", ENVIRONMENTS.values(), ids=ENVIRONMENTS.keys())
def test_the_release_preset_ignores_the_machines_compiler_choice(tmp_path, environment):
    copy = copy_sources(tmp_path / "lock")
    env = {**os.environ, **environment(tmp_path / "environment")}
    for step in (["--preset", "release", "-DBUILD_TESTING=OFF"],
                 ["--build", "--preset", "release", "--target", "images"]):
        run = subprocess.run([CMAKE, *step], cwd=copy, env=env, capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr
    built = copy / "build" / "release" / "unsigned"
    assert {name: (built / f"{name}.exe").read_bytes() for name in PROGRAMS} == \
        {name: (Path(os.environ["UNSIGNED_DIR"]) / f"{name}.exe").read_bytes()
         for name in PROGRAMS}


# A library that the user's environment preloads into every program, as
# eatmydata's is on many build machines: one of a package that no maker of
# the release loads of its own.
PRELOADED = Path("/usr/lib/softhsm/libsofthsm2.so")


def test_a_library_preloaded_into_every_program_is_not_recorded(tmp_path):
    if not PRELOADED.exists():
        pytest.skip(f"{PRELOADED}, which the token tests use, is not installed")
    records = []
    for name, preloaded in (("plain", {}), ("preloaded", {"LD_PRELOAD": str(PRELOADED)})):
        copy = copy_sources(tmp_path / name / "lock")
        env = {**os.environ, "SOURCE_DATE_EPOCH": "1700000000", **preloaded}
        for step in (["--preset", "release", "-DBUILD_TESTING=OFF"],
                     ["--build", "--preset", "release", "--target", "release_record"]):
            run = subprocess.run([CMAKE, *step], cwd=copy, env=env, capture_output=True,
                                 text=True)
            assert run.returncode == 0, run.stdout + run.stderr
        records.append((copy / "build" / "release" / RECORD).read_text())
    assert records[1] == records[0]


# Source dates that the release files cannot carry: not a whole number of
# seconds, or outside the ZIP's dates, 1980 to 2107.
BAD_DATES = {"garbage": "garbage", "a fraction": "1.5e9", "negative": "-1",
             "before 1980": "315532799", "past 2107": "4354819200"}


@pytest.mark.parametrize("date", BAD_DATES.values(), ids=BAD_DATES)
def test_a_source_date_that_cannot_be_carried_is_refused_before_anything_is_written(
        tmp_path, date):
    copy = copy_sources(tmp_path / "lock")
    building = script(copy, "build", env={**os.environ, "SOURCE_DATE_EPOCH": date})
    assert building.returncode != 0
    assert [line for line in building.stderr.splitlines() if not line.startswith("gmake")] == [
        f"builder: SOURCE_DATE_EPOCH {date!r} is not a date that the release files can carry: "
        "a whole number of seconds from 315532800 (1980-01-01) to 4354819199 (2107-12-31)"]
    build = copy / "build" / "release"
    # Neither the images, nor the release files, nor a part of one, nor the record.
    assert sorted(path.relative_to(build).as_posix()
                  for path in [*build.glob("*"), *build.glob("unsigned/*")]
                  if path.suffix in (".exe", ".zip", ".msi", ".json", ".partial")
                  or path.name in ("record", "SHA256SUMS")) == []
