"""The front scripts as a user meets them, whatever the release: a signal to
a script's own process ends all of its work; arguments that a script does
not take are refused with its own usage, before any work; the tools load
Debian's libraries whatever PYTHONPATH or PYTHONHOME say; and two builds of
one checkout take turns, each ending with the release built; and the
README's command of the fast tests runs them whatever Python comes first.

Covers: the front scripts in scripts/ and scripts/front.sh,
scripts/trust/front.py, scripts/builder/running.py, stopping.py and reaper.py,
and README.md's command of the fast tests."""

import fcntl
import hashlib
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

import rebuilding
from edits import edit_record
from builder.buildinfo import DEBIAN, RECORD, SOURCE_DATE, read_record
from builder.shown import shown
from signing import OTHER_DEBIAN, TIMEOUT, VERSION, copy_sources, git, script
from hanging import BUSY_AND_DEAF, IDLE_AND_DEAF, hanging_tool, processes_with

LOCK_EXE = Path(os.environ["LOCK_EXE"])
TAG = f"v{VERSION}"


def scripts_environment(**more) -> dict:
    """The suite's environment, as a user's shell gives it: without
    PYTHONDONTWRITEBYTECODE, and without LOCK_UNSIGNED, whatever ran the
    suite."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONDONTWRITEBYTECODE", "LOCK_UNSIGNED")}
    return {**env, **more}


def tagged(checkout: Path, signers_debian: str | None = None) -> Path:
    """The copy as a release's tag, with a signature committed in it, as
    scripts/attest takes it; the signature is checked only by the build.
    `signers_debian`: with the signer's record, this build's, as made on
    that Debian release."""
    signatures = checkout / "signatures" / VERSION
    signatures.mkdir(parents=True)
    (signatures / "lock.exe.sig").write_bytes(b"not checked before the build\n")
    if signers_debian:
        shutil.copy(LOCK_EXE.parent / RECORD, signatures / RECORD)
        edit_record(signatures / RECORD, {DEBIAN: signers_debian})
    git(checkout, "add", "signatures")
    git(checkout, "commit", "--quiet", "--no-verify", "-m", "The signatures")
    git(checkout, "tag", TAG)
    return checkout


# Each script that does its work in tools of its own, its arguments, and the
# first of its tools that a run reaches, with what that is given there.
WORKING = {
    "build": ("build", [], "cmake", "--preset"),
    # The first, bash part of a script: what is installed.
    "build, checking its packages": ("build", [], "dpkg-query", "-W"),
    "test": ("test", [], "cmake", "--preset"),
    "verify": ("verify", [str(LOCK_EXE)], "cmake", "--preset"),
    "attest": ("attest", [], "cmake", "--preset"),
    "icon": ("icon", [], "rsvg-convert", "--width"),
    "bench": ("bench", [], "cmake", "--preset"),
    # A repository and the folder of its downloads (any folder, since the
    # clone of the repository hangs first).
    "bench rebuild": ("bench", ["rebuild", str(LOCK_EXE.parent), str(LOCK_EXE.parent)], "git",
                      "clone"),
}
STOPPING = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT]


@pytest.fixture(scope="module")
def release_copy(tmp_path_factory) -> Path:
    """A copy of the sources with their history, as the tag of their
    version, which verify builds, and attest attests."""
    return tagged(copy_sources(tmp_path_factory.mktemp("scripts") / "lock"))


def stopped_at(release_copy: Path, tmp_path: Path, working: tuple, number: int,
               hanging: str | None = None, **env) -> dict:
    """Runs the case's script until its tool hangs where the work reaches
    it, as a long build does, and sends it the signal; what it said so far,
    the run, the tool's parent, and the marker of its processes. In its own
    session, as a terminal's shell starts it, with the signal's own handling
    (a suite run under nohup would hand SIGHUP on ignored); the signal is
    sent to the script's process alone, not to its group. What it says goes
    to files, which what it leaves behind cannot hold open. `working`: as in
    WORKING; `env`: besides the suite's."""
    name, arguments, tool, pattern = working
    folder = tmp_path / "hanging"
    hanging_tool(folder, tool, pattern, **({"hanging": hanging} if hanging else {}))
    marker = f"LOCK_TEST_RUN={secrets.token_hex(8)}"
    env = scripts_environment(PATH=f"{folder}{os.pathsep}{os.environ['PATH']}",
                              **dict([marker.split("=")]), **env)
    said = {stream: tmp_path / stream for stream in ("stdout", "stderr")}
    handled = number != signal.SIGKILL
    with open(said["stdout"], "w") as stdout, open(said["stderr"], "w") as stderr:
        run = subprocess.Popen([release_copy / "scripts" / name, *arguments],
                               stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                               env=env, start_new_session=True,
                               preexec_fn=lambda: handled and signal.signal(number, signal.SIG_DFL))
    deadline = time.monotonic() + TIMEOUT
    while not (folder / "reached").exists() and run.poll() is None:
        assert time.monotonic() < deadline, f"{tool} was never reached"
        time.sleep(0.2)
    assert run.poll() is None, said["stdout"].read_text()[-2000:] + said["stderr"].read_text()
    os.kill(run.pid, number)
    return {"run": run, "said": said, "marker": marker,
            "parent": int((folder / "reached").read_text())}


@pytest.mark.parametrize("number", STOPPING, ids=[number.name for number in STOPPING])
@pytest.mark.parametrize("case", WORKING)
def test_a_signal_to_a_script_ends_all_of_its_work(release_copy, tmp_path, case, number):
    stopped = stopped_at(release_copy, tmp_path, WORKING[case], number)
    stopped["run"].wait(timeout=TIMEOUT)
    stdout, stderr = (stopped["said"][stream].read_text() for stream in ("stdout", "stderr"))
    # What it started is asked to end, and given its grace, before it ends.
    assert processes_with(stopped["marker"]) == [], stdout + stderr
    assert stopped["run"].returncode == 128 + number, stdout + stderr
    assert f"{WORKING[case][0]}: interrupted ({number.name})" in stderr, stderr


# The suite's run, hanging once it has started what outlives its parent, as
# Wine's server and gpg's agent do, and made a folder in TMPDIR, as Wine does.
SUITE = ("test", [], "ctest", "--preset")
OUTLIVING = ('mkdir "$TMPDIR/wine-left"; setsid sleep 600 < /dev/null > /dev/null 2>&1 & '
             "sleep 600 & wait; exit")


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=lambda number: number.name)
def test_an_interrupted_suite_ends_what_outlives_its_parent_and_its_temporary_files(
        tmp_path, number):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    # A copy of its own, since the suite builds before it starts, where the
    # other cases hold the shared copy to having built nothing.
    checkout = copy_sources(tmp_path / "lock")
    # The fast tests that the suite runs first, one module of them: the case
    # is what the suite leaves when interrupted at its modules, not those
    # tests, which time real processes, run again under the whole suite's load.
    for module in (checkout / "tests" / "unit").glob("test_*.py"):
        if module.name != "test_sums.py":
            module.unlink()
    stopped = stopped_at(checkout, tmp_path, SUITE, number, hanging=OUTLIVING,
                         TMPDIR=str(scratch))
    stopped["run"].wait(timeout=TIMEOUT)
    said = stopped["said"]["stderr"].read_text()
    assert processes_with(stopped["marker"]) == [], said
    assert stopped["run"].returncode == 128 + number, said
    assert list(scratch.iterdir()) == [], said


# Scripts whose tool, deaf to SIGTERM and busy for good, is waited for, and
# what the script's process waits for then: verify waits for the build of
# the tag, which waits for the tool.
DEAF = {"build": "cmake", "verify": "build", "attest": "cmake"}


@pytest.mark.parametrize("case", DEAF)
def test_a_tool_deaf_to_sigterm_is_said_and_ended_at_a_second_signal(release_copy, tmp_path,
                                                                     case):
    name, tool = WORKING[case][0], DEAF[case]
    stopped = stopped_at(release_copy, tmp_path, WORKING[case], signal.SIGTERM, hanging=BUSY_AND_DEAF)
    stderr = stopped["said"]["stderr"]
    waiting = f"{name}: waiting for {tool} (process "
    deadline = time.monotonic() + TIMEOUT
    while waiting not in stderr.read_text() and stopped["run"].poll() is None:
        assert time.monotonic() < deadline, stderr.read_text()
        time.sleep(0.2)
    os.kill(stopped["run"].pid, signal.SIGINT)
    stopped["run"].wait(timeout=TIMEOUT)
    said = stderr.read_text()
    assert processes_with(stopped["marker"]) == [], said
    assert stopped["run"].returncode == 128 + signal.SIGTERM, said
    assert said.count(waiting) == 1, said
    assert re.search(rf"^{name}: waiting for {tool} \(process \d+\) to end, for up to \d+ s; "
                     "a second signal ends it at once$", said, re.MULTILINE), said
    assert f"{name}: interrupted (SIGTERM)" in said, said


# Each script killed outright, and the lock of the build that it ran: verify
# builds its tag in a checkout of its own.
KILLED = {"build": "build/release.lock", "verify": f"build/verify/{TAG}/source/build/release.lock",
          "attest": "build/release.lock", "test": "build/release.lock"}


@pytest.mark.parametrize("case", KILLED)
def test_a_script_killed_outright_leaves_no_work_and_its_lock_until_that_ends(release_copy,
                                                                            tmp_path, case):
    """SIGKILL, which no script can handle: what it started still ends, as
    it does on a signal that it handles, and until the last of it has, a
    build of the same checkout waits (the tool is deaf to the request, and
    so is killed once it has done nothing for the grace). With a TMPDIR of
    its own, which holds the scratch folder that a killed run leaves."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    stopped = stopped_at(release_copy, tmp_path, WORKING[case], signal.SIGKILL,
                         hanging=IDLE_AND_DEAF, TMPDIR=str(scratch))
    stopped["run"].wait(timeout=TIMEOUT)
    lock = release_copy / KILLED[case]
    with open(lock) as held, pytest.raises(BlockingIOError):
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    deadline = time.monotonic() + TIMEOUT
    while processes_with(stopped["marker"]):
        assert time.monotonic() < deadline, processes_with(stopped["marker"])
        time.sleep(0.2)
    with open(lock) as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)


# Arguments that each script does not take, and what it says: its own name,
# what is wrong, and its usage, in one line, with exit status 2, before
# anything is installed or built.
UNKNOWN = "unrecognized arguments: {} (a name that begins with - is given after --)"
BOGUS = {
    "build --bogus": ("build", ["--bogus"], UNKNOWN.format("--bogus"), "usage: build"),
    "build a file": ("build", ["lock.exe"], "unrecognized arguments: lock.exe", "usage: build"),
    "test --bogus": ("test", ["--bogus"], UNKNOWN.format("--bogus"), "usage: test"),
    "sign -dash.p12": ("sign", ["-dash.p12"], UNKNOWN.format("-dash.p12"),
                       "usage: sign [--no-timestamp] KEY SECRET-FILE"),
    "sign one name": ("sign", ["key.p12"],
                      "give KEY and SECRET-FILE, and perhaps TIMESTAMP-URL",
                      "usage: sign [--no-timestamp] KEY SECRET-FILE"),
    # An unknown option alone is said as such, not as the name missing.
    "manifests -x": ("manifests", ["-x"], UNKNOWN.format("-x"), "usage: manifests BASE-URL"),
    "manifests --bogus": ("manifests", ["https://lock.invalid/", "--bogus"],
                          UNKNOWN.format("--bogus"), "usage: manifests BASE-URL"),
    "attest --key -x": ("attest", ["--key", "-x"], "argument --key: expected one argument",
                        "usage: attest [--key KEY]"),
    "attest --archive alone": ("attest", ["--archive", "https://lock.invalid/"],
                               "--archive is --rebuild's", "usage: attest [--key KEY]"),
    "attest --republish with --key": ("attest", ["--republish", "SHA256SUMS", "--key", "K"],
                                      "--republish takes neither --key nor --rebuild",
                                      "usage: attest [--key KEY]"),
    "verify --all": ("verify", ["--all", "lock.exe"], UNKNOWN.format("--all"),
                     "usage: verify [--archive URL]... FILE..."),
    "verify --bogus": ("verify", ["--bogus"], UNKNOWN.format("--bogus"),
                       "usage: verify [--archive URL]... FILE..."),
    "verify nothing": ("verify", [], "the following arguments are required: FILE",
                       "usage: verify [--archive URL]... FILE..."),
    # Not the folder that the user is in.
    "verify an empty name": ("verify", ["lock.exe", ""], "a FILE is empty, which names no file",
                             "usage: verify [--archive URL]... FILE..."),
    "rebuild --bogus": ("rebuild", ["--bogus"], "unrecognized option: --bogus",
                        "usage: rebuild [--archive URL]..."),
    "rebuild --archive alone": ("rebuild", ["--archive"], "--archive needs its URL",
                                "usage: rebuild [--archive URL]..."),
    "rebuild a file": ("rebuild", ["lock.exe"], "unrecognized argument: lock.exe",
                       "usage: rebuild [--archive URL]..."),
    "icon -x": ("icon", ["-x"], UNKNOWN.format("-x"), "usage: icon [SVG ICO]"),
    "fresh-machine --bogus": ("fresh-machine", ["--bogus"], UNKNOWN.format("--bogus"),
                              "usage: fresh-machine SUITE"),
    "fresh-machine nothing": ("fresh-machine", [], "the following arguments are required: SUITE",
                              "usage: fresh-machine SUITE"),
    "bench --bogus": ("bench", ["--bogus"], UNKNOWN.format("--bogus"), "usage: bench [rebuild"),
}


@pytest.mark.parametrize("name, arguments, wrong, usage", BOGUS.values(), ids=BOGUS)
def test_a_script_refuses_what_it_does_not_take_with_its_own_usage(release_copy, name,
                                                                   arguments, wrong, usage):
    done = script(release_copy, name, *arguments, env=scripts_environment())
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.startswith(f"{name}: {wrong}; ") and f"; {usage}" in done.stderr, \
        done.stderr
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stdout == ""
    assert not (release_copy / "build" / "release").exists()


# Drawings that scripts/icon cannot read, and why it says so, in one line of
# its own, before librsvg says it in its words or waits on a named pipe.
BAD_DRAWINGS = {
    "missing": (lambda path: None, "No such file or directory"),
    "a folder": (lambda path: path.mkdir(), "is a folder, not a regular file"),
    "a named pipe": (os.mkfifo, "is a named pipe (FIFO), not a regular file"),
}


@pytest.mark.parametrize("make, why", BAD_DRAWINGS.values(), ids=BAD_DRAWINGS)
def test_a_drawing_that_cannot_be_read_is_said_in_one_line(release_copy, tmp_path, make, why):
    drawing = tmp_path / "lock.svg"
    make(drawing)
    done = script(release_copy, "icon", drawing, tmp_path / "lock.ico",
                  env=scripts_environment())
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr == f"icon: {drawing}: cannot be read: {why}\n"
    assert not (tmp_path / "lock.ico").exists()


def other_icon(release_copy: Path, icon: Path) -> None:
    # What it renders with one byte changed: other bytes whatever renderer
    # drew the committed icon, as an icon drawn elsewhere has.
    rendered_icon(release_copy, icon)
    data = bytearray(icon.read_bytes())
    data[-1] ^= 0xFF
    icon.write_bytes(data)


def rendered_icon(release_copy: Path, icon: Path) -> None:
    script(release_copy, "icon", release_copy / "src" / "icon" / "lock.svg", icon,
           env=scripts_environment())


# What the icon's file held before scripts/icon renders the drawing to it,
# and what it says it did, after the file's name: an icon of other bytes
# (the committed one, drawn by another renderer than librsvg, is one) is
# replaced, and said to be.
ICON_FILES = {
    "nothing": (lambda release_copy, icon: None, "{size} bytes written"),
    "what it renders": (rendered_icon, "{size} bytes, the same as it held: nothing written"),
    "other bytes": (other_icon,
                           "{size} bytes written, which differ from the {held} that it held: "
                           "the images that the build makes change with it"),
}


@pytest.mark.parametrize("before, said", ICON_FILES.values(), ids=ICON_FILES)
def test_scripts_icon_says_what_it_wrote_and_what_it_replaced(release_copy, tmp_path, before,
                                                             said):
    icon = tmp_path / "lock.ico"
    before(release_copy, icon)
    held = icon.stat().st_size if icon.exists() else 0
    done = script(release_copy, "icon", release_copy / "src" / "icon" / "lock.svg", icon,
                  env=scripts_environment())
    assert done.returncode == 0, done.stdout + done.stderr
    size = f"{icon.stat().st_size:,}"
    assert done.stdout == f"{icon}: " + said.format(size=size, held=f"{held:,}") + "\n"


# Names that begin with -, given after --: taken as names, and said of as such.
DASHED = {
    "verify": (["--", "-lock.exe"], 2, "{folder}/-lock.exe: cannot be read"),
    "sign": (["--no-timestamp", "--", "-dash.p12", "-secret"], 1, "cannot read {folder}/-secret"),
}


@pytest.mark.parametrize("name", DASHED)
def test_a_name_that_begins_with_a_dash_is_taken_after_two_dashes(release_copy, tmp_path,
                                                                  name):
    arguments, status, said = DASHED[name]
    done = subprocess.run([release_copy / "scripts" / name, *arguments], cwd=tmp_path,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=TIMEOUT, env=scripts_environment())
    assert done.returncode == status, done.stdout + done.stderr
    assert said.format(folder=tmp_path) in done.stdout + done.stderr, done.stdout + done.stderr
    assert "usage:" not in done.stderr


def release_digests(listed: str) -> dict[str, str]:
    """The digest of each file that scripts/build listed."""
    return {Path(line).name: hashlib.sha256(Path(line).read_bytes()).hexdigest()
            for line in listed.splitlines() if line.startswith("/")}


def listed_sums(build: Path) -> dict[str, str]:
    lines = (build / "SHA256SUMS").read_text().splitlines()
    return {line.split()[1].lstrip("*"): line.split()[0] for line in lines}


def test_two_builds_of_one_checkout_take_turns_and_both_build_the_release(tmp_path):
    checkout = copy_sources(tmp_path / "lock")
    env = scripts_environment()
    runs = [subprocess.Popen([checkout / "scripts" / "build"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            for _ in range(2)]
    done = [run.communicate(timeout=TIMEOUT * 4) + (run.returncode,) for run in runs]
    for stdout, stderr, status in done:
        assert status == 0, stdout + stderr
    assert sum("build: waiting for another build of" in stderr for _, stderr, _ in done) == 1
    first, second = (release_digests(stdout) for stdout, _, _ in done)
    assert first == second
    sums = listed_sums(checkout / "build" / "release")
    assert {name: digest for name, digest in first.items() if name in sums} == sums
    assert set(first) == {"lock.exe", "lockw.exe", *sums, "SHA256SUMS"}


def test_the_build_lists_this_versions_files_alone(tmp_path):
    checkout = copy_sources(tmp_path / "lock")
    build = checkout / "build" / "release"
    build.mkdir(parents=True)
    # Another version's files, left by an earlier build in this folder.
    for name in ("lock-0.9.0-win32.zip", "lock-0.9.0-win32.msi", "lock-0.9.0-win32.spdx.json"):
        (build / name).write_bytes(b"an earlier version's\n")
    building = script(checkout, "build", env=scripts_environment())
    assert building.returncode == 0, building.stdout + building.stderr
    listed = [Path(line).name for line in building.stdout.splitlines() if line.startswith("/")]
    assert sorted(listed) == sorted(["lock.exe", "lockw.exe", f"lock-{VERSION}-win32.zip",
                                     f"lock-{VERSION}-win32.msi",
                                     f"lock-{VERSION}-win32.spdx.json", "SHA256SUMS"]), \
        building.stdout


def shadowing(folder: Path) -> Path:
    """Modules named as those the tools load from Debian, which leave a mark
    where they are imported, and fail."""
    folder.mkdir()
    for name in ("pefile", "debian", "cryptography", "yaml"):
        (folder / f"{name}.py").write_text(
            f"open({str(folder / 'imported')!r}, 'a').write({name!r} + '\\n')\n"
            f"raise ImportError('the shadowing {name}')\n")
    return folder


# What a user's environment may hold that would change what the tools load.
PYTHON_ENVIRONMENTS = {
    "PYTHONPATH": lambda folder: {"PYTHONPATH": str(shadowing(folder))},
    "PYTHONHOME": lambda folder: {"PYTHONHOME": str(folder)},
}


@pytest.mark.parametrize("variable", PYTHON_ENVIRONMENTS)
def test_the_python_environment_changes_nothing_that_the_tools_load(tmp_path, variable):
    checkout = copy_sources(tmp_path / "lock")
    shadow = tmp_path / "shadow"
    building = script(checkout, "build",
                      env=scripts_environment(**PYTHON_ENVIRONMENTS[variable](shadow)))
    assert building.returncode == 0, building.stdout + building.stderr
    assert not (shadow / "imported").exists(), (shadow / "imported").read_text()
    assert sorted(listed_sums(checkout / "build" / "release")) == sorted(
        name for name in release_digests(building.stdout)
        if name not in ("lock.exe", "lockw.exe", "SHA256SUMS"))


def built_by_script(checkout: Path, env: dict) -> subprocess.CompletedProcess:
    return script(checkout, "build", env=env)


def built_by_cmake(checkout: Path, env: dict) -> subprocess.CompletedProcess:
    """The README's commands without the scripts, the first that fails."""
    for step in (["--preset", "release"], ["--build", "--preset", "release"]):
        done = subprocess.run(["cmake", *step], cwd=checkout, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, env=env)
        if done.returncode != 0:
            break
    return done


# How a user builds, and the line in which the refusal comes: alone from the
# script, before anything is built; among make's lines from the build.
BUILDS = {"scripts/build": (built_by_script, "build: {}\n"),
          "cmake": (built_by_cmake, "builder: {}\n")}


@pytest.mark.parametrize("how, line", BUILDS.values(), ids=BUILDS)
def test_another_users_clone_is_refused_with_gits_remedy_which_builds_it(tmp_path, how, line):
    if os.geteuid() != 0:
        pytest.skip("another user's clone takes root to make")
    checkout = copy_sources(tmp_path / "lock")
    subprocess.run(["chown", "-R", "nobody:nogroup", checkout], check=True)
    # The user's own git settings, which trust no other user's clone yet.
    settings = tmp_path / "gitconfig"
    settings.touch()
    env = scripts_environment(GIT_CONFIG_GLOBAL=str(settings), GIT_CONFIG_NOSYSTEM="1")
    refused = how(checkout, env)
    remedy = f"git config --global --add safe.directory {shlex.quote(str(checkout))}"
    refusal = line.format(f"{checkout} is another user's clone, which git works in only once "
                          f"told to trust it: build in a clone of your own, or run {remedy}")
    assert refused.returncode != 0, refused.stdout + refused.stderr
    assert refusal in refused.stderr, refused.stdout + refused.stderr
    assert "SOURCE_DATE_EPOCH" not in refused.stdout + refused.stderr
    if how is built_by_script:
        assert (refused.returncode, refused.stderr) == (1, refusal)
        assert not (checkout / "build").exists()
    subprocess.run(shlex.split(remedy), env=env, check=True)
    building = how(checkout, env)
    assert building.returncode == 0, building.stdout + building.stderr
    assert read_record(checkout / "build" / "release" / RECORD)[SOURCE_DATE] == \
        git(checkout, "log", "-1", "--format=%ct", env=env).stdout.strip()


def readmes_fast_tests_command() -> str:
    readme = (rebuilding.SOURCE_DIR / "README.md").read_text()
    return re.search(r"The fast tests alone,[^`]*`([^`]+)`", readme).group(1)


def test_the_readmes_fast_tests_command_runs_them_whatever_python_comes_first(tmp_path):
    # Another Python first on PATH, one without pytest, as pyenv's shims or
    # an activated virtual environment give.
    other = tmp_path / "other-python"
    other.mkdir()
    (other / "python3").write_text('#!/bin/sh\nexec /usr/bin/python3 -S "$@"\n')
    (other / "python3").chmod(0o755)
    checkout = copy_sources(tmp_path / "lock")
    fast = subprocess.run(["sh", "-e", "-c", readmes_fast_tests_command()], cwd=checkout,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=scripts_environment(PATH=f"{other}{os.pathsep}{os.environ['PATH']}"))
    assert fast.returncode == 0, fast.stdout + fast.stderr
    assert re.search(r"^[0-9]+ passed", fast.stdout.splitlines()[-1].strip("= ")), fast.stdout


# Each script that reads LOCK_UNSIGNED, and its status where it cannot: for
# verify, no file could be checked.
UNSIGNED_READERS = {"build": ([], 1), "attest": ([], 1), "verify": ([str(LOCK_EXE)], 2)}


@pytest.mark.parametrize("name", UNSIGNED_READERS)
def test_an_unknown_lock_unsigned_is_refused_before_any_build(release_copy, name):
    arguments, status = UNSIGNED_READERS[name]
    done = script(release_copy, name, *arguments,
                  env=scripts_environment(LOCK_UNSIGNED="maybe"))
    assert done.returncode == status, done.stdout + done.stderr
    assert done.stderr.startswith(f"{name}: LOCK_UNSIGNED='maybe' is neither yes nor no"), \
        done.stderr
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert not (release_copy / "build" / "release").exists()


def test_attest_says_by_its_status_that_the_release_was_signed_on_another_debian(tmp_path):
    checkout = tagged(copy_sources(tmp_path / "lock"), signers_debian=OTHER_DEBIAN)
    attesting = script(checkout, "attest", env=scripts_environment())
    assert attesting.returncode == 3, attesting.stdout + attesting.stderr
    assert attesting.stderr == (f"attest: {TAG} was signed on Debian {OTHER_DEBIAN}, another "
                                "Debian release than this machine's: attest it with --rebuild, "
                                "which builds it as the signer did\n")
    assert not (checkout / "build" / "release").exists()


# What CMake or make cannot build in, in the checkout's path, and how the
# refusal names it.
UNBUILDABLE_PATHS = {
    "double quote": ('say "lock"', "a double quote ('\"')"),
    "semicolon": ("a;b", "a semicolon (';')"),
    "number sign": ("a#b", "a number sign ('#')"),
    "backslash": ("a\\b", "a backslash ('\\\\')"),
    "colon": ("a:b", "a colon (':')"),
    "less-than sign": ("a<b", "a less-than sign ('<')"),
    "greater-than sign": ("a>b", "a greater-than sign ('>')"),
    "vertical bar": ("a|b", "a vertical bar ('|')"),
    "command substitution": ("a$(b)", "a dollar sign before a parenthesis ('$(')"),
    "variable": ("a${b}", "a dollar sign before a brace ('${')"),
    "bracket argument's end": ("a]==]b", "the end of a bracket argument (']==]')"),
    "newline": ("a\nb", "a control character ('\\n')"),
    "tab": ("a\tb", "a control character ('\\t')"),
    "carriage return": ("a\rb", "a control character ('\\r')"),
    "no UTF-8": (os.fsdecode(b"a\xe9b"), "a byte that is no UTF-8 text (0xe9)"),
}


@pytest.mark.parametrize("folder, holds", UNBUILDABLE_PATHS.values(), ids=UNBUILDABLE_PATHS)
def test_a_checkout_path_that_cmake_cannot_build_in_is_refused_in_one_line(tmp_path, folder,
                                                                           holds):
    checkout = copy_sources(tmp_path / folder / "lock")
    building = script(checkout, "build", env=scripts_environment())
    assert (building.returncode, building.stderr) == (
        1, f"build: {shown(checkout)}: the path of this checkout holds {holds}, which CMake or "
           "make cannot build in: move or clone it to a path without one\n"), building.stdout
    assert not (checkout / "build").exists()


# Each script that builds, its arguments, the folder whose path is refused
# (the checkout's, or the temporary folder that it builds in), and its
# status: for verify, no file could be checked.
BUILDING_SCRIPTS = {
    "build": ("build", [], "checkout", 1),
    "test": ("test", [], "checkout", 1),
    "bench": ("bench", [], "checkout", 1),
    "verify": ("verify", [str(LOCK_EXE)], "checkout", 2),
    "sign in the checkout": ("sign", ["--no-timestamp", "key.p12", "secret"], "checkout", 1),
    "sign in TMPDIR": ("sign", ["--no-timestamp", "key.p12", "secret"], "temporary folder", 1),
}


@pytest.mark.parametrize("name, arguments, where, status", BUILDING_SCRIPTS.values(),
                         ids=BUILDING_SCRIPTS)
def test_every_script_that_builds_refuses_the_path_before_cmake_runs(tmp_path, name, arguments,
                                                                      where, status):
    refused = tmp_path / "a;b"
    checkout = copy_sources((tmp_path if where == "temporary folder" else refused) / "lock")
    temporary = refused if where == "temporary folder" else tmp_path / "tmp"
    temporary.mkdir()
    running = script(checkout, name, *arguments, env=scripts_environment(TMPDIR=str(temporary)))
    folder = checkout if where == "checkout" else temporary
    assert (running.returncode, running.stderr) == (
        status, f"{name}: {folder}: the path of this {where} holds a semicolon (';'), which "
                "CMake or make cannot build in: move or clone it to a path without one\n"), \
        running.stdout
    assert not (checkout / "build").exists()
    assert list(temporary.iterdir()) == []


def on_a_full_disk(folder: Path, size: str, *command) -> subprocess.CompletedProcess:
    """The command, with a disk of the size given mounted at the folder, in
    a mount namespace of its own, so that nothing stays mounted; skips the
    test where it cannot be had."""
    if os.geteuid() != 0:
        pytest.skip("a small disk of its own takes root to mount")
    namespace = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    if namespace.returncode != 0:
        pytest.skip(f"a small disk needs a mount namespace: {namespace.stderr.strip()}")
    folder.mkdir(parents=True, exist_ok=True)
    return subprocess.run(
        ["unshare", "--mount", "sh", "-c", 'mount -t tmpfs -o "size=$1" tmpfs "$2" && shift 2 && '
         'exec "$@"', "sh", size, folder, *command],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT,
        env=scripts_environment())


# Disks that the build fills at two points, before CMake has tested the
# compiler and while it writes the build's own files, where CMake and make
# name a missing file or none: the disk's size.
FULL_DISKS = {"testing the compiler": "64k", "writing the build's files": "1600k"}


@pytest.mark.parametrize("size", FULL_DISKS.values(), ids=FULL_DISKS)
def test_a_build_on_a_full_disk_says_so_naming_its_folder(tmp_path, size):
    checkout = copy_sources(tmp_path / "lock")
    building = on_a_full_disk(checkout / "build", size, checkout / "scripts" / "build")
    assert building.returncode == 1, building.stdout + building.stderr
    assert building.stderr.splitlines()[-1].startswith(
        f"build: {checkout}/build/release: no space left on its disk ("), building.stderr
    assert building.stderr.endswith("bytes free), where the build writes: make room there, "
                                    "and build again\n")


SOURCE = Path(__file__).resolve().parents[1]
# Builder commands as the build runs them, each writing its output to a
# full disk: a ZIP written, and an image copied (a copy names its source
# first): the output's name, and the arguments from the content and the
# output.
FULL_WRITES = {
    "zip": ("lock.zip", lambda content, output: [
        output, SOURCE, LOCK_EXE.parent / RECORD, VERSION, f"content={content}"]),
    "attach": ("lock.exe", lambda content, output: [
        content, "-", output, LOCK_EXE.parent / RECORD]),
}


@pytest.mark.parametrize("command", FULL_WRITES)
def test_a_builder_command_on_a_full_disk_names_the_file_that_it_writes(tmp_path, command):
    """A write that fails names no file, a copy its source: the command
    names the file that it writes."""
    content = tmp_path / "content"
    content.write_bytes(secrets.token_bytes(64 << 10))
    full = tmp_path / "full"
    name, arguments = FULL_WRITES[command]
    writing = on_a_full_disk(full, "16k", "env", "-C", SOURCE / "scripts", "/usr/bin/python3",
                             "-E", "-s", "-B", "-m", "builder", command,
                             *arguments(content, full / name))
    assert (writing.returncode, writing.stderr) == (
        1, f"builder {command}: {full / name}: No space left on device\n")
