"""Reading what gpg and gpgv say: gpgv's status lines of one block, as the
build and scripts/verify read them, and gpg's colon listing of a key file,
from transcripts of gpgv 2.2 and gpg 2.2 kept in fixtures/.

Covers: scripts/builder/attestation_check.py."""

import calendar
import time

import pytest

from builder.attestation_check import Key, Verdict, colon_field, listed_key, verdicts_of
from conftest import FIXTURES
from builder.refusal import Refusal
from builder.shown import shown

MANAGER = "1C3B2595EDBC09D0B6DE36B2171F603E9D4C9B9B"
REBUILDER = "D80A40308FEAE2C7AB7D4FE38C0D63167E0804EF"
LINE = 8  # where the block given to gpgv began in its file


def unreadable(reason: str) -> Verdict:
    return Verdict("unreadable", "?", reason=f"the signature at line {LINE} cannot be read: "
                   f"{reason}", line=LINE)


def at(utc: str) -> int:
    """A moment in UTC, to the second, as gpgv gives it."""
    return calendar.timegm(time.strptime(utc, "%Y-%m-%d %H:%M:%S"))


# Each transcript (fixtures/gpgv/NAME.status and .stderr, what `gpgv
# --status-fd 1` wrote of one block), gpgv's exit status, and the verdicts,
# each with the moment that its signature says it was made, where gpgv
# checked it, and when its key (or for expired, the signature) expired.
TRANSCRIPTS = {
    "good": (0, [Verdict("good", MANAGER, line=LINE, made=at("2026-12-19 01:06:57"))]),
    # The primary key is named, whichever of its subkeys signed.
    "subkey": (0, [Verdict("good", "9744D9FAC49F97E322A9209057C0B25263BD474E", line=LINE,
                           made=at("2026-12-19 01:12:38"))]),
    "bad": (1, [Verdict("bad", "171F603E9D4C9B9B", line=LINE)]),
    "no-key": (2, [Verdict("no-key", "F4DABA1F0DC9316D23622FD951721BAA498EC7E8", line=LINE)]),
    # gpgv itself exits 0 for these three, and calls the key expired as of
    # now: made two days before its key expired, a signature vouches still;
    # made after, it never did.
    "expired-key": (0, [Verdict("expired-since", "1BF663ADB4FD8B73987D7C336DB98DC65DCCDE3A",
                                at("2026-12-11 01:06:57"), line=LINE,
                                made=at("2026-12-09 01:06:57"))]),
    "signed-after-expiry": (0, [Verdict("expired-key",
                                        "D4AB0511EC842BDF62C6366831CFDD3814437383",
                                        at("2026-12-11 06:04:10"), line=LINE,
                                        made=at("2026-12-14 06:04:10"))]),
    # Made to expire a day after it was made, by a key that never expires;
    # gpgv exits 1.
    "expired-signature": (1, [Verdict("expired", "AB4E64434B5CF72AA7940954B8952E218F3EC942",
                                      at("2026-12-15 06:15:27"), line=LINE,
                                      made=at("2026-12-14 06:15:27"))]),
    "revoked-key": (0, [Verdict("revoked-key", "9068C428D39B66C3A6D58F66369E7937B5C7A559",
                                line=LINE, made=at("2026-12-19 01:06:57"))]),
    "two-signatures": (0, [Verdict("good", MANAGER, line=LINE, made=at("2026-12-19 01:06:57")),
                           Verdict("good", REBUILDER, line=LINE, made=at("2026-12-19 01:06:57"))]),
    # gpgv reads no signature of these at all, and says only NODATA.
    "one-character-changed": (2, [unreadable("CRC error; F37A78 - 90AD4A")]),
    "empty-armour": (2, [unreadable(
        "invalid armor header: -----END PGP SIGNATURE-----\\\\n")]),
    "good-then-broken": (2, [Verdict("good", MANAGER, line=LINE, made=at("2026-12-19 01:06:57")),
                             Verdict("error", "0000000000000000", line=LINE)]),
}


def transcript(name: str) -> tuple[str, str]:
    return ((FIXTURES / "gpgv" / f"{name}.status").read_text(),
            (FIXTURES / "gpgv" / f"{name}.stderr").read_text())


@pytest.mark.parametrize("name, returncode, verdicts",
                         [(name, *case) for name, case in TRANSCRIPTS.items()], ids=TRANSCRIPTS)
def test_a_verdict_on_every_signature_gpgv_read_and_on_what_it_could_not(name, returncode,
                                                                        verdicts):
    status, errors = transcript(name)
    assert verdicts_of(status, returncode, errors, LINE) == verdicts


def test_good_status_lines_yet_a_failure_leave_the_block_unreadable():
    """A block whose every signature gpgv calls good, and still fails on:
    some of it went unread."""
    status, errors = transcript("good")
    assert verdicts_of(status, 2, errors + "gpgv: read error: Input/output error\n", LINE) == \
        [Verdict("good", MANAGER, line=LINE, made=at("2026-12-19 01:06:57")),
         unreadable("read error: Input/output error")]


def test_nothing_said_is_unreadable():
    assert verdicts_of("", 2, "", LINE) == [unreadable("no reason given")]


def listing(name: str) -> str:
    return (FIXTURES / "listings" / f"{name}.colons").read_text()


def test_a_key_listed_with_its_subkeys_ids():
    assert listed_key(listing("subkey")) == Key(
        "9744D9FAC49F97E322A9209057C0B25263BD474E", "Subkey Signer <subkey@lock.invalid>",
        {"57C0B25263BD474E", "4573B606716D973E"})


def test_a_user_id_read_as_it_is_and_shown_escaped():
    """gpg writes a colon, a backslash and control characters as \\xHH: the
    user ID is read as it is, and shown with its escape sequence harmless."""
    key = listed_key(listing("escaped-user-id"))
    assert key.user_id == "Evil\x1b[31mRed:x\\y é <e@x>"
    assert str(key) == "Evil\\x1b[31mRed:x\\\\y é <e@x> (C0AABC824111F6F50359EF2DB49F21B22E7F079C)"


def test_a_secret_key_is_refused():
    with pytest.raises(Refusal, match="^holds a secret key: keys/ takes public keys alone"):
        listed_key(listing("secret-key"))


def test_more_than_one_key_is_refused():
    with pytest.raises(Refusal, match="^holds 2 keys: one key a file"):
        listed_key(listing("subkey") + listing("escaped-user-id"))


def test_no_key_listed_is_none():
    assert listed_key("") is None


# Text from outside and how it is shown: on one line, nothing in it acting
# on the terminal.
SHOWN = {
    "plain": ("keys/ABC.asc", "keys/ABC.asc"),
    "escape sequence": ("a\x1b[2Jb", "a\\x1b[2Jb"),
    "line break": ("one\ntwo\r", "one\\ntwo\\r"),
    "backslash": ("a\\n", "a\\\\n"),
    "not UTF-8": (b"caf\xe9".decode("utf-8", "surrogateescape"), "caf\\udce9"),
    "letters of any script": ("Ölçü 検証", "Ölçü 検証"),
}


@pytest.mark.parametrize("text, expected", SHOWN.values(), ids=SHOWN)
def test_shown_on_one_line(text, expected):
    assert shown(text) == expected


@pytest.mark.parametrize("field, expected", [
    ("plain", "plain"), ("a\\x3ab", "a:b"), ("\\x5cx3a", "\\x3a"), ("\\xc3\\xa9", "é")])
def test_colon_fields_unescaped_once(field, expected):
    assert colon_field(field) == expected
