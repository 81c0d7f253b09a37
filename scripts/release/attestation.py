"""Attestations: OpenPGP signatures over a release's SHA256SUMS, by the
release manager and by anyone who rebuilt the release and got the same
bytes. Each is committed as signatures/<version>/attestations/<FINGERPRINT>.asc;
the keys whose attestations the project accepts are in keys/, one armoured
public key each, named by its fingerprint.

Every check is made by gpgv with a keyring made from keys/ alone, in a
GnuPG home of its own that is thrown away afterwards: nothing of the user's
own keyring or trust settings decides a verdict. gpg makes the keyring and
reads the keys; gpg and its agent make a signature, so that no secret ever
passes through here."""

import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from refusal import Refusal

GPG = os.environ.get("GPG") or "gpg"
GPGV = os.environ.get("GPGV") or "gpgv"
SIGNATURE_ARMOUR = "-----BEGIN PGP SIGNATURE-----"
SIGNATURE_END = "-----END PGP SIGNATURE-----"
PUBLIC_KEY_ARMOUR = "-----BEGIN PGP PUBLIC KEY BLOCK-----"
SECRET_KEY_ARMOUR = "-----BEGIN PGP PRIVATE KEY BLOCK-----"


@dataclass
class Key:
    fingerprint: str
    user_id: str
    key_ids: set  # the long key IDs of the key and its subkeys

    def __str__(self) -> str:
        return f"{self.user_id} ({self.fingerprint})"


@dataclass
class Verdict:
    """What gpgv said of one signature: good, bad (not over these bytes),
    expired-key, revoked-key, expired (the signature itself), no-key, or
    error; the fingerprint of its key where gpgv gave it, else its key ID."""
    status: str
    key: str
    expired: str = ""  # when the key expired, for expired-key


def run(*command, home: Path | None, **options) -> subprocess.CompletedProcess:
    """gpg or gpgv in the home given, or in the user's own where None."""
    env = {**os.environ, "LC_ALL": "C", **({"GNUPGHOME": str(home)} if home else {})}
    try:
        return subprocess.run([*map(str, command)], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, env=env, **options)
    except FileNotFoundError:
        raise Refusal(f"{command[0]} not found: checking attestations needs the Debian "
                      "packages gpg and gpgv; install them, or run scripts/build, which does")


def private_home() -> tempfile.TemporaryDirectory:
    """A GnuPG home of its own; gpg wants it readable by its owner alone."""
    home = tempfile.TemporaryDirectory(prefix="lock-gnupg-")
    os.chmod(home.name, 0o700)
    return home


def colon_records(output: str) -> list[list[str]]:
    return [line.split(":") for line in output.splitlines()]


def read_key(file: Path, home: Path) -> Key:
    """The one public key in a keys/ file, checked: armoured, public, alone,
    and named by its fingerprint."""
    try:
        text = file.read_text(errors="replace")
    except OSError as error:
        raise Refusal(f"{file}: cannot be read: {error.strerror}")
    shown = run(GPG, "--batch", "--with-colons", "--import-options", "show-only",
                "--import", file, home=home)
    records = colon_records(shown.stdout)
    if SECRET_KEY_ARMOUR in text or any(record[0] in ("sec", "ssb") for record in records):
        raise Refusal(f"{file}: holds a secret key: keys/ takes public keys alone "
                      "(gpg --armor --export FINGERPRINT); remove it from the sources")
    primaries = [record for record in records if record[0] == "pub"]
    if not text.lstrip().startswith(PUBLIC_KEY_ARMOUR) or not primaries:
        raise Refusal(f"{file}: is not an ASCII-armoured OpenPGP public key")
    if len(primaries) > 1:
        raise Refusal(f"{file}: holds {len(primaries)} keys: one key a file, named by its "
                      "fingerprint")
    fingerprints = [record[9] for record in records if record[0] == "fpr"]
    user_ids = [record[9] for record in records if record[0] == "uid"]
    fingerprint = fingerprints[0]
    if file.stem.upper() != fingerprint or file.suffix != ".asc":
        raise Refusal(f"{file}: holds the key {fingerprint}, and must be named "
                      f"{fingerprint}.asc")
    return Key(fingerprint, user_ids[0] if user_ids else "(no user ID)",
               {fpr[-16:] for fpr in fingerprints})


class Keyring:
    """The public keys of keys/, read and checked, and a keyring of them for
    gpgv, in a private home that lasts as long as this object is open."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.home_directory = private_home()
        self.home = Path(self.home_directory.name)
        files = sorted(folder.iterdir()) if folder.is_dir() else []
        self.keys = {key.fingerprint: key for key in
                     (read_key(file, self.home) for file in files if file.is_file())}
        self.keyring = self.home / "keyring.gpg"
        if self.keys:
            imported = run(GPG, "--batch", "--import", *files, home=self.home)
            if imported.returncode != 0:
                raise Refusal(f"{folder}: gpg could not import its keys: "
                              f"{last_line(imported.stderr)}")
            exported = run(GPG, "--batch", "--export", "--output", self.keyring, home=self.home)
            if exported.returncode != 0:
                raise Refusal(f"{folder}: gpg could not export its keys: "
                              f"{last_line(exported.stderr)}")
        else:
            self.keyring.write_bytes(b"")

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        # gpg starts an agent in the home as it imports; it ends with it.
        run("gpgconf", "--kill", "all", home=self.home)
        self.home_directory.cleanup()

    def key(self, key: str) -> Key | None:
        """The project's key with this fingerprint or key ID, if any."""
        return self.keys.get(key) or next(
            (found for found in self.keys.values() if key[-16:] in found.key_ids), None)

    def name(self, key: str) -> str:
        found = self.key(key)
        return str(found) if found else f"the key {key}, which is not in {self.folder.name}/"

    def check(self, signatures: Path, data: Path) -> list[Verdict]:
        """gpgv's verdict on each signature in the file, over the data. gpgv
        stops at the first bad signature, so each armoured block is given to
        it alone."""
        text = signatures.read_text(errors="replace")
        blocks = [SIGNATURE_ARMOUR + block.split(SIGNATURE_END, 1)[0] + SIGNATURE_END + "\n"
                  for block in text.split(SIGNATURE_ARMOUR)[1:]]
        verdicts = []
        for block in blocks:
            block_file = self.home / "signature.asc"
            block_file.write_text(block)
            verdicts += self.check_block(block_file, data)
        return verdicts

    def check_block(self, signatures: Path, data: Path) -> list[Verdict]:
        checked = run(GPGV, "--keyring", self.keyring, "--status-fd", "1", signatures, data,
                      home=self.home)
        verdicts = []
        expired = ""
        for line in checked.stdout.splitlines():
            words = line.split()
            if len(words) < 2 or words[0] != "[GNUPG:]":
                continue
            status, fields = words[1], words[2:]
            if status == "NEWSIG":
                verdicts.append(Verdict("error", "?"))
                expired = ""
            elif status == "KEYEXPIRED" and fields:
                expired = time.strftime("%Y-%m-%d", time.gmtime(int(fields[0])))
            elif not verdicts:
                continue
            elif status in ("GOODSIG", "BADSIG", "EXPKEYSIG", "REVKEYSIG", "EXPSIG"):
                verdicts[-1] = Verdict({"GOODSIG": "good", "BADSIG": "bad",
                                        "EXPKEYSIG": "expired-key", "REVKEYSIG": "revoked-key",
                                        "EXPSIG": "expired"}[status], fields[0], expired)
            elif status == "VALIDSIG" and fields:
                # The primary key's fingerprint comes last, whichever
                # subkey signed.
                verdicts[-1].key = fields[-1]
            elif status == "ERRSIG" and fields:
                missing = len(fields) > 5 and fields[5] == "9"
                verdicts[-1] = Verdict("no-key" if missing else "error",
                                       fields[6] if len(fields) > 6 and fields[6] != "-"
                                       else fields[0])
        return verdicts


def last_line(text: str) -> str:
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else "no reason given"


def read_signature_text(file: Path) -> str:
    try:
        text = file.read_text(errors="replace")
    except OSError as error:
        raise Refusal(f"{file}: cannot be read: {error.strerror}")
    if not text.lstrip().startswith(SIGNATURE_ARMOUR):
        raise Refusal(f"{file}: is not an ASCII-armoured OpenPGP signature")
    return text


def why_not(verdict: Verdict, keyring: Keyring, sums: Path) -> str | None:
    """Why a signature does not vouch for the SHA256SUMS, in words; None
    where it is good."""
    name = keyring.name(verdict.key)
    return {
        "good": None,
        "bad": f"the signature by {name} is not over these bytes of {sums.name}",
        "expired-key": f"made by {name}, whose key expired on {verdict.expired}",
        "revoked-key": f"made by {name}, whose key has been revoked",
        "expired": f"the signature by {name} has expired",
        "no-key": f"made by {name}: not one of the project's keys, and not checked",
        "error": "gpgv could not check this signature",
    }[verdict.status]


def check_attestations(output: Path, sums: Path, keys: Path, folder: Path | None) -> None:
    """SHA256SUMS.asc: every attestation in the folder, in fingerprint order,
    checked against the SHA256SUMS just built; none where the folder holds
    none (or is "-"). The first that does not vouch for these bytes stops the
    build, naming the file and its key."""
    attestations = sorted(folder.glob("*.asc")) if folder and folder.is_dir() else []
    output.unlink(missing_ok=True)
    if not attestations:
        return
    texts = []
    with Keyring(keys) as keyring:
        for attestation in attestations:
            text = read_signature_text(attestation)
            verdicts = keyring.check(attestation, sums)
            if len(verdicts) != 1:
                raise Refusal(f"{attestation}: holds {len(verdicts)} signatures gpgv can read; "
                              "an attestation is one signature, by the key it is named for")
            verdict = verdicts[0]
            reason = why_not(verdict, keyring, sums)
            if verdict.status == "no-key":
                reason = (f"made by the key {verdict.key}, which is not in {keys.name}/: add its "
                          f"public key to {keys.name}/ by a reviewed commit, or remove the "
                          "attestation")
            if reason:
                raise Refusal(f"{attestation}: {reason}")
            if verdict.key != attestation.stem.upper():
                raise Refusal(f"{attestation}: made by {keyring.name(verdict.key)}, not by the "
                              "key it is named for")
            texts.append(text if text.endswith("\n") else text + "\n")
            print(f"{output.name}: attested by {keyring.name(verdict.key)}")
    output.write_text("".join(texts))


def verify_attestations(signatures: Path, sums: Path, keys: Path) -> bool:
    """scripts/verify's verdict on a SHA256SUMS.asc over a SHA256SUMS: each
    signature's key and whether it is good over these bytes, then how many
    of the project's keys vouch. True where none is bad and at least one of
    the project's keys vouches."""
    def say(text):
        print(f"{signatures}: {text}")

    read_signature_text(signatures)
    if not sums.is_file():
        raise Refusal(f"{sums}: cannot be read: give the SHA256SUMS that {signatures.name} "
                      "signs, or put it beside it")
    with Keyring(keys) as keyring:
        verdicts = keyring.check(signatures, sums)
        if not verdicts:
            raise Refusal(f"{signatures}: holds no signature that gpgv can read")
        vouching = set()
        bad = False
        for verdict in verdicts:
            reason = why_not(verdict, keyring, sums)
            if reason is None:
                vouching.add(verdict.key)
                say(f"good signature by {keyring.name(verdict.key)} over {sums}")
            elif verdict.status == "no-key":
                say(reason)
            else:
                say(f"BAD: {reason}")
                bad = True
        say(f"{len(vouching)} of the project's {len(keyring.keys)} keys in {keys.name}/ vouch "
            f"for {sums.name}" + (", and a signature is bad" if bad else ""))
    return bool(vouching) and not bad


def users_home() -> str:
    return os.environ.get("GNUPGHOME") or "~/.gnupg"


def attest(sums: Path, keys: Path, folder: Path, key: str | None) -> None:
    """Signs the SHA256SUMS just built with the user's key, through gpg and
    its agent, and writes the attestation to the folder, named by the key's
    fingerprint; and the key's public half to keys/ where it is not there."""
    chosen = [key] if key else []
    listed = run(GPG, "--batch", "--with-colons", "--list-secret-keys", *chosen, home=None)
    if not any(record[0] == "sec" for record in colon_records(listed.stdout)):
        which = f"no secret key {key}" if key else "no secret key"
        raise Refusal(f"{which} in gpg's keyring ({users_home()}): import yours (gpg "
                      "--import), plug in its smart card (gpg --card-status), or make one "
                      "(gpg --full-generate-key); another key is named with --key")
    with tempfile.TemporaryDirectory(prefix="lock-attestation-") as scratch:
        signature = Path(scratch) / "attestation.asc"
        # gpg's agent asks for a passphrase or a PIN where one is needed: the
        # terminal stays gpg's.
        local_user = ["--local-user", key] if key else []
        signing = subprocess.run([GPG, "--armor", "--detach-sign", *local_user,
                                  "--output", str(signature), str(sums)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                 env={**os.environ, "LC_ALL": "C"})
        if signing.returncode != 0 or not signature.is_file():
            raise Refusal(f"gpg could not sign {sums} with {key or 'the default key'}: "
                          f"{last_line(signing.stderr)}; check the key with gpg "
                          "--list-secret-keys, or name another with --key")
        checked = run(GPG, "--batch", "--status-fd", "1", "--verify", signature, sums,
                      home=None)
        valid = [line.split() for line in checked.stdout.splitlines()
                 if line.startswith("[GNUPG:] VALIDSIG ")]
        if checked.returncode != 0 or not valid:
            raise Refusal(f"gpg made a signature with {key or 'the default key'} that it "
                          f"does not verify itself: {last_line(checked.stderr)}")
        fingerprint = valid[0][-1]
        public = keys / f"{fingerprint}.asc"
        new_key = not public.exists()
        if new_key:
            exported = run(GPG, "--batch", "--armor", "--export-options", "export-minimal",
                           "--export", fingerprint, home=None)
            if exported.returncode != 0 or PUBLIC_KEY_ARMOUR not in exported.stdout:
                raise Refusal(f"gpg could not export the public key {fingerprint}: "
                              f"{last_line(exported.stderr)}")
            keys.mkdir(exist_ok=True)
            public.write_text(exported.stdout)
        folder.mkdir(parents=True, exist_ok=True)
        attestation = folder / f"{fingerprint}.asc"
        shutil.copyfile(signature, attestation)
    print(f"Attestation of {sums} by {fingerprint} written to {attestation}.")
    if new_key:
        print(f"Its public key, which the project did not hold, written to {public}: the "
              "project accepts the attestation once that file is committed by a reviewed "
              "commit.")
    print(f"Commit it: git add {attestation}{f' {public}' if new_key else ''} && "
          f"git commit -m \"Attestation of {folder.parent.name} by {fingerprint}\"")
