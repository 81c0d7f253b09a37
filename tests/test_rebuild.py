"""Rebuilding a release signed on another Debian release: scripts/rebuild in a
fresh root of the signer's release, as docs/releasing.md tells a rebuilder;
and the one way that it and scripts/fresh-machine make and remove a root,
which leaves nothing mounted, running or on disk however it ends.

The release is signed by tests/sign-on, in a fresh root of the Debian release
that this machine is not, with a throwaway authority.

Covers: scripts/rebuild, scripts/fresh-machine and tests/sign-on
(scripts/trust/rebuild.py, fresh_machine.py, sign_on.py, debian_root.py),
with scripts/trust/signers_machine.py and tag.py."""

import functools
import json
import os
import platform
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from builder.buildinfo import DEBIAN, FIELDS, RECORD, read_record, record_text
from builder.package_table import LIBRARIES, MAKES_IMAGES, MAKES_MSI, SIGNS
from rebuilding import as_nobody, users_folder  # noqa: F401 (a fixture)
from signing import BILL, RELEASE_FILES, VERSION, copy_sources, git

SOURCE_DIR = Path(os.environ["SOURCE_DIR"])
CODENAME = platform.freedesktop_os_release()["VERSION_CODENAME"]
OTHER = "trixie" if CODENAME == "bookworm" else "bookworm"
# Making a root and building in it, downloads included, on a busy machine.
TIMEOUT = 900
# The Python of each Debian release, whose security updates move the mirror
# on from what a signer recorded.
PYTHON = {"bookworm": "python3.11", "trixie": "python3.13"}
# What tests/sign-on gives the version of a package that it moves on.
MOVED_ON = "+signer1"

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="making a root takes root (mmdebstrap, chroot)")


def with_roots(code: str, *args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """Python CODE run as the scripts run their tools, with the module that
    makes their roots (scripts/trust/debian_root.py) at hand, and ARG... as
    sys.argv[1:]."""
    return run(["/usr/bin/python3", "-E", "-s", "-B", "-c",
                f"import sys\nfrom trust.debian_root import *\n{code}", *args], env=env,
               cwd=SOURCE_DIR / "scripts")


@functools.cache
def why_no_roots() -> str | None:
    """Why this machine cannot make a root, where it cannot, as the scripts
    find it by trying."""
    if os.geteuid() != 0:
        return "making a root takes root"
    tried = with_roots("print(unmakeable() or '')")
    assert tried.returncode == 0, tried.stderr
    said = tried.stdout.strip()
    return f"this machine cannot make a root: {said}" if said else None


def skip_without_roots():
    if why_no_roots():
        pytest.skip(why_no_roots())


@pytest.fixture
def roots():
    """For the cases that make roots: skipped at once where none can be made."""
    skip_without_roots()


def run(command: list, env: dict | None = None, cwd: Path | None = None):
    return subprocess.run([str(part) for part in command], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=TIMEOUT,
                          env={**os.environ, **(env or {})})


def unescaped(path: str) -> str:
    """A path as /proc/*/mountinfo writes it, with its spaces and the like."""
    return re.sub(r"\\([0-7]{3})", lambda code: chr(int(code[1], 8)), path)


def folders_by_inode(folder: Path) -> dict[tuple[int, int], str]:
    """The folders in the folder's folders (the roots among them), each
    under its device and inode: those that are still there."""
    found = {}
    for entry in folder.glob("*/*"):
        try:
            status = entry.lstat()
        except OSError:  # removed meanwhile
            continue
        if stat.S_ISDIR(status.st_mode):
            found[status.st_dev, status.st_ino] = str(entry)
    return found


def left_behind(folder: Path) -> list[str]:
    """What is left in or under the folder: its entries, every process whose
    root is there or that was given a path there, and every mount there, in
    any process's mount namespace. Where this runs in a root itself, the
    kernel names the root of a process in a mount namespace below it from
    the machine's own root: the folder's path, with the root's before it; and
    it names a root entered by pivot_root, as bubblewrap enters one, "/", so
    that such a root is told by its inode."""
    left = [f"file {entry}" for entry in folder.iterdir()]
    inside = str(folder) + "/"
    roots = folders_by_inode(folder)
    for process in Path("/proc").iterdir():
        if not process.name.isdigit():
            continue
        try:
            root = os.readlink(process / "root")
            found = os.stat(process / "root")
            root = roots.get((found.st_dev, found.st_ino), root)
            arguments = (process / "cmdline").read_bytes().decode(errors="replace").split("\0")
            mounts = (process / "mountinfo").read_text()
        except OSError:  # gone meanwhile, or a kernel thread
            continue
        if inside in root + "/":
            left.append(f"process {process.name} in {root}")
        elif any(inside in argument for argument in arguments):
            left.append(f"process {process.name}: {' '.join(arguments)}")
        left += sorted({f"mount {target} (seen by process {process.name})"
                        for target in (unescaped(line.split()[4])
                                       for line in mounts.splitlines())
                        if inside in target + "/"})
    return left


@pytest.fixture
def fresh_dir(tmp_path) -> Path:
    """LOCK_FRESH_DIR for one run, at a path with a space."""
    folder = tmp_path / "fresh roots"
    folder.mkdir()
    return folder


def checkout_signed_on(folder: Path, record: dict[str, str]) -> Path:
    """A copy of the sources with signatures of this version that no one
    made, and a signer's record of the facts and packages given: enough for
    scripts/rebuild to go as far as the root."""
    checkout = copy_sources(folder / "lock")
    signatures = checkout / "signatures" / VERSION
    signatures.mkdir(parents=True)
    (signatures / "lock.exe.sig").write_text("-----BEGIN PKCS7-----\n-----END PKCS7-----\n")
    (signatures / RECORD).write_text(record_text(record))
    return checkout


# Refused before anything is made: the command, the record that the
# checkout's signatures have (None: no signatures), the status, and what the
# one line of standard error says.
REFUSALS = {
    "unknown suite": (["fresh-machine", "nosuchsuite"], None, 2,
                      "fresh-machine: unknown suite 'nosuchsuite': bookworm (Debian 12) or "
                      "trixie (Debian 13)"),
    "nothing signed": (["rebuild"], None, 1,
                       f"rebuild: nothing to rebuild: signatures/{VERSION}/ holds no signatures "
                       f"of {VERSION}, and scripts/build builds its unsigned release files on "
                       "this machine"),
    "release unknown": (["rebuild"], {DEBIAN: "nosuch"}, 1,
                        f"rebuild: signatures/{VERSION} was signed on Debian nosuch, of which "
                        "no root is made here (bookworm or trixie)"),
    "no debian line": (["rebuild"], {"cmake": "3.25.1-1"}, 1,
                       f"rebuild: signatures/{VERSION}/{RECORD} names no Debian release "
                       f"(no {FIELDS[DEBIAN]} field), so it cannot be rebuilt elsewhere: build it on "
                       "the signer's Debian release"),
    "archive of nothing": (["rebuild", "--archive", "file:///nonexistent"], {DEBIAN: CODENAME}, 1,
                           "rebuild: file:///nonexistent holds no suite of Debian "
                           f"{12 if CODENAME == 'bookworm' else 13} ({CODENAME}) "
                           f"(no dists/{CODENAME}/Release)"),
    "bad option": (["rebuild", "--archives"], None, 2,
                   "rebuild: unrecognized option: --archives; usage: rebuild [--archive URL]..."),
}


@pytest.mark.parametrize("command, record, status, message", REFUSALS.values(), ids=REFUSALS)
def test_refused_at_once_leaving_nothing(tmp_path, fresh_dir, command, record, status, message):
    checkout = (checkout_signed_on(tmp_path, record) if record is not None
                else copy_sources(tmp_path / "lock"))
    refused = run([checkout / "scripts" / command[0], *command[1:]],
                  env={"LOCK_FRESH_DIR": str(fresh_dir)})
    assert (refused.returncode, refused.stderr) == (status, message + "\n"), refused.stdout
    # At once: no root begun.
    assert "making" not in refused.stdout
    assert left_behind(fresh_dir) == []


def test_another_user_than_root_is_told_to_run_it_as_root(users_folder):
    if os.geteuid() != 0:
        pytest.skip("another user's checkout takes root to make")
    checkout = checkout_signed_on(users_folder, {DEBIAN: CODENAME})
    subprocess.run(["chown", "-R", "nobody:nogroup", checkout], check=True)
    refused = run([*as_nobody(users_folder), checkout / "scripts" / "rebuild"])
    assert (refused.returncode, refused.stderr) == (
        1, "rebuild: run it as root: a fresh root takes the mounts and namespaces that root "
           "alone makes\n"), refused.stdout
    assert "making" not in refused.stdout


def test_versions_that_the_mirror_does_not_have_are_named(tmp_path, fresh_dir, roots):
    """Those of the packages that make the images and the MSI, and of the
    libraries that their makers load (zlib, libgsf); the others, which make
    no byte, are taken at the mirror's versions: osslsigncode's library and
    the builder's Python's too."""
    checkout = checkout_signed_on(tmp_path, {
        DEBIAN: CODENAME, "cmake": "0.0-1", "wixl": "0.0-2", "mingw-w64-common": "0.0-3",
        "osslsigncode": "0.0-4", f"python3.{sys.version_info.minor}": "0.0-5",
        "zlib1g": "0.0-6", "libgsf-1-114": "0.0-7", "libssl3": "0.0-8", "libexpat1": "0.0-9",
        **{LIBRARIES[MAKES_IMAGES]: "zlib1g", LIBRARIES[MAKES_MSI]: "libgsf-1-114",
           LIBRARIES[SIGNS]: "libssl3"}})
    refused = run([checkout / "scripts" / "rebuild"], env={"LOCK_FRESH_DIR": str(fresh_dir)})
    assert refused.returncode == 3, refused.stdout + refused.stderr
    last = refused.stderr.splitlines()[-1]
    assert re.fullmatch(r"rebuild: recorded versions that \S+ does not have: "
                        r"libgsf-1-114 0\.0-7, mingw-w64-common 0\.0-3, wixl 0\.0-2, "
                        r"zlib1g 0\.0-6\. Give --archive URL of an "
                        r"archive that keeps old versions, .*", last), refused.stderr
    assert left_behind(fresh_dir) == []


def wait_for(condition, what: str, running: subprocess.Popen, output: Path,
             seconds: float = TIMEOUT):
    """Until the condition holds; failing at once where the process it waits
    on has ended."""
    deadline = time.monotonic() + seconds
    while not condition():
        if running.poll() is not None:
            pytest.fail(f"no {what}: it ended, status {running.returncode}, saying\n"
                        f"{output.read_text()}")
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} within {seconds} s")
        time.sleep(0.2)


def in_a_root(fresh_dir: Path) -> bool:
    """Whether a process runs in a root there (chrooted, as dpkg is)."""
    return any(re.match(r"process \d+ in ", line) for line in left_behind(fresh_dir))


def test_each_root_has_shared_memory_of_its_own(fresh_dir, roots):
    """What a process makes in /dev/shm in a root is not seen outside it, nor
    so in a root beside it: faketime names its objects there by process id,
    which roots made at once, each with a PID namespace of its own, give
    alike."""
    mark = f"lock-test-{os.getpid()}-{time.monotonic_ns()}"
    code = """
suite, mark = sys.argv[1:]
with fresh_root("test_rebuild", suite, sources_of(suite)[1]) as root:
    try:
        root.make("--quiet", log=root.work / "log")
    except Refusal:
        sys.exit((root.work / "log").read_text())
    sys.exit(root.run('echo in the root > "/dev/shm/$1" && stat -f -c %T /dev/shm', mark))
"""
    made = with_roots(code, CODENAME, mark, env={"LOCK_FRESH_DIR": str(fresh_dir)})
    assert made.returncode == 0, made.stderr
    assert re.fullmatch(r"tmpfs\ntest_rebuild: the root removed in \d+\.\d s\n", made.stdout), \
        made.stdout
    assert not (Path("/dev/shm") / mark).exists()
    assert left_behind(fresh_dir) == []


# An interrupted run: the command, the signal, whether it goes to the whole
# process group (as Ctrl-C's does), what it waits for before the signal (a
# line of its output, or else a process in the root), what an interrupted
# run never goes on to say, and its status, 128 and the signal's number.
INTERRUPTED = {
    "fresh-machine, SIGTERM while building": (["fresh-machine", CODENAME], signal.SIGTERM, False,
                                              f"fresh-machine {CODENAME}: running scripts/build",
                                              "scripts/build passed", 143),
    "rebuild, Ctrl-C while making the root": (["rebuild"], signal.SIGINT, True, None, " made in ",
                                              130),
    "rebuild, SIGHUP while making the root": (["rebuild"], signal.SIGHUP, False, None,
                                              " made in ", 129),
    # No trap runs: the root stays on disk, but nothing in it runs or is
    # mounted, and the next run removes it.
    "rebuild, SIGKILL while making the root": (["rebuild"], signal.SIGKILL, False, None,
                                               " made in ", -signal.SIGKILL),
    "fresh-machine, SIGKILL while building": (["fresh-machine", CODENAME], signal.SIGKILL, False,
                                              f"fresh-machine {CODENAME}: running scripts/build",
                                              "scripts/build passed", -signal.SIGKILL),
}


def start_and_interrupt(checkout: Path, fresh_dir: Path, scratch: Path, output: Path,
                        command: list, signal_number: int, whole_group: bool,
                        awaited: str | None, unsaid: str) -> tuple[int, int]:
    """Starts the command, with TMPDIR the scratch folder, and once it is
    well into the root, sends the signal; the lines of output before it,
    and the command's status. Fails at once where it says what it should
    not have come to say (in a fresh machine, the next step is the whole
    suite, roots and all)."""
    with open(output, "w") as written:
        started = subprocess.Popen([checkout / "scripts" / command[0], *command[1:]],
                                   stdin=subprocess.DEVNULL, stdout=written,
                                   stderr=subprocess.STDOUT, start_new_session=True,
                                   env={**os.environ, "LOCK_FRESH_DIR": str(fresh_dir),
                                        "TMPDIR": str(scratch)})
    try:
        if awaited:
            wait_for(lambda: awaited in output.read_text(), f"line {awaited!r}", started, output)
        def in_the_root():
            assert unsaid not in output.read_text(), output.read_text()
            return in_a_root(fresh_dir)
        wait_for(in_the_root, "process in the root", started, output)
        # Well into it: whatever it mounts is mounted.
        time.sleep(3)
        assert started.poll() is None, output.read_text()
        before = len(output.read_text().splitlines())
        if whole_group:
            os.killpg(started.pid, signal_number)
        else:
            started.send_signal(signal_number)
        return before, started.wait(timeout=120)
    finally:
        if started.poll() is None:
            os.killpg(started.pid, signal.SIGKILL)


@pytest.mark.parametrize("command, signal_number, whole_group, awaited, unsaid, stopped",
                         INTERRUPTED.values(), ids=INTERRUPTED)
def test_an_interrupted_run_stops_and_leaves_nothing(tmp_path, fresh_dir, roots, command,
                                                     signal_number, whole_group, awaited, unsaid,
                                                     stopped):
    checkout = checkout_signed_on(tmp_path, {DEBIAN: CODENAME})
    output = tmp_path / "output"
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    before, status = start_and_interrupt(checkout, fresh_dir, scratch, output, command,
                                         signal_number, whole_group, awaited, unsaid)
    said = output.read_text()
    # Nothing of mmdebstrap's (its keyring's home) in TMPDIR, however it ended.
    assert sorted(entry.name for entry in scratch.iterdir()) == [], said
    assert status == stopped, said
    # An interrupt is no failure, and is said as one.
    assert not [line for line in said.splitlines()
                if line.startswith(command[0]) and "failed" in line.lower()], said
    # What ran in the root was ended there and then, not left to finish:
    # no more than the lines already under way were written since (a few,
    # or a score on a loaded machine, where apt's downloads are hundreds),
    # besides the interrupt and the root's removal, which come last. A line
    # of what ran in the root may still come between the two, as the root
    # is ended after the interrupt is said, and the interrupt may follow a
    # line cut short.
    since = said.splitlines()[before:]
    if signal_number != signal.SIGKILL:
        interrupted = f"{command[0]}: interrupted ({signal.Signals(signal_number).name})"
        removed = re.compile(rf"{command[0]}: the root removed in \d+\.\d s")
        said_lines = [line for line in since if line.strip()]
        assert said_lines and removed.fullmatch(said_lines[-1]), said
        assert said.count(f"{interrupted}\n") == 1, said
        since = [line for line in said_lines[:-1] if interrupted not in line]
    assert len(since) <= 20 and unsaid not in said, "\n".join(since)
    if signal_number == signal.SIGKILL:
        # What ran in the root is killed with it, and its namespaces end with
        # that, a moment later; left alone, it would go on for minutes.
        time.sleep(2)
        assert [left for left in left_behind(fresh_dir) if not left.startswith("file ")] == [], said
        # The next run that makes a root there removes the folder first.
        later = with_roots('with fresh_root("test_rebuild", sys.argv[1], []): pass', CODENAME,
                           env={"LOCK_FRESH_DIR": str(fresh_dir)})
        assert later.returncode == 0, later.stderr
        assert "which an earlier run left" in later.stderr, later.stderr
    assert left_behind(fresh_dir) == [], said


def sign_on(folder: Path, *moved_on: str) -> Path:
    """A release signed on the other Debian release, pushed and published,
    with the packages named at versions that the mirror has not (as once it
    has moved on from them)."""
    skip_without_roots()
    signer = copy_sources(folder / "signer" / "lock")
    options = [option for package in moved_on for option in ("--moved-on", package)]
    signing = run([signer / "tests" / "sign-on", *options, OTHER, folder / "published"])
    assert signing.returncode == 0, signing.stdout + signing.stderr
    shutil.rmtree(signer)
    return folder / "published"


@pytest.fixture(scope="module")
def signed_elsewhere(tmp_path_factory) -> Path:
    """A release signed on the other Debian release, pushed and published:
    the one that the run made for the modules that share it, where it did
    (LOCK_SIGNED_ELSEWHERE, tests/signed_elsewhere.py), else one of the
    module's own. The cases only clone it and read it."""
    shared = Path(os.environ.get("LOCK_SIGNED_ELSEWHERE", "/nonexistent")) / "published"
    if (shared / "lock.git").is_dir():
        return shared
    return sign_on(tmp_path_factory.mktemp("signed elsewhere"))


@pytest.fixture(scope="module")
def signed_with_versions_gone(tmp_path_factory) -> Path:
    """A release signed on the other Debian release, pushed and published,
    with versions that the mirror no longer has, whose .debs are kept: of
    Python, which makes no byte, as its security updates do to every
    release within weeks; and of wixl, which makes the MSI."""
    return sign_on(tmp_path_factory.mktemp("signed with versions gone"), PYTHON[OTHER], "wixl")


def clone_of_the_tag(folder: Path, published: Path) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    checkout = folder / "lock"
    git(folder, "clone", "--quiet", "--branch", f"v{VERSION}", published / "lock.git", checkout)
    return checkout


def archive_of(debs: Path, suite: str, folder: Path) -> str:
    """A Debian archive in the folder holding the .debs, with the package
    index and Release file of one suite, as apt-ftparchive makes them; its
    URL."""
    shutil.copytree(debs, folder / "pool")
    architecture = subprocess.run(["dpkg", "--print-architecture"], check=True,
                                  capture_output=True, text=True).stdout.strip()
    index = folder / "dists" / suite / "main" / f"binary-{architecture}"
    index.mkdir(parents=True)
    with open(index / "Packages", "w") as packages:
        subprocess.run(["apt-ftparchive", "packages", "pool"], cwd=folder, stdout=packages,
                       check=True)
    release = subprocess.run(
        ["apt-ftparchive", "-o", f"APT::FTPArchive::Release::Suite={suite}",
         "-o", f"APT::FTPArchive::Release::Codename={suite}",
         "-o", "APT::FTPArchive::Release::Components=main",
         "-o", f"APT::FTPArchive::Release::Architectures={architecture}",
         "release", folder / "dists" / suite], check=True, capture_output=True, text=True)
    (folder / "dists" / suite / "Release").write_text(release.stdout)
    return folder.as_uri() + "/"


def differing(built: Path, published: Path) -> list[str]:
    return [name for name in RELEASE_FILES
            if (built / name).read_bytes() != (published / name).read_bytes()]


@pytest.fixture
def rebuilders_clone(tmp_path, signed_with_versions_gone) -> tuple[Path, dict[str, str]]:
    """A clone of the tag of the release signed with versions gone, and its
    signer's record."""
    checkout = clone_of_the_tag(tmp_path / "rebuilder's place", signed_with_versions_gone)
    signers = read_record(checkout / "signatures" / VERSION / RECORD)
    assert signers["wixl"].endswith(MOVED_ON) and signers[PYTHON[OTHER]].endswith(MOVED_ON)
    return checkout, signers


def test_a_version_gone_from_the_mirror_is_named(fresh_dir, rebuilders_clone):
    """Of the two gone, only what makes the MSI: Python is taken at the
    mirror's version."""
    checkout, signers = rebuilders_clone
    refused = run([checkout / "scripts" / "rebuild"], env={"LOCK_FRESH_DIR": str(fresh_dir)},
                  cwd=checkout)
    assert refused.returncode == 3, refused.stdout + refused.stderr
    assert re.fullmatch(rf"rebuild: recorded versions that \S+ does not have: "
                        rf"wixl {re.escape(signers['wixl'])}\. Give --archive URL of an archive "
                        r"that keeps old versions, .*", refused.stderr.splitlines()[-1]), \
        refused.stderr
    assert left_behind(fresh_dir) == []


def test_a_version_gone_from_the_mirror_is_taken_from_an_archive(
        tmp_path, fresh_dir, rebuilders_clone, signed_with_versions_gone):
    """Given an archive in a folder here that keeps wixl's .deb (and not
    Python's, which no source has any more), the rebuild builds the same
    bytes as were published, with the mirror's Python, and the bill names
    the signer's."""
    checkout, signers = rebuilders_clone
    python = PYTHON[OTHER]
    debs = tmp_path / "kept"
    debs.mkdir()
    for deb in (signed_with_versions_gone / "debs").glob("wixl_*.deb"):
        shutil.copy(deb, debs)
    archive = archive_of(debs, OTHER, tmp_path / "archive")
    rebuilding = run([checkout / "scripts" / "rebuild", "--archive", archive],
                     env={"LOCK_FRESH_DIR": str(fresh_dir)}, cwd=checkout)
    assert rebuilding.returncode == 0, rebuilding.stdout + rebuilding.stderr
    built = checkout / "build" / "release"
    assert differing(built, signed_with_versions_gone / "downloads") == [], rebuilding.stdout
    rebuilt = read_record(built / RECORD)
    assert rebuilt["wixl"] == signers["wixl"]
    assert rebuilt[python] != signers[python]
    billed = {package["name"]: package["versionInfo"]
              for package in json.loads((built / BILL).read_text())["packages"]}
    assert (billed["wixl"], billed[python]) == (signers["wixl"], signers[python])
    assert left_behind(fresh_dir) == []


def test_verify_names_its_own_archive_option_and_takes_it(tmp_path, fresh_dir,
                                                         signed_with_versions_gone):
    """scripts/verify in a user's clone, where the tag's scripts/rebuild
    finds versions gone from the mirror: what it says to give exists, and
    given as said, every download is checked."""
    checkout = clone_of_the_tag(tmp_path / "user's place", signed_with_versions_gone)
    downloads = sorted((signed_with_versions_gone / "downloads").iterdir())
    environment = {"LOCK_FRESH_DIR": str(fresh_dir)}
    refused = run([checkout / "scripts" / "verify", *downloads], env=environment, cwd=checkout)
    assert refused.returncode == 2, refused.stdout + refused.stderr
    for download in downloads:
        said = [line for line in refused.stdout.splitlines() if line.startswith(f"{download}: ")]
        assert len(said) == 1 and said[0].endswith(
            "scripts/rebuild could not rebuild it: the mirror no longer has versions that the "
            "signer recorded, and an archive that keeps them is needed (scripts/verify --archive "
            "URL FILE... passes --archive URL on to it)"), refused.stdout
    assert "Give --archive URL of an archive that keeps old versions" in refused.stderr
    # Said as the rebuild begins: whether it has any archive but the mirrors.
    assert "with scripts/rebuild, from Debian's mirrors alone (no --archive given)\n" in \
        refused.stderr, refused.stderr
    debs = tmp_path / "kept"
    debs.mkdir()
    for deb in (signed_with_versions_gone / "debs").glob("wixl_*.deb"):
        shutil.copy(deb, debs)
    archive = archive_of(debs, OTHER, tmp_path / "archive")
    verifying = run([checkout / "scripts" / "verify", "--archive", archive, *downloads],
                    env=environment, cwd=checkout)
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    assert "differs" not in verifying.stdout
    assert f"with scripts/rebuild, with the archives given besides Debian's mirrors (--archive " \
        f"{archive})\n" in verifying.stderr, verifying.stderr
    assert left_behind(fresh_dir) == []


def test_a_release_signed_on_the_other_debian_is_rebuilt_and_verified(
        tmp_path, fresh_dir, signed_elsewhere):
    """The rebuilder's steps in docs/releasing.md, in order: clone the tag,
    scripts/rebuild, scripts/verify the downloads."""
    checkout = clone_of_the_tag(tmp_path / "rebuilder's place", signed_elsewhere)
    environment = {"LOCK_FRESH_DIR": str(fresh_dir)}
    rebuilding = run([checkout / "scripts" / "rebuild"], env=environment, cwd=checkout)
    assert rebuilding.returncode == 0, rebuilding.stdout + rebuilding.stderr
    release = "Debian 13 (trixie)" if OTHER == "trixie" else "Debian 12 (bookworm)"
    assert f"rebuild: making a root of {release} " in rebuilding.stdout
    downloads = signed_elsewhere / "downloads"
    built = checkout / "build" / "release"
    assert differing(built, downloads) == [], rebuilding.stdout
    assert left_behind(fresh_dir) == []

    verifying = run([checkout / "scripts" / "verify",
                     *(downloads / name for name in RELEASE_FILES)], env=environment, cwd=checkout)
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    # What scripts/rebuild has just left is compared, not rebuilt again.
    assert "holds it as scripts/rebuild rebuilt it there" in verifying.stderr
    for name in RELEASE_FILES:
        assert f"{downloads / name}: " in verifying.stdout, verifying.stdout
    assert "differs" not in verifying.stdout
    assert left_behind(fresh_dir) == []


def test_verify_alone_rebuilds_a_release_signed_on_the_other_debian(tmp_path, fresh_dir,
                                                                    signed_elsewhere):
    """A user who only verifies: scripts/verify in a clone of the tag
    rebuilds the release in a root of the signer's release, saying so, and
    passes every published file."""
    checkout = clone_of_the_tag(tmp_path / "user's place", signed_elsewhere)
    downloads = signed_elsewhere / "downloads"
    verifying = run([checkout / "scripts" / "verify", *(downloads / name for name in RELEASE_FILES)],
                    env={"LOCK_FRESH_DIR": str(fresh_dir)}, cwd=checkout)
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    assert f"rebuilding it in a fresh Debian {OTHER} root with scripts/rebuild" in \
        verifying.stderr
    for name in RELEASE_FILES:
        assert f"{downloads / name}: " in verifying.stdout, verifying.stdout
    assert "differs" not in verifying.stdout
    assert left_behind(fresh_dir) == []
