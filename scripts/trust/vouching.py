"""Vouching for a release: an attestation of the SHA256SUMS just built, made
with the user's own OpenPGP key through gpg and its agent, so that no secret
ever passes through here; and scripts/verify's verdict on a SHA256SUMS.asc,
by the keys in keys/ alone, read as the build's check of the committed
attestations reads them."""

import os
import subprocess
from pathlib import Path

from builder import running
from builder.armour import read_signatures
from builder.attestation_check import (GPG, NOTHING, PUBLIC_KEY_ARMOUR, Keyring,
                                       colon_records, last_line, moment, run_gpg, still_vouching,
                                       why_not)
from builder.refusal import Refusal
from builder.shown import shown
from trust.scratch import scratch_folder


def of_version(version: str | None) -> str:
    """The version that a SHA256SUMS was checked as, as each line names it."""
    return f"(lock {shown(version)})" if version else "(of no version of lock)"


def verify_attestations(signatures: Path, sums: Path, keys: Path,
                        version: str | None) -> tuple[list[tuple[bool, str]], bool]:
    """The verdict on a SHA256SUMS.asc over a SHA256SUMS of the version given
    (None where it names none), as lines, each marked True where it is bad:
    each signature's, then how many of the project's keys vouch; and
    whether the file vouches: none is bad and at least one of the project's
    keys vouches. A signature by a key revoked since, expired, retired or
    not the project's counts for nothing, and is not bad: the others
    decide. The lines leave the file's own name to the caller; a refusal is
    of a file that could not be checked."""
    blocks = read_signatures(signatures)
    if not sums.is_file():
        raise Refusal(f"not checked: {shown(sums)} cannot be read: give the SHA256SUMS that "
                      f"{shown(signatures.name)} signs, or put it beside it")
    of = of_version(version)
    named = f"{shown(sums.name)} {of}"
    said = []
    with Keyring(keys) as keyring:
        vouching = set()
        for verdict in keyring.check(blocks, sums):
            reason = why_not(verdict, keyring, named)
            if reason is None:
                # Counted once a key, however many of its signatures.
                vouching.add(verdict.key)
                said.append((False, f"good signature by {keyring.name(verdict.key)} over "
                                    f"{shown(sums)} {of}{still_vouching(verdict)}"))
            elif verdict.status == "no-key":
                said.append((False, reason))
            elif verdict.status in NOTHING:
                said.append((False, f"{reason}: it does not vouch"))
            else:
                said.append((True, f"BAD: {reason}"))
        bad = any(bad for bad, _ in said)
        # The project's keys are those it takes attestations by; a retired
        # key that vouches, for what it signed before, is counted beside them.
        retired = [key for key in vouching if keyring.key(key).retired]
        in_use = len(keyring.in_use())
        said.append((False, f"{len(vouching) - len(retired)} of the project's {in_use} keys "
                            f"in {shown(keys.name)}/ vouch for {named}"
                            + (f", and {len(retired)} retired" if retired else "")
                            + (", and a signature is bad" if bad else "")))
    return said, bool(vouching) and not bad


def write_whole(path: Path, data: bytes) -> None:
    """Writes the file by rename, so that a run cut short, even by SIGKILL,
    leaves it as it was or whole: staged beside its folder, since the build
    reads whatever keys/ holds as a key."""
    staged = path.parent.parent / f".{path.parent.name}-{path.name}.new"
    try:
        with open(staged, "wb") as written:
            written.write(data)
            written.flush()
            os.fsync(written.fileno())
        staged.replace(path)
    finally:
        staged.unlink(missing_ok=True)


def require_secret_key(key: str | None) -> None:
    """Refused where gpg has no secret key to attest with, in words that say
    what to do: none at all, or the one named, or the default, expired or
    revoked."""
    chosen = [key] if key else []
    listed = run_gpg(GPG, "--batch", "--with-colons", "--list-secret-keys", *chosen, home=None)
    records = colon_records(listed.stdout)
    secret = [record for record in records if record[0] == "sec"]
    if not secret:
        which = f"no secret key {shown(key)}" if key else "no secret key"
        home = os.environ.get("GNUPGHOME") or "~/.gnupg"
        raise Refusal(f"{which} in gpg's keyring ({shown(home)}): import yours (gpg "
                      "--import), plug in its smart card (gpg --card-status), or make one "
                      "(gpg --full-generate-key); another key is named with --key")
    if any(record[1] not in ("e", "r") for record in secret):
        return
    fingerprint = next(record[9] for record in records if record[0] == "fpr")
    if secret[0][1] == "r":
        raise Refusal(f"your key {fingerprint} has been revoked: make a new one (gpg "
                      "--full-generate-key), and attest with it")
    expired = moment(int(secret[0][6])) if secret[0][6].isdigit() else "some time ago"
    raise Refusal(f"your key {fingerprint} expired on {expired}: renew it (gpg "
                  f"--quick-set-expire {fingerprint} 2y), export it (gpg --armor "
                  f"--export-options export-minimal --export {fingerprint} > "
                  f"keys/{fingerprint}.asc), send it to the project, and attest again")


def exported_key(fingerprint: str) -> bytes:
    exported = run_gpg(GPG, "--batch", "--armor", "--export-options", "export-minimal",
                       "--export", fingerprint, home=None)
    if exported.returncode != 0 or PUBLIC_KEY_ARMOUR not in exported.stdout:
        raise Refusal(f"gpg could not export the public key {fingerprint}: "
                      f"{shown(last_line(exported.stderr))}")
    return exported.stdout.encode()


def judged(signature: Path, sums: Path, keys: Path) -> tuple[str, str | None]:
    """The verdict of the project's keys on a new attestation: its status,
    and why it does not vouch (None where it does)."""
    with Keyring(keys) as keyring:
        verdict = keyring.check(read_signatures(signature), sums)[0]
        return verdict.status, why_not(verdict, keyring, shown(sums.name))


def attest_sums(sums: Path, judging: Path, keys: Path, folder: Path, key: str | None) -> list[Path]:
    """Signs the SHA256SUMS with the user's key and writes the attestation to
    the folder, named by the key's fingerprint; and the key's public half to
    keys/ where the project's keys (`judging`, a folder of their own) lack
    it, or hold it as it was before its owner renewed it. Judged by the
    project's keys before anything is written: what they would not take is
    refused, and leaves nothing behind. The key written is added to
    `judging`, for the SHA256SUMS.asc made next. Returns the files written."""
    require_secret_key(key)
    with scratch_folder("lock-attestation-") as scratch:
        signature = Path(scratch) / "attestation.asc"
        # gpg's agent asks for a passphrase or a PIN where one is needed: the
        # terminal stays gpg's.
        local_user = ["--local-user", key] if key else []
        signing = running.run([GPG, "--armor", "--detach-sign", *local_user,
                               "--output", signature, sums], stdout=subprocess.DEVNULL,
                              env={**os.environ, "LC_ALL": "C"}, terminal=True)
        signer = shown(key) if key else "the default key"
        if signing.returncode != 0 or not signature.is_file():
            raise Refusal(f"gpg could not sign {shown(sums)} with {signer}: "
                          f"{shown(last_line(signing.stderr))}; check the key with gpg "
                          "--list-secret-keys, or name another with --key")
        checked = run_gpg(GPG, "--batch", "--status-fd", "1", "--verify", signature, sums,
                          home=None)
        valid = [line.split() for line in checked.stdout.splitlines()
                 if line.startswith("[GNUPG:] VALIDSIG ")]
        if checked.returncode != 0 or not valid:
            raise Refusal(f"gpg made a signature with {signer} that it does not verify "
                          f"itself: {shown(last_line(checked.stderr))}")
        fingerprint = valid[0][-1]
        judged_key = judging / f"{fingerprint}.asc"
        held = judged_key.read_bytes() if judged_key.exists() else None
        status, reason = judged(signature, sums, judging) if held else ("no-key", None)
        new_key = held is None or status == "expired-key"
        if new_key:
            # New to the project, or renewed since its copy: judged as the
            # key that its owner sends.
            judged_key.write_bytes(exported_key(fingerprint))
            status, reason = judged(signature, sums, judging)
        if reason is not None:
            raise Refusal(f"the project's keys would not take this attestation: {reason}; "
                          "nothing was written")
        folder.mkdir(parents=True, exist_ok=True)
        attestation = folder / f"{fingerprint}.asc"
        written = [attestation]
        if new_key:
            keys.mkdir(exist_ok=True)
            written.append(keys / f"{fingerprint}.asc")
            write_whole(written[1], judged_key.read_bytes())
        write_whole(attestation, signature.read_bytes())
    print(f"Attestation of {shown(sums)} by {fingerprint} written to {shown(attestation)}.")
    if new_key:
        print(f"Its public key, which the project did not hold as it is now, written to "
              f"{shown(written[1])}: the project accepts the attestation once that file is "
              "committed by a reviewed commit.")
    return written
