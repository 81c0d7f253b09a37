"""Vouching for a release: an attestation of the SHA256SUMS just built,
made with the user's own OpenPGP key through gpg and its agent, so that no
secret ever passes through here; and scripts/verify's verdict on a
SHA256SUMS.asc, by the keys in keys/ alone, as the build's check of the
committed attestations reads them (attestation_check.py)."""

import os
import subprocess
from pathlib import Path

from builder import running
from builder.armour import read_signatures
from builder.attestation_check import (GPG, PUBLIC_KEY_ARMOUR, Keyring, colon_records,
                                       expired_since, last_line, run, why_not)
from builder.refusal import Refusal
from builder.shown import shown
from trust.scratch import scratch_folder


def of_version(version: str | None) -> str:
    """The version that a SHA256SUMS was checked as, as each line names it."""
    return f"(lock {shown(version)})" if version else "(of no version of lock)"


def verify_attestations(signatures: Path, sums: Path, keys: Path,
                        version: str | None) -> tuple[list[tuple[bool, str]], bool]:
    """scripts/verify's verdict on a SHA256SUMS.asc over a SHA256SUMS of the
    version given (None where it names none): each signature's key and
    whether it vouches for these bytes, and each part of the file that
    cannot be read, then how many of the project's keys vouch, as lines,
    each marked True where it is bad, and each naming the version; and
    whether the file vouches: none is bad or unreadable and at least one of
    the project's keys vouches. A signature by a key revoked since, or one
    that has expired as its signer set it to, like one by a key that is not
    the project's, counts for nothing, and is not bad: the others decide. Every line, and every refusal, leaves the
    file's own name to the caller."""
    blocks = read_signatures(signatures)
    if not sums.is_file():
        raise Refusal(f"{shown(sums)}: cannot be read: give the SHA256SUMS that "
                      f"{shown(signatures.name)} signs, or put it beside it")
    of = of_version(version)
    named = f"{shown(sums.name)} {of}"
    said = []
    with Keyring(keys) as keyring:
        verdicts = keyring.check(blocks, sums)
        vouching = set()
        bad = False
        for verdict in verdicts:
            reason = why_not(verdict, keyring, named)
            if reason is None:
                # Counted once a key, however many of its signatures.
                vouching.add(verdict.key)
                said.append((False, f"good signature by {keyring.name(verdict.key)} over "
                                    f"{shown(sums)} {of}{expired_since(verdict)}"))
            elif verdict.status == "no-key":
                said.append((False, reason))
            elif verdict.status in ("revoked-key", "expired"):
                said.append((False, f"{reason}: it does not vouch"))
            else:
                said.append((True, f"BAD: {reason}"))
                bad = True
        said.append((False, f"{len(vouching)} of the project's {len(keyring.keys)} keys in "
                            f"{shown(keys.name)}/ vouch for {named}"
                            + (", and a signature is bad" if bad else "")))
    return said, bool(vouching) and not bad


def users_home() -> str:
    return os.environ.get("GNUPGHOME") or "~/.gnupg"


def write_whole(path: Path, data: bytes) -> None:
    """Writes the file by rename, so that a run cut short, even by SIGKILL,
    leaves it as it was or whole: first under a name of its own beside its
    folder (the build reads whatever keys/ holds as a key), which the next
    run writes over should a kill leave it there."""
    staged = path.parent.parent / f".{path.parent.name}-{path.name}.new"
    try:
        with open(staged, "wb") as written:
            written.write(data)
            written.flush()
            os.fsync(written.fileno())
        staged.replace(path)
    finally:
        staged.unlink(missing_ok=True)


def attest(sums: Path, keys: Path, folder: Path, key: str | None) -> None:
    """Signs the SHA256SUMS just built with the user's key, through gpg and
    its agent, and writes the attestation to the folder, named by the key's
    fingerprint; and the key's public half to keys/ where it is not there."""
    chosen = [key] if key else []
    listed = run(GPG, "--batch", "--with-colons", "--list-secret-keys", *chosen, home=None)
    if not any(record[0] == "sec" for record in colon_records(listed.stdout)):
        which = f"no secret key {shown(key)}" if key else "no secret key"
        raise Refusal(f"{which} in gpg's keyring ({shown(users_home())}): import yours (gpg "
                      "--import), plug in its smart card (gpg --card-status), or make one "
                      "(gpg --full-generate-key); another key is named with --key")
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
        checked = run(GPG, "--batch", "--status-fd", "1", "--verify", signature, sums,
                      home=None)
        valid = [line.split() for line in checked.stdout.splitlines()
                 if line.startswith("[GNUPG:] VALIDSIG ")]
        if checked.returncode != 0 or not valid:
            raise Refusal(f"gpg made a signature with {signer} that it does not verify "
                          f"itself: {shown(last_line(checked.stderr))}")
        fingerprint = valid[0][-1]
        public = keys / f"{fingerprint}.asc"
        new_key = not public.exists()
        if new_key:
            exported = run(GPG, "--batch", "--armor", "--export-options", "export-minimal",
                           "--export", fingerprint, home=None)
            if exported.returncode != 0 or PUBLIC_KEY_ARMOUR not in exported.stdout:
                raise Refusal(f"gpg could not export the public key {fingerprint}: "
                              f"{shown(last_line(exported.stderr))}")
            keys.mkdir(exist_ok=True)
            write_whole(public, exported.stdout.encode())
        folder.mkdir(parents=True, exist_ok=True)
        attestation = folder / f"{fingerprint}.asc"
        write_whole(attestation, signature.read_bytes())
    print(f"Attestation of {shown(sums)} by {fingerprint} written to {shown(attestation)}.")
    if new_key:
        print(f"Its public key, which the project did not hold, written to {shown(public)}: the "
              "project accepts the attestation once that file is committed by a reviewed "
              "commit.")
    print(f"Commit it: git add {shown(attestation)}{f' {shown(public)}' if new_key else ''} && "
          f"git commit -m \"Attestation of {shown(folder.parent.name)} by {fingerprint}\"")
