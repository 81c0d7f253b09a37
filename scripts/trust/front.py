"""The work of the front scripts that build: scripts/build, scripts/attest
and scripts/test. Each installs what it needs, then execs the trust tool,
so that a signal to the script reaches the process that does the work,
which ends the tools that it runs (running.py) before it ends."""

import fcntl
import os
import shutil
import signal
import sys
from contextlib import contextmanager, suppress
from pathlib import Path

import psutil

from builder import running
from builder.attestation_check import notes_of
from builder.buildinfo import RECORD, read_record
from builder.others_clone import is_others_clone, others_clone
from builder.record import other_debian
from builder.refusal import Refusal
from builder.release_files import ATTESTATIONS_NAME, SUMS_NAME, release_names
from builder.shown import shown
from builder.stopping import STOPPING
from builder.version import project_version
from trust.build_path import check_build_path
from trust.scratch import scratch_folder
from trust.tools import ROOT, checkout_git

BUILD = ROOT / "build" / "release"
PYTHON = "/usr/bin/python3"

# LOCK_UNSIGNED, and what it may be.
UNSIGNED_VARIABLE = "LOCK_UNSIGNED"
YES, NO = {"1", "ON", "on", "yes", "true"}, {"", "0", "OFF", "off", "no", "false"}


class Failed(Refusal):
    """A step failed, and said why where it ran."""


def unsigned() -> bool:
    """Whether LOCK_UNSIGNED asks for the unsigned release files, ignoring
    committed signatures."""
    value = os.environ.get(UNSIGNED_VARIABLE, "")
    if value not in YES | NO:
        raise Refusal(f"{UNSIGNED_VARIABLE}={value!r} is neither yes nor no: set it to 1 for "
                      "the unsigned release files, or leave it unset for the signed release")
    return value in YES


def check_checkout_path() -> None:
    check_build_path(ROOT, "checkout")


# Less room than this left where the build writes, after a step failed, is
# taken for why it failed: CMake and make say it otherwise, or not at all.
ROOM_NEEDED = 1 << 20


def run_step(command: list, log: Path | None = None, env: dict | None = None) -> None:
    """Runs one step of the build, its output this process's own or to the
    log; Failed where it fails, saying so where the build's disk is full."""
    output = {"log": log} if log else {"stdout": None, "stderr": None}
    if running.run(command, cwd=ROOT, env=env, **output).returncode != 0:
        folder = next(folder for folder in (BUILD, *BUILD.parents) if folder.exists())
        room = os.statvfs(folder)
        left = room.f_bavail * room.f_frsize
        if left < ROOM_NEEDED:
            raise Failed(f"{shown(BUILD)}: no space left on its disk ({left:,} bytes free), "
                         "where the build writes: make room there, and build again")
        raise Failed()


def configure(log: Path | None = None) -> None:
    run_step(["cmake", "--preset", "release",
              f"-DLOCK_UNSIGNED={'ON' if unsigned() else 'OFF'}"], log)


@contextmanager
def one_build_at_a_time(name: str):
    """build/release, for this process alone until the block ends, first
    waiting, and saying so, for whoever holds it. The tools that the block
    runs hold its lock too, so that it is let go once the last of them has
    ended, however this process ends."""
    check_checkout_path()
    if is_others_clone(ROOT):
        raise others_clone(ROOT, name)
    BUILD.parent.mkdir(parents=True, exist_ok=True)
    with open(BUILD.parent / "release.lock", "a") as held:
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"{name}: waiting for another build of {shown(BUILD)} to end",
                  file=sys.stderr)
            with running.stopping_as_exceptions():
                fcntl.flock(held, fcntl.LOCK_EX)
        running.HELD.add(held.fileno())
        try:
            yield
        finally:
            running.HELD.discard(held.fileno())


def build_checkout(name: str, log: Path | None = None) -> None:
    """Configures build/release anew, so that it finds what was just
    installed and what LOCK_UNSIGNED asks for this build alone, and builds
    it."""
    with one_build_at_a_time(name):
        configure(log)
        make(log)


def make(log: Path | None = None) -> None:
    run_step(["cmake", "--build", "--preset", "release"], log)


def build(args, name: str = "build") -> int:
    """Builds this checkout's release files, as scripts/build does for it and
    scripts/sign once it has signed, and lists them: this version's alone,
    none of another's that an earlier build left beside."""
    build_checkout(name)
    files = [BUILD / released for released in release_names(project_version(ROOT))]
    missing = [file.name for file in files if not file.is_file()]
    if missing:
        raise Failed(f"the build left no {', '.join(missing)} in {shown(BUILD)}")
    for file in files:
        print(file)
    attestations = BUILD / ATTESTATIONS_NAME
    if attestations.is_file():
        print(attestations)
    else:
        print(f"(no {ATTESTATIONS_NAME}: no attestation of the signed release that vouches "
              "for it is committed; scripts/attest makes one)")
    print_notes(attestations)
    return 0


def print_notes(attestations: Path) -> None:
    """What time has changed of the attestations since they were made,
    indented beneath the list of files."""
    notes = notes_of(attestations)
    if notes.is_file():
        print("".join(f"  {line}" for line in notes.read_text().splitlines(keepends=True)),
              end="")


def check_as_released(version: str) -> None:
    """This checkout is the release as published: its tag, with the
    signatures committed in it, unchanged, and built signed."""
    tag = f"v{version}"
    if unsigned():
        raise Refusal(f"{UNSIGNED_VARIABLE} is set: an attestation is of the signed release, "
                      "as published")
    if checkout_git("rev-parse", "--git-dir").returncode != 0:
        if is_others_clone(ROOT):
            raise others_clone(ROOT, "attest")
        raise Refusal(f"not a git checkout: attest a clone of the release's tag ({tag})")
    if tag not in checkout_git("tag", "--points-at", "HEAD").stdout.split():
        raise Refusal(f"HEAD is not the tag {tag}: attest the release as tagged "
                      f"(git checkout {tag})")
    if not checkout_git("ls-files", f"signatures/{version}/*.sig").stdout.strip():
        raise Refusal(f"{tag} holds no committed signatures in signatures/{version}/: only a "
                      "signed release is attested")
    if checkout_git("diff", "--quiet", "HEAD", "--", ".", ":!keys",
           f":!signatures/{version}/attestations").returncode != 0:
        raise Refusal(f"files of {tag} are changed here (git status): attest the release as "
                      "tagged")


def gpg_runs() -> bool:
    try:
        return running.run(["gpg", "--version"]).returncode == 0
    except OSError:
        return False


class OtherDebian(Refusal):
    """Signed on another Debian release than this machine's: it builds the
    signer's bytes only in a root of the signer's (--rebuild)."""
    status = 3


def default_branch() -> str | None:
    """The branch that holds the project's current keys/: the default
    branch of the repository this clone came from, as last fetched, else
    main; None where the clone has neither."""
    remote = checkout_git("symbolic-ref", "--quiet", "refs/remotes/origin/HEAD").stdout.strip()
    for ref in (remote, "refs/heads/main"):
        if ref and checkout_git("rev-parse", "--verify", "--quiet",
                                f"{ref}^{{commit}}").returncode == 0:
            return ref
    return None


def project_keys(into: Path) -> str:
    """The project's keys/, which judge an attestation at any tag, copied
    into the folder given, and whose they are: this checkout's own where it
    is on a branch, else those of the default branch, since keys are
    committed, renewed and retired after a tag."""
    into.mkdir()
    branch = checkout_git("symbolic-ref", "--quiet", "HEAD").stdout.strip()
    ref = None if branch else default_branch()
    if ref is None:
        for file in (ROOT / "keys").glob("*"):
            if file.is_file() and not file.is_symlink():
                shutil.copyfile(file, into / file.name)
        return "keys/"
    listed = checkout_git("ls-tree", "-z", "--name-only", f"{ref}:keys")
    for name in filter(None, listed.stdout.split("\0")):
        shown_file = checkout_git("cat-file", "blob", f"{ref}:keys/{name}")
        if shown_file.returncode == 0 and "/" not in name:
            (into / name).write_text(shown_file.stdout)
    return f"keys/ of {ref.removeprefix('refs/heads/').removeprefix('refs/remotes/')}"


def commit_step(written: list[Path], version: str, fingerprint: str) -> str:
    """What the one who attested does next with the files written: on a
    branch, commit them; in a checkout of the tag, send them to the
    project, whose reviewers commit them to its main branch."""
    files = " ".join(shown(file) for file in written)
    if checkout_git("symbolic-ref", "--quiet", "HEAD").returncode == 0:
        return (f"Commit it: git add {files} && git commit -m \"Attestation of {version} by "
                f"{fingerprint}\"")
    return (f"Send it to the project, whose reviewers commit it to the main branch: {files} "
            "(this checkout is of the tag, on no branch)")


def attest_checkout(args) -> int:
    from builder.attestation_check import check_attestations
    from trust.vouching import attest_sums
    version = project_version(ROOT)
    check_as_released(version)
    if not gpg_runs():
        raise Refusal("gpg not found: install the Debian package gnupg, and import your key "
                      "into it (gpg --import), or plug in its smart card")
    signatures = ROOT / "signatures" / version
    if args.rebuild:
        from trust.rebuild import NAME, rebuild
        try:
            rebuild(args.archive)
        except Refusal as refusal:
            if str(refusal):
                print(f"{NAME}: {refusal}", file=sys.stderr)
            raise Failed(f"rebuilding v{version} failed") from None
    else:
        theirs = other_debian(read_record(signatures / RECORD))
        if theirs:
            raise OtherDebian(f"v{version} was signed on Debian {theirs}, another Debian "
                              "release than this machine's: attest it with --rebuild, which "
                              "builds it as the signer did")
        log = BUILD.parent / "attest.log"
        try:
            build_checkout("attest", log)
        except Failed:
            said = [line for line in log.read_text(errors="replace").splitlines()
                    if line.strip()][-3:]
            raise Failed(f"building v{version} failed, ending with:\n" + "\n".join(said)) \
                from None
    # Named from the checkout, as the release manager commits them.
    os.chdir(ROOT)
    sums, keys = BUILD.relative_to(ROOT) / SUMS_NAME, Path("keys")
    attestations = signatures.relative_to(ROOT) / "attestations"
    with scratch_folder("lock-keys-") as scratch:
        judging = scratch / "keys"
        whose = project_keys(judging)
        print(f"Judged by the project's keys, {whose}.")
        written = attest_sums(sums, judging, keys, attestations, args.key)
        print(commit_step(written, version, written[0].stem))
        # SHA256SUMS.asc anew, with this attestation checked among the others.
        check_attestations(sums.with_name(ATTESTATIONS_NAME), sums, judging, attestations)
    print(BUILD / ATTESTATIONS_NAME)
    return 0


def republish(sums: Path) -> int:
    """SHA256SUMS.asc of the release whose published SHA256SUMS is given,
    written to build/republish/<version>/: each attestation of its version
    committed here checked against it by this checkout's keys/, as a build
    checks its own."""
    from builder.attestation_check import check_attestations
    from builder.release_files import SUMS
    from trust.download import VERSION_FORM, identity
    version = identity(SUMS, sums)[1] if sums.is_file() else None
    if version is None or not VERSION_FORM.fullmatch(version):
        raise Refusal(f"{shown(sums)}: is not the SHA256SUMS of a release of lock: give the "
                      "SHA256SUMS published with the version to publish SHA256SUMS.asc of")
    folder = ROOT / "signatures" / version / "attestations"
    output = ROOT / "build" / "republish" / version / ATTESTATIONS_NAME
    output.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(sums, output.with_name(SUMS_NAME))
    check_attestations(output, output.with_name(SUMS_NAME), ROOT / "keys",
                       folder if folder.is_dir() else None)
    if not output.is_file():
        raise Refusal(f"no attestation of {version} that vouches for {shown(sums)} is "
                      f"committed in {shown(folder)}/: nothing to publish")
    print(output)
    print_notes(output)
    return 0


# Set in the suite's environment, and so in that of every process that it
# starts, those that outlive their parents among them (Wine's servers and
# services, gpg's agents): what holds it is ended with the suite.
SUITE_MARKER = "LOCK_SUITE_RUN"


def test(args) -> int:
    """The whole suite: the fast tests, the build, every module, then every
    case that was skipped, with its reason; with a TMPDIR of its own,
    removed at its end, and whatever of it is left then ended."""
    with one_build_at_a_time("test"), scratch_folder("lock-test-") as scratch:
        os.environ["TMPDIR"] = str(scratch)
        # The suite's alone, not this process's or its reaper's.
        suite = {**os.environ, SUITE_MARKER: scratch.name}
        try:
            configure()
            run_step([PYTHON, "-m", "pytest", "tests/unit"], env=suite)
            make()
            # The reports of this run alone, whichever modules run.
            shutil.rmtree(BUILD / "tests" / "reports", ignore_errors=True)
            status = running.run(["ctest", "--preset", "release", "--parallel",
                                  str(len(os.sched_getaffinity(0)))], cwd=ROOT, env=suite,
                                 stdout=None, stderr=None).returncode
        finally:
            end_marked(f"{SUITE_MARKER}={scratch.name}")
    run_step([PYTHON, "tests/skipped.py", BUILD / "tests" / "reports"])
    return 1 if status else 0


def end_marked(marker: str) -> None:
    """Ends each process whose environment holds the marker: asked first,
    then killed once the grace is over, which no signal cuts short."""
    marked = []
    for process in psutil.process_iter():
        try:
            if marker in (f"{key}={value}" for key, value in process.environ().items()):
                marked.append(process)
        except psutil.Error:  # ended meanwhile, or not ours to read
            continue
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
    try:
        for process in marked:
            with suppress(psutil.Error):
                process.terminate()
        for process in psutil.wait_procs(marked, timeout=running.GRACE)[1]:
            with suppress(psutil.Error):
                process.kill()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
