"""Rebuilding a release signed on another Debian release: scripts/rebuild in a
fresh root of the signer's release, as docs/releasing.md tells a rebuilder;
and the one way that it and scripts/fresh-machine make and remove a root,
which leaves nothing mounted, running or on disk however it ends.

The release is signed by tests/sign-on, in a fresh root of the Debian release
that this machine is not, with a throwaway authority."""

import os
import platform
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from record import DEBIAN, RECORD
from signing import RELEASE_FILES, VERSION, copy_sources, git

SOURCE_DIR = Path(os.environ["SOURCE_DIR"])
CODENAME = platform.freedesktop_os_release()["VERSION_CODENAME"]
OTHER = "trixie" if CODENAME == "bookworm" else "bookworm"
# Making a root and building in it, downloads included, on a busy machine.
TIMEOUT = 900

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="making a root takes root (mmdebstrap, chroot)"),
    pytest.mark.skipif("LOCK_FRESH_ROOT" in os.environ,
                       reason="in a fresh machine's root: the machine that made it makes roots"),
]


def run(command: list, env: dict | None = None, cwd: Path | None = None):
    return subprocess.run([str(part) for part in command], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=TIMEOUT,
                          env={**os.environ, **(env or {})})


def unescaped(path: str) -> str:
    """A path as /proc/*/mountinfo writes it, with its spaces and the like."""
    return re.sub(r"\\([0-7]{3})", lambda code: chr(int(code[1], 8)), path)


def left_behind(folder: Path) -> list[str]:
    """What is left in or under the folder: its entries, every process whose
    root is there or that was given a path there, and every mount there, in
    any process's mount namespace."""
    left = [f"file {entry}" for entry in folder.iterdir()]
    inside = str(folder) + "/"
    for process in Path("/proc").iterdir():
        if not process.name.isdigit():
            continue
        try:
            root = os.readlink(process / "root")
            arguments = (process / "cmdline").read_bytes().decode(errors="replace").split("\0")
            mounts = (process / "mountinfo").read_text()
        except OSError:  # gone meanwhile, or a kernel thread
            continue
        if (root + "/").startswith(inside):
            left.append(f"process {process.name} in {root}")
        elif any(inside in argument for argument in arguments):
            left.append(f"process {process.name}: {' '.join(arguments)}")
        left += sorted({f"mount {target} (seen by process {process.name})"
                        for target in (unescaped(line.split()[4])
                                       for line in mounts.splitlines())
                        if (target + "/").startswith(inside)})
    return left


@pytest.fixture
def fresh_dir(tmp_path) -> Path:
    """LOCK_FRESH_DIR for one run, at a path with a space."""
    folder = tmp_path / "fresh roots"
    folder.mkdir()
    return folder


def checkout_signed_on(folder: Path, record: dict[str, str]) -> Path:
    """A copy of the sources with signatures of this version that no one
    made, and a signer's record with the lines given: enough for
    scripts/rebuild to go as far as the root."""
    checkout = copy_sources(folder / "lock")
    signatures = checkout / "signatures" / VERSION
    signatures.mkdir(parents=True)
    (signatures / "lock.exe.sig").write_text("-----BEGIN PKCS7-----\n-----END PKCS7-----\n")
    (signatures / RECORD).write_text("".join(f"{name}={value}\n"
                                             for name, value in sorted(record.items())))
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
                       f"trust: signatures/{VERSION}/{RECORD} names no Debian release "
                       f"(no {DEBIAN}= line), so it cannot be rebuilt elsewhere: build it on "
                       "the signer's Debian release"),
    "archive of nothing": (["rebuild", "--archive", "file:///nonexistent"], {DEBIAN: CODENAME}, 1,
                           "rebuild: file:///nonexistent holds no suite of Debian "
                           f"{12 if CODENAME == 'bookworm' else 13} ({CODENAME}) "
                           f"(no dists/{CODENAME}/Release)"),
    "bad option": (["rebuild", "--archives"], None, 2, "usage: rebuild [--archive URL]..."),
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


def test_versions_that_the_mirror_does_not_have_are_named(tmp_path, fresh_dir):
    checkout = checkout_signed_on(tmp_path, {DEBIAN: CODENAME, "cmake": "0.0-1",
                                             "wixl": "0.0-2", "make": "(not installed)"})
    refused = run([checkout / "scripts" / "rebuild"], env={"LOCK_FRESH_DIR": str(fresh_dir)})
    assert refused.returncode == 1, refused.stdout + refused.stderr
    last = refused.stderr.splitlines()[-1]
    assert re.fullmatch(r"rebuild: recorded versions that \S+ does not have: cmake 0\.0-1, "
                        r"wixl 0\.0-2\. Give --archive URL of an archive that keeps old "
                        r"versions, .*", last), refused.stderr
    assert left_behind(fresh_dir) == []


def wait_for(condition, what: str, seconds: float = TIMEOUT):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} within {seconds} s")
        time.sleep(0.2)


def in_a_root(fresh_dir: Path) -> bool:
    """Whether a process runs in a root there (chrooted, as dpkg is)."""
    return any(re.match(r"process \d+ in ", line) for line in left_behind(fresh_dir))


# An interrupted run: the command, the signal, whether it goes to the whole
# process group (as Ctrl-C's does), what it waits for before the signal (a
# line of its output, or else a process in the root), and what an
# interrupted run never goes on to say.
INTERRUPTED = {
    "fresh-machine, SIGTERM while building": (["fresh-machine", CODENAME], signal.SIGTERM, False,
                                              f"fresh-machine {CODENAME}: running scripts/build",
                                              "scripts/build passed"),
    "rebuild, Ctrl-C while making the root": (["rebuild"], signal.SIGINT, True, None, " made in "),
    # No trap runs: the root stays on disk, but nothing in it runs or is mounted.
    "rebuild, SIGKILL while making the root": (["rebuild"], signal.SIGKILL, False, None,
                                               " made in "),
}


def start_and_interrupt(checkout: Path, fresh_dir: Path, output: Path, command: list,
                        signal_number: int, whole_group: bool,
                        awaited: str | None) -> tuple[int, int]:
    """Starts the command, and once it is well into the root, sends the
    signal; the lines of output before it, and the command's status."""
    with open(output, "w") as written:
        started = subprocess.Popen([checkout / "scripts" / command[0], *command[1:]],
                                   stdin=subprocess.DEVNULL, stdout=written,
                                   stderr=subprocess.STDOUT, start_new_session=True,
                                   env={**os.environ, "LOCK_FRESH_DIR": str(fresh_dir)})
    try:
        if awaited:
            wait_for(lambda: awaited in output.read_text(), f"line {awaited!r}")
        wait_for(lambda: in_a_root(fresh_dir), "process in the root")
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


@pytest.mark.parametrize("command, signal_number, whole_group, awaited, unsaid",
                         INTERRUPTED.values(), ids=INTERRUPTED)
def test_an_interrupted_run_stops_and_leaves_nothing(tmp_path, fresh_dir, command, signal_number,
                                                     whole_group, awaited, unsaid):
    checkout = checkout_signed_on(tmp_path, {DEBIAN: CODENAME})
    output = tmp_path / "output"
    before, status = start_and_interrupt(checkout, fresh_dir, output, command, signal_number,
                                         whole_group, awaited)
    said = output.read_text()
    assert status != 0, said
    # What ran in the root was ended there and then, not left to finish:
    # no more than the few lines already under way were written since.
    since = said.splitlines()[before:]
    assert len(since) <= 3 and unsaid not in said, "\n".join(since)
    if signal_number == signal.SIGKILL:
        # What ran in the root is killed with it, and its namespaces end with
        # that, a moment later; left alone, it would go on for minutes.
        time.sleep(2)
        assert [left for left in left_behind(fresh_dir) if not left.startswith("file ")] == [], said
        shutil.rmtree(fresh_dir)
    else:
        assert left_behind(fresh_dir) == [], said


@pytest.fixture(scope="module")
def signed_elsewhere(tmp_path_factory) -> Path:
    """A release signed on the other Debian release, pushed and published."""
    folder = tmp_path_factory.mktemp("signed elsewhere")
    signer = copy_sources(folder / "signer" / "lock")
    signing = run([signer / "tests" / "sign-on", OTHER, folder / "published"])
    assert signing.returncode == 0, signing.stdout + signing.stderr
    shutil.rmtree(signer)
    return folder / "published"


def test_a_release_signed_on_the_other_debian_is_rebuilt_and_verified(
        tmp_path, fresh_dir, signed_elsewhere):
    """The rebuilder's steps in docs/releasing.md, in order: clone the tag,
    scripts/rebuild, scripts/verify the downloads."""
    checkout = tmp_path / "rebuilder's place" / "lock"
    git(tmp_path, "clone", "--quiet", "--branch", f"v{VERSION}",
        signed_elsewhere / "lock.git", checkout)
    environment = {"LOCK_FRESH_DIR": str(fresh_dir)}
    rebuilding = run([checkout / "scripts" / "rebuild"], env=environment, cwd=checkout)
    assert rebuilding.returncode == 0, rebuilding.stdout + rebuilding.stderr
    release = "Debian 13 (trixie)" if OTHER == "trixie" else "Debian 12 (bookworm)"
    assert f"rebuild: making a root of {release} " in rebuilding.stdout
    downloads = signed_elsewhere / "downloads"
    built = checkout / "build" / "release"
    different = [name for name in RELEASE_FILES
                 if (built / name).read_bytes() != (downloads / name).read_bytes()]
    assert different == [], rebuilding.stdout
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
    checkout = tmp_path / "user's place" / "lock"
    git(tmp_path, "clone", "--quiet", "--branch", f"v{VERSION}",
        signed_elsewhere / "lock.git", checkout)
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
