"""scripts/bench rebuild: how long a user takes to a verdict on every file of
a release that was signed on the other Debian release than this machine's,
from `git clone` of the project's repository (its main branch, moved on past
the tag, with the attestation committed after it) to the last line of
scripts/verify of the seven published files, with nothing downloaded before;
and each step of it, the tag's scripts/rebuild's as it timed them; and the
same call again, warm, which takes the tag's tree that the first built.

Without a repository and its downloads, the release is first signed on the
other Debian release with a throwaway authority, and attested with a
throwaway OpenPGP key committed after the tag: that is the release
manager's part, and is not timed."""

import filecmp
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from builder import running
from builder.machine import debian_release
from builder.refusal import Refusal
from builder.version import project_version
from trust.debian_root import fresh_dir
from trust.front import Failed
from trust.rebuild import STEPS
from trust.sign_on import sign_on

OTHER = {"bookworm": "trixie", "trixie": "bookworm"}


def run_or_fail(command: list) -> running.Done:
    """A step of the release manager's part, which says why it failed."""
    done = running.run(command)
    if done.returncode != 0:
        raise Failed(f"{command[0]} failed (exit status {done.returncode}): "
                     f"{done.stderr.strip()}")
    return done


def tail(log: Path, lines: int = 20) -> str:
    return "".join(log.read_text(errors="replace").splitlines(keepends=True)[-lines:])


def attest_as_manager(downloads: Path, repository: Path, work: Path) -> None:
    """The release manager's attestation of the published SHA256SUMS,
    published beside it, and it and the key committed after the tag."""
    gpg = ["gpg", "--batch", "--quiet"]
    run_or_fail([*gpg, "--passphrase", "", "--quick-generate-key",
                 "Release Manager <release@lock.invalid>", "ed25519", "sign", "never"])
    listed = run_or_fail([*gpg, "--with-colons", "--list-secret-keys"]).stdout
    fingerprint = next(line.split(":")[9] for line in listed.splitlines()
                       if line.startswith("fpr:"))
    run_or_fail([*gpg, "--yes", "--armor", "--detach-sign",
                 "--output", downloads / "SHA256SUMS.asc", downloads / "SHA256SUMS"])
    manager = work / "manager"
    run_or_fail(["git", "clone", "--quiet", repository, manager])
    version = project_version(manager)
    attestations = manager / "signatures" / version / "attestations"
    attestations.mkdir(parents=True)
    (manager / "keys").mkdir(exist_ok=True)
    key = run_or_fail([*gpg, "--armor", "--export-options", "export-minimal",
                       "--export", fingerprint])
    (manager / "keys" / f"{fingerprint}.asc").write_text(key.stdout)
    shutil.copy(downloads / "SHA256SUMS.asc", attestations / f"{fingerprint}.asc")
    run_or_fail(["git", "-C", manager, "add", "keys", "signatures"])
    run_or_fail(["git", "-C", manager, "-c", "user.name=lock release",
                 "-c", "user.email=release@lock.invalid", "commit", "--quiet", "-m",
                 f"Attestation of {version}"])
    run_or_fail(["git", "-C", manager, "push", "--quiet", "origin", "HEAD"])


def verify(checkout: Path, files: list[Path], cache: Path, output: Path,
           progress: Path | None = None) -> tuple[int, float]:
    """scripts/verify of the files in the user's clone, its verdicts to
    `output` and the rest to `progress` (else to `output` too): its status
    and time."""
    started = time.monotonic()
    with open(output, "w") as stdout, open(progress or os.devnull, "w") as stderr:
        done = running.run([checkout / "scripts" / "verify", *files], cwd=checkout,
                           env={**os.environ, "LOCK_ROOT_CACHE": str(cache)},
                           stdout=stdout.fileno(),
                           stderr=stderr.fileno() if progress else subprocess.STDOUT)
    return done.returncode, time.monotonic() - started


def bench_rebuild(repository: Path | None, downloads: Path | None) -> None:
    work = Path(tempfile.mkdtemp(prefix="lock-bench-rebuild.", dir=fresh_dir()))
    # The throwaway key's home, in the system's temporary folder, whose path
    # is short: gpg's agent puts its sockets there, and a socket's path
    # cannot be much longer than 100 characters, which LOCK_FRESH_DIR's may be.
    gnupg = Path(tempfile.mkdtemp(prefix="lock-bench-gnupg."))
    os.environ["GNUPGHOME"] = str(gnupg)
    try:
        if repository is None:
            other = OTHER.get(debian_release(), "trixie")
            print(f"bench rebuild: signing a release on {other} and attesting it (not timed)",
                  flush=True)
            log = work / "signing.log"
            try:
                sign_on(other, work / "signed", [], log=log)
            except Refusal:
                # Refused before the root was begun (no roots here, no
                # mirror), it has no log.
                if log.is_file():
                    print(tail(log), end="")
                raise
            repository, downloads = work / "signed" / "lock.git", work / "signed" / "downloads"
            attest_as_manager(downloads, repository, work)
        measure(repository.absolute(), sorted(downloads.absolute().iterdir()), work)
    finally:
        running.run(["gpgconf", "--kill", "all"])
        shutil.rmtree(gnupg, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


def measure(repository: Path, files: list[Path], work: Path) -> None:
    started = time.monotonic()
    checkout = work / "user" / "lock"
    run_or_fail(["git", "clone", "--quiet", repository, checkout])
    clone = time.monotonic() - started
    # As a user who never made a root here: nothing downloaded before.
    status, verifying = verify(checkout, files, work / "cache", work / "verify.log",
                               work / "progress.log")
    total = time.monotonic() - started
    # Warm: the same call again, which takes the tag's tree that the first built.
    again, verifying_again = verify(checkout, files, work / "cache", work / "verify-again.log")

    print("scripts/verify of the published files said:")
    print("".join(f"  {line}" for line in
                  (work / "verify.log").read_text().splitlines(keepends=True)), end="")
    print("the published files, and whether the tag's rebuild under scripts/verify made the "
          "same bytes:")
    built = next(iter(sorted(checkout.glob("build/verify/v*/source/build/release"))), None)
    for file in files:
        verdict = "same" if built and (built / file.name).is_file() and \
            filecmp.cmp(file, built / file.name, shallow=False) else "differs"
        if file.name == "SHA256SUMS.asc":
            verdict = "(signed here, not built)"
        print(f"  {hashlib.sha256(file.read_bytes()).hexdigest()}  {file.name}  {verdict}")
    times = {"git clone of main": f"{clone:.1f}"}
    kept = next(iter(sorted(checkout.glob(f"build/verify/v*/source/{STEPS}"))), None)
    steps = json.loads(kept.read_text()) if kept else {}
    # None from a tag older than the times that scripts/rebuild keeps.
    for step in ("root", "packages", "build", "root removed"):
        times[f"{step} (scripts/rebuild)"] = f"{steps[step]:.1f}" if step in steps else ""
    times |= {"scripts/verify in all": f"{verifying:.1f}",
              "total, clone to verify's last line": f"{total:.1f}",
              "scripts/verify again, warm": f"{verifying_again:.1f}"}
    for step, seconds in times.items():
        print(f"{step:<34} {seconds:>6} s")
    for call, exited, log in (("scripts/verify", status, "progress.log"),
                              ("scripts/verify again", again, "verify-again.log")):
        if exited != 0:
            print(f"bench rebuild: {call} exited {exited}")
            print(tail(work / log), end="")
            raise Failed()
