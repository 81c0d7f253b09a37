"""Attestations: OpenPGP signatures over a release's SHA256SUMS, by the
release manager and by anyone who rebuilt the release and got the same
bytes, committed as signatures/<version>/attestations/<FINGERPRINT>.asc and
checked against the public keys of keys/.

Every check is made by gpgv with a keyring made from keys/ alone, in a
GnuPG home of its own that is thrown away afterwards: nothing of the user's
own keyring or trust settings decides a verdict. Nothing here needs gpg's
agent, which a fresh machine lacks.

Making an attestation, and scripts/verify's verdict on one, are
scripts/trust's (vouching.py)."""

import calendar
import os
import re
import stat
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from builder import running
from builder.armour import LARGEST, Block, read_signatures
from builder.refusal import Refusal
from builder.regular_file import not_regular, read_bounded
from builder.shown import shown

GPG = os.environ.get("GPG") or "gpg"
GPGV = os.environ.get("GPGV") or "gpgv"
PUBLIC_KEY_ARMOUR = "-----BEGIN PGP PUBLIC KEY BLOCK-----"
SECRET_KEY_ARMOUR = "-----BEGIN PGP PRIVATE KEY BLOCK-----"
SECRET_KEY_REFUSED = ("holds a secret key: keys/ takes public keys alone "
                      "(gpg --armor --export FINGERPRINT); remove it from the sources")


@dataclass
class Key:
    fingerprint: str
    user_id: str
    key_ids: set  # the long key IDs of the key and its subkeys
    packets: bytes = b""  # the key unarmoured, as gpgv reads a keyring
    revoked: bool = False
    retired: int = 0  # when the project retired it, where it has

    def __str__(self) -> str:
        return f"{shown(self.user_id)} ({self.fingerprint})"


@dataclass
class Verdict:
    """What gpgv said of one signature: good, bad (not over these bytes),
    expired-since (made while its key was valid, by a key that has expired
    since), expired-key (made after its key expired), revoked-key, expired
    (the signature itself), no-key, error, or unreadable (a block that is
    no signature gpgv can read, or none at all); the fingerprint of its key
    where gpgv gave it, else its key ID."""
    status: str
    key: str
    expired: int = 0  # when the key expired, or for expired, the signature
    reason: str = ""  # what cannot be read, and where, for unreadable
    line: int = 0  # where its block begins
    made: int = 0  # when the signature says it was made, where gpgv could check it


# What vouches for the bytes signed: a good signature, one made before its
# key expired, and one made before the project retired its key, which
# neither time nor the project's choice undoes.
VOUCHING = ("good", "expired-since", "retired-since")
# What counts for nothing and is not bad, which neither the build nor a
# verdict stops for: the others decide.
NOTHING = ("revoked-key", "expired", "retired-key", "no-key")
RETIRED_FORM = "%Y-%m-%dT%H:%M:%SZ"


def run_gpg(*command, home: Path | None, data: bytes = b"") -> running.Done:
    """gpg or gpgv in the home given, or in the user's own where None."""
    env = {**os.environ, "LC_ALL": "C", **({"GNUPGHOME": str(home)} if home else {})}
    try:
        return running.run(list(command), env=env, data=data)
    except FileNotFoundError:
        raise Refusal(f"{command[0]} not found: checking attestations needs the Debian "
                      "packages gpg and gpgv; install them, or run scripts/build, which does")


def colon_records(output: str) -> list[list[str]]:
    return [line.split(":") for line in output.splitlines()]


def colon_field(field: str) -> str:
    """A field of gpg's colon listing as it was: gpg writes a colon, a
    backslash and each control character as \\xHH, the rest as UTF-8."""
    return re.sub(rb"\\x([0-9a-fA-F]{2})", lambda found: bytes([int(found[1], 16)]),
                  field.encode("utf-8", "surrogateescape")).decode("utf-8", "replace")


def listed_key(listing: str) -> Key | None:
    """The key of gpg's colon listing of a key file; None where it lists
    none. Refused, without a name, where it lists a secret key or more than
    one key."""
    records = colon_records(listing)
    if any(record[0] in ("sec", "ssb") for record in records):
        raise Refusal(SECRET_KEY_REFUSED)
    primaries = [record for record in records if record[0] == "pub"]
    if not primaries:
        return None
    if len(primaries) > 1:
        raise Refusal(f"holds {len(primaries)} keys: one key a file, named by its fingerprint")
    fingerprints = [record[9] for record in records if record[0] == "fpr"]
    user_ids = [colon_field(record[9]) for record in records if record[0] == "uid"]
    return Key(fingerprints[0], user_ids[0] if user_ids else "(no user ID)",
               {fpr[-16:] for fpr in fingerprints}, revoked=primaries[0][1] == "r")


def read_key(file: Path, home: Path) -> Key:
    """The one public key in a keys/ file, checked: a regular file in the
    tree, armoured, public, alone, and named by its fingerprint. gpg reads
    the bytes read here, so that the file checked is the file read."""
    try:
        data = read_bounded(file, LARGEST, links=False)
    except Refusal as refusal:
        raise Refusal(f"{shown(file)}: {refusal}")
    text = data.decode("utf-8", "replace")
    listing = run_gpg(GPG, "--batch", "--no-autostart", "--with-colons", "--show-keys",
                      home=home, data=data)
    if SECRET_KEY_ARMOUR in text:
        raise Refusal(f"{shown(file)}: {SECRET_KEY_REFUSED}")
    try:
        key = listed_key(listing.stdout)
    except Refusal as refusal:
        raise Refusal(f"{shown(file)}: {refusal}")
    if not text.lstrip().startswith(PUBLIC_KEY_ARMOUR) or key is None:
        raise Refusal(f"{shown(file)}: is not an ASCII-armoured OpenPGP public key")
    if file.stem.upper() != key.fingerprint or file.suffix != ".asc":
        raise Refusal(f"{shown(file)}: holds the key {key.fingerprint}, and must be named "
                      f"{key.fingerprint}.asc")
    packets = home / "key.gpg"
    unwrapped = run_gpg(GPG, "--batch", "--no-autostart", "--yes", "--dearmor", "--output",
                        packets, home=home, data=data)
    if unwrapped.returncode != 0 or not packets.is_file():
        raise Refusal(f"{shown(file)}: gpg could not read its armour: "
                      f"{shown(last_line(unwrapped.stderr))}")
    key.packets = packets.read_bytes()
    packets.unlink()
    return key


def read_retirement(file: Path, keys: dict) -> int:
    """When keys/<FINGERPRINT>.retired says that the project retired the
    key beside it."""
    try:
        text = read_bounded(file, 100, links=False).decode("ascii").strip()
        moment = calendar.timegm(time.strptime(text, RETIRED_FORM))
    except (Refusal, UnicodeDecodeError, ValueError):
        raise Refusal(f"{shown(file)}: says when its key was retired, as one line in UTC "
                      f"such as {time.strftime(RETIRED_FORM, time.gmtime(0))}") from None
    if file.stem.upper() not in keys:
        raise Refusal(f"{shown(file)}: retires a key that is not in {shown(file.parent.name)}/: "
                      f"a retired key is kept, as {file.stem.upper()}.asc beside it")
    return moment


def entries(folder: Path) -> list[Path]:
    """What a folder of the tree holds, in name order; none where it is
    missing. A link is refused: what it holds must be inside the tree."""
    try:
        mode = folder.lstat().st_mode
    except FileNotFoundError:
        return []
    if not stat.S_ISDIR(mode):
        raise Refusal(f"{shown(folder)}: {not_regular(folder, mode, 'a folder')}")
    return sorted(folder.iterdir())


class Keyring:
    """The public keys of keys/, and a keyring of them for gpgv, in a
    private home that lasts as long as this object is open."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.home_directory = tempfile.TemporaryDirectory(prefix="lock-gnupg-")
        self.home = Path(self.home_directory.name)
        try:
            files = entries(folder)
            retirements = [file for file in files if file.suffix == ".retired"]
            self.keys = {key.fingerprint: key for key in
                         (read_key(file, self.home) for file in files
                          if file not in retirements)}
            for file in retirements:
                self.keys[file.stem.upper()].retired = read_retirement(file, self.keys)
        except Refusal:
            self.home_directory.cleanup()
            raise
        # The keys' packets one after the other are what gpg would export,
        # without importing them through an agent first.
        self.keyring = self.home / "keyring.gpg"
        self.keyring.write_bytes(b"".join(key.packets for key in self.keys.values()))

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.home_directory.cleanup()

    def key(self, key: str) -> Key | None:
        """By fingerprint or key ID."""
        return self.keys.get(key) or next(
            (found for found in self.keys.values() if key[-16:] in found.key_ids), None)

    def in_use(self) -> list[Key]:
        """The keys that the project takes new attestations by."""
        return [key for key in self.keys.values() if not key.revoked and not key.retired]

    def name(self, key: str) -> str:
        found = self.key(key)
        return str(found) if found else \
            f"the key {shown(key)}, which is not in {shown(self.folder.name)}/"

    def check(self, blocks: list[Block], data: Path) -> list[Verdict]:
        """A verdict on every block of a file, over the data: each whole
        block is given to gpgv alone, since it stops at the first bad one."""
        verdicts = []
        for block in blocks:
            if block.fault:
                verdicts.append(Verdict("unreadable", "?", reason=block.fault, line=block.line))
                continue
            block_file = self.home / "signature.asc"
            block_file.write_bytes(block.armour)
            checked = run_gpg(GPGV, "--keyring", self.keyring, "--status-fd", "1", block_file,
                              data, home=self.home)
            verdicts += [self.retirement(verdict) for verdict in
                         verdicts_of(checked.stdout, checked.returncode, checked.stderr,
                                     block.line)]
        return verdicts

    def retirement(self, verdict: Verdict) -> Verdict:
        """A verdict of gpgv's as the project's retirement of the key has it:
        made before then, a signature that vouched vouches still."""
        key = self.key(verdict.key)
        if key is None or not key.retired or verdict.status not in VOUCHING:
            return verdict
        verdict.expired = key.retired
        verdict.status = "retired-since" if verdict.made and verdict.made < key.retired \
            else "retired-key"
        return verdict


def verdicts_of(status_lines: str, returncode: int, errors: str, line: int) -> list[Verdict]:
    """gpgv's verdict on each signature of the block that begins at the line.
    A block of which gpgv read no signature, or not all (it says NODATA, or
    fails where every signature it read is good), is unreadable besides,
    with gpgv's first word on it."""
    verdicts = []
    expired = None  # when the key of the signature being read expired, if it has
    unread = False
    for status_line in status_lines.splitlines():
        words = status_line.split()
        if len(words) < 2 or words[0] != "[GNUPG:]":
            continue
        status, fields = words[1], words[2:]
        if status == "NEWSIG":
            verdicts.append(Verdict("error", "?", line=line))
            expired = None
        elif status == "NODATA":
            unread = True
        elif status == "KEYEXPIRED" and fields and fields[0].isdigit():
            expired = int(fields[0])
        elif not verdicts:
            continue
        elif status in ("GOODSIG", "BADSIG", "EXPKEYSIG", "REVKEYSIG", "EXPSIG"):
            verdicts[-1] = Verdict({"GOODSIG": "good", "BADSIG": "bad",
                                    "EXPKEYSIG": "expired-key", "REVKEYSIG": "revoked-key",
                                    "EXPSIG": "expired"}[status], fields[0],
                                   expired or 0, line=line)
        elif status == "VALIDSIG" and fields:
            # The primary key's fingerprint comes last, whichever
            # subkey signed.
            verdicts[-1].key = fields[-1]
            if len(fields) > 2 and fields[2].isdigit():
                made = int(fields[2])
                verdicts[-1].made = made
                # gpgv calls a key expired as of now: a signature that the
                # key made before then vouches as it did.
                if verdicts[-1].status == "expired-key" and expired and made < expired:
                    verdicts[-1].status = "expired-since"
            # The signature's own expiry, for one that has expired.
            if verdicts[-1].status == "expired" and len(fields) > 3 and fields[3].isdigit():
                verdicts[-1].expired = int(fields[3])
        elif status == "ERRSIG" and fields:
            missing = len(fields) > 5 and fields[5] == "9"
            verdicts[-1] = Verdict("no-key" if missing else "error",
                                   fields[6] if len(fields) > 6 and fields[6] != "-"
                                   else fields[0], line=line)
    if unread or not verdicts or \
            (returncode != 0 and all(verdict.status == "good" for verdict in verdicts)):
        said = [said_line.removeprefix("gpgv: ") for said_line in errors.splitlines()
                if said_line.startswith("gpgv: ") and not said_line[6:].lstrip().startswith(
                    ("Signature made", "using", "Good signature", "BAD signature"))]
        verdicts.append(Verdict("unreadable", "?", line=line, reason=(
            f"the signature at line {line} cannot be read: "
            f"{shown(said[0] if said else last_line(errors))}")))
    return verdicts


def moment(timestamp: int) -> str:
    """A moment to the second, in UTC: where two moments' order is the
    verdict, a day alone could not tell it."""
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(timestamp))


def last_line(text: str) -> str:
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else "no reason given"


def why_not(verdict: Verdict, keyring: Keyring, sums: str) -> str | None:
    """Why a signature does not vouch for the SHA256SUMS named, in words;
    None where it vouches."""
    if verdict.status in VOUCHING:
        return None
    name = keyring.name(verdict.key)
    made = f" on {moment(verdict.made)}" if verdict.made else ""
    return {
        "bad": f"the signature by {name} is not over these bytes of {sums}",
        "expired-key": f"made by {name}{made} over {sums}, after its key expired on "
                       f"{moment(verdict.expired)}",
        "revoked-key": f"made by {name} over {sums}, whose key has been revoked",
        "retired-key": f"made by {name}{made} over {sums}, after the project retired its key "
                       f"on {moment(verdict.expired)}",
        "expired": f"the signature by {name} over {sums}{made.replace(' on', ', made on')}, "
                   f"expired on {moment(verdict.expired)}, as its signer set it to",
        "no-key": f"made by {name}, over {sums}: not one of the project's keys, and not "
                  "checked",
        "error": f"gpgv could not check the signature at line {verdict.line}",
        "unreadable": verdict.reason,
    }[verdict.status]


def still_vouching(verdict: Verdict) -> str:
    """What is said of a signature that vouches, beyond that it is good."""
    since = {"expired-since": "by a key that expired since",
             "retired-since": "before the project retired its key"}.get(verdict.status)
    return f", made on {moment(verdict.made)}, {since} on {moment(verdict.expired)}" \
        if since else ""


def notes_of(output: Path) -> Path:
    """Where the build keeps what it says of SHA256SUMS.asc in its closing
    list: what time has changed of the attestations since they were made."""
    return output.with_name(f"{output.name}.notes")


def check_attestations(output: Path, sums: Path, keys: Path, folder: Path | None) -> None:
    """SHA256SUMS.asc: every attestation in the folder (none for None),
    in fingerprint order, checked against the SHA256SUMS just built. The
    first that does not vouch for these bytes stops the build, naming the
    file and its key. Neither time nor what the project did to a key since
    stops a build: what counts for nothing is left out, and noted for the
    closing list with what vouches still after its key expired or was
    retired. None is written where none is left."""
    attestations = [entry for entry in entries(folder) if entry.name.endswith(".asc")] \
        if folder else []
    output.unlink(missing_ok=True)
    notes = notes_of(output)
    notes.unlink(missing_ok=True)
    if not attestations:
        return
    armour = []
    noted = []
    with Keyring(keys) as keyring:
        for attestation in attestations:
            named = shown(attestation)
            try:
                blocks = read_signatures(attestation, links=False)
            except Refusal as refusal:
                raise Refusal(f"{named}: {refusal}")
            verdicts = keyring.check(blocks, sums)
            unreadable = [verdict for verdict in verdicts if verdict.status == "unreadable"]
            if unreadable:
                raise Refusal(f"{named}: {unreadable[0].reason}")
            if len(verdicts) != 1:
                raise Refusal(f"{named}: holds {len(verdicts)} signatures gpgv can read; "
                              "an attestation is one signature, by the key it is named for")
            verdict = verdicts[0]
            reason = why_not(verdict, keyring, shown(sums.name))
            if verdict.status in NOTHING and verdict.status != "no-key":
                noted.append(f"{output.name}: left out {named}: {reason}; it does not vouch\n")
                continue
            if verdict.status == "no-key":
                reason = (f"made by the key {shown(verdict.key)}, which is not in "
                          f"{shown(keys.name)}/: add its public key to {shown(keys.name)}/ by a "
                          "reviewed commit (a key that leaves the project is retired, and "
                          "kept), or remove the attestation")
            if reason:
                raise Refusal(f"{named}: {reason}")
            if verdict.key != attestation.stem.upper():
                raise Refusal(f"{named}: made by {keyring.name(verdict.key)}, not by the key it "
                              "is named for")
            # One whole block, and nothing else: the attestation as made.
            armour.append(blocks[0].armour)
            said = f"attested by {keyring.name(verdict.key)}{still_vouching(verdict)}"
            print(f"{output.name}: {said}")
            if verdict.status != "good":
                noted.append(f"{output.name}: {said}; it vouches still\n")
    if armour:
        output.write_bytes(b"".join(armour))
    if noted:
        notes.write_text("".join(noted))
