"""Signing as code-signing keys are really held: a key generated on a token
of the test's own (SoftHSM2, reached through PKCS#11), and files signed by
another tool and handed back in two rounds. Each with a timestamp from an
authority of the test's own, with the installed osslsigncode and Debian
12's 2.5.

Covers: scripts/sign with a key on a token (scripts/trust/keys.py,
secret_file.py) and with --import (scripts/trust/sign.py)."""

import os
import secrets
import shlex
import shutil
import subprocess
import sysconfig
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from signing import (CERTIFICATE_FAILURES, MSI, REFUSED_SECRET_FILES, VERSION,  # noqa: F401
                     Authority, assert_kept_secret, authority, copy_sources, first_on_path,
                     old_osslsigncode, osslsigncode, recorder, release, script, secret_file,
                     timestamp_of, timestamps, with_signatures_of)

MODULE = Path("/usr/lib/softhsm/libsofthsm2.so")
# OpenSC's PKCS#11 module that logs every call before passing it on to the
# module that PKCS11SPY names: how the tests count the token's logins.
SPY = next(Path("/usr/lib").glob("*/pkcs11/pkcs11-spy.so"), None)
TOKEN = "lock-test"
# A shared library that every machine has, and that is no PKCS#11 module.
LIBC = Path("/usr/lib", sysconfig.get_config_var("MULTIARCH"), "libc.so.6")
SIGNATURES = Path("signatures") / VERSION


class Token:
    """A SoftHSM2 token of its own, its keys generated on it, each with a
    certificate from the authority beside it."""

    def __init__(self, folder: Path, authority: Authority):
        (folder / "tokens").mkdir(parents=True)
        self.folder = folder
        self.config = folder / "softhsm2.conf"
        self.config.write_text(f"directories.tokendir = {folder / 'tokens'}\n"
                               "objectstore.backend = file\nlog.level = ERROR\n")
        self.pin = secrets.token_hex(8)
        self.pin_file = secret_file(folder / "pin", self.pin + "\n")
        # The PINs go to the tools through the environment, never a command line.
        self.env = {**os.environ, "SOFTHSM2_CONF": str(self.config), "PIN": self.pin,
                    "SO_PIN": secrets.token_hex(8)}
        self.tool("--init-token", "--label", TOKEN, "--so-pin", "env:SO_PIN")
        self.tool("--token-label", TOKEN, "--login", "--so-pin", "env:SO_PIN",
                  "--init-pin", "--pin", "env:PIN")
        self.authority = authority
        self.key("signer", "codeSigning", "01")
        self.key("server", "serverAuth", "02")
        # Valid for two days, ten days ago, and ten days on.
        self.key("expired", "codeSigning", "03", clock="-10d")
        self.key("future", "codeSigning", "04", clock="+10d")

    def tool(self, *args):
        subprocess.run(["pkcs11-tool", "--module", MODULE, *args], env=self.env, check=True,
                       capture_output=True)

    def key(self, label: str, usage: str, key_id: str, clock: str | None = None) -> None:
        self.tool("--token-label", TOKEN, "--login", "--pin", "env:PIN", "--keypairgen",
                  "--key-type", "rsa:2048", "--label", label, "--id", key_id)
        # The engine reads the PIN from a file without a line break.
        pin = self.folder / "pin-for-openssl"
        pin.write_text(self.pin)
        ext = self.folder / f"{label}.ext"
        ext.write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                       f"extendedKeyUsage={usage}\n")
        request, certificate = self.folder / f"{label}.csr", self.folder / f"{label}.pem"
        subprocess.run(["openssl", "req", "-new", "-engine", "pkcs11", "-keyform", "engine",
                        "-key", f"{self.uri(label)};type=private;pin-source=file:{pin}",
                        "-subj", f"/CN=lock test token {label}", "-out", request],
                       env={**self.env, "OPENSSL_CONF": "/dev/null"}, check=True,
                       capture_output=True)
        pin.unlink()
        self.authority.sign_request(request, ext, certificate, clock)
        der = self.folder / f"{label}.der"
        subprocess.run(["openssl", "x509", "-in", certificate, "-outform", "DER", "-out", der],
                       check=True)
        self.tool("--token-label", TOKEN, "--login", "--pin", "env:PIN", "--write-object", der,
                  "--type", "cert", "--label", label, "--id", key_id)

    @staticmethod
    def uri(label: str) -> str:
        return f"pkcs11:token={TOKEN};object={label}"


@pytest.fixture(scope="module")
def token(tmp_path_factory, authority) -> Token:
    return Token(tmp_path_factory.mktemp("token"), authority)


def spied(token: Token, folder: Path) -> tuple[dict, Path]:
    """The environment that reaches the token through the spy, and the
    spy's log."""
    if SPY is None:
        pytest.skip("counting the token's logins needs OpenSC's pkcs11-spy.so (opensc-pkcs11)")
    log = folder / "pkcs11-calls"
    return {"SOFTHSM2_CONF": str(token.config), "LOCK_PKCS11_MODULE": str(SPY),
            "PKCS11SPY": str(MODULE), "PKCS11SPY_OUTPUT": str(log)}, log


def logins(log: Path) -> int:
    """How many times the token was asked for the PIN."""
    return log.read_text().count(" C_Login\n") if log.exists() else 0


@pytest.fixture(scope="module", params=["installed", "2.5"])
def signing_tools(request, tmp_path_factory) -> dict:
    """The environment that runs the installed osslsigncode, or Debian 12's."""
    if request.param == "installed":
        return dict(os.environ)
    return first_on_path(old_osslsigncode(tmp_path_factory.mktemp("osslsigncode-2.5")))


@pytest.fixture(scope="module")
def token_signed(tmp_path_factory, token, timestamps, signing_tools):
    """A copy of the sources signed with the key on the token, with every
    command line that openssl, osslsigncode and pkcs11-tool were given, how
    many times the token was asked for the PIN, and when the signing began
    and ended. The PIN file is written
    as a Windows editor writes one: a byte-order mark, and CRLF."""
    checkout = copy_sources(tmp_path_factory.mktemp("token-signed") / "lock")
    env, log = recorder(checkout.parent / "recorder", signing_tools)
    token_env, calls = spied(token, checkout.parent)
    pin = secret_file(checkout.parent / "pin", b"\xef\xbb\xbf" + token.pin.encode() + b"\r\n")
    started = datetime.now(timezone.utc)
    signing = script(checkout, "sign", token.uri("signer"), pin, timestamps.url,
                     env={**env, **token_env})
    assert signing.returncode == 0, signing.stdout + signing.stderr
    return checkout, signing, log.read_text(), logins(calls), (started, datetime.now(timezone.utc))


def test_the_token_is_asked_for_the_pin_once_for_each_file_it_signs(token_signed):
    # No other signing, and no other login, than the three release files'.
    assert token_signed[3] == 3


def test_a_key_on_a_token_signs_every_file_with_a_timestamp(token_signed, authority,
                                                            tmp_path):
    checkout = token_signed[0]
    build = checkout / "build" / "release"
    started, ended = token_signed[4]
    for name in ("lock.exe", "lockw.exe", MSI):
        check = osslsigncode("verify", "-CAfile", authority.ca, "-TSA-CAfile", authority.ca,
                             "-in", build / name)
        assert check.returncode == 0, check.stdout + check.stderr
        assert "Subject: /CN=lock test token signer" in check.stdout
        # Timestamped during the signing, to the second that the server gives.
        stamped = timestamp_of(build / name, authority, tmp_path / name)
        assert stamped is not None, f"{name} carries no timestamp"
        assert started - timedelta(seconds=1) <= stamped <= ended + timedelta(seconds=1), name
    assert sorted(path.name for path in (checkout / SIGNATURES).iterdir()) == \
        sorted(["lock.exe.sig", "lockw.exe.sig", f"{MSI}.sig", "record"])


def test_the_token_signatures_reattach_byte_for_byte_elsewhere(token_signed, tmp_path):
    checkout = with_signatures_of(token_signed[0], tmp_path / "lock")
    building = script(checkout, "build")
    assert building.returncode == 0, building.stdout + building.stderr
    assert release(checkout) == release(token_signed[0])


def test_the_pin_is_in_no_output_command_line_or_build_file(token_signed, token):
    checkout, signing, command_lines, *_ = token_signed
    # The certificate is read from the token without logging in.
    assert "/pkcs11-tool " in command_lines and "--login" not in command_lines
    assert_kept_secret(token.pin, checkout, signing, command_lines, signed=3)


def wrong_pin(token: Token, folder: Path) -> dict:
    return {"pin": secret_file(folder / "wrong pin", secrets.token_hex(8) + "\n")}


def wrong_pin_and_the_chain(token: Token, folder: Path) -> dict:
    # The chain alone: the certificate is the one beside the key.
    return {**wrong_pin(token, folder), **the_chain(token, folder)}


def the_chain(token: Token, folder: Path) -> dict:
    # The chain alone: the certificate is the one beside the key.
    return {"LOCK_SIGNING_CERTS": str(token.authority.ca)}


def whole_chain(label: str):
    """The certificate of the key by that label first, then the chain, as
    where the token holds no certificate."""
    def chain_file(token: Token, folder: Path) -> dict:
        chain = folder / "chain.pem"
        chain.write_bytes((token.folder / f"{label}.pem").read_bytes() +
                          token.authority.ca.read_bytes())
        return {"LOCK_SIGNING_CERTS": str(chain)}
    return chain_file


def pin_file(make):
    """The PIN in a file that `make` makes of it."""
    return lambda token, folder: {"pin": make(folder, token.pin)}


NO_MODULE = "as a PKCS#11 module (LOCK_PKCS11_MODULE): "


def no_module(folder: Path) -> Path:
    """A file named as a module is, that holds text."""
    module = folder / "not-a-module.so"
    module.write_text("not a module\n")
    return module


# What is wrong, what scripts/sign says of it, and how many times the token
# is asked for the PIN on the way (None: the token is not reached).
TOKEN_FAILURES = {
    "wrong PIN": ("signer", wrong_pin, "wrong PIN for pkcs11:token=lock-test;object=signer", 1),
    "wrong PIN, the chain in LOCK_SIGNING_CERTS": (
        "signer", wrong_pin_and_the_chain, "wrong PIN for pkcs11:token=lock-test;object=signer",
        1),
    **{f"PIN file: {name}": ("signer", pin_file(make), message, 0)
       for name, (make, message) in REFUSED_SECRET_FILES.items()},
    "no such key": ("nobody", None, "no such key on the token", 0),
    "no such key, its URI holding an escape": (
        "\x1b[2J", None, "no such key on the token, or no certificate beside it "
        "(LOCK_SIGNING_CERTS can give it): pkcs11:token=lock-test;object=\\x1b[2J", 0),
    "no module": ("signer", lambda token, folder: {"module": folder / "no-such-module.so"},
                  "no PKCS#11 module at", None),
    "a file that is no module": ("signer", lambda token, folder: {"module": no_module(folder)},
                                 NO_MODULE, None),
    "a library that is no module": (
        "signer", lambda token, folder: {"module": LIBC}, NO_MODULE, None),
    **{name: (label, None, message.format(subject=f"/CN=lock test token {label}"), 0)
       for name, (label, message) in CERTIFICATE_FAILURES.items()},
    "expired certificate in LOCK_SIGNING_CERTS": ("signer", whole_chain("expired"),
                                                  "(/CN=lock test token expired) has expired", 0),
}


@pytest.mark.parametrize("key, change, message, asked", TOKEN_FAILURES.values(),
                         ids=TOKEN_FAILURES.keys())
def test_a_failed_token_signing_says_why_and_leaves_no_signature(
        token, tmp_path, key, change, message, asked):
    checkout = copy_sources(tmp_path / "lock")
    changed = change(token, tmp_path) if change else {}
    token_env, calls = spied(token, tmp_path)
    env, command_lines = recorder(tmp_path / "recorder", {
        **os.environ, **token_env,
        **{name: value for name, value in changed.items() if name.isupper()}})
    if "module" in changed:
        env["LOCK_PKCS11_MODULE"] = str(changed["module"])
    arguments = ["--no-timestamp", Token.uri(key), changed.get("pin", token.pin_file)]
    signing = script(checkout, "sign", *arguments, env=env)
    assert signing.returncode == 1
    assert signing.stderr.startswith("sign: ") and message in signing.stderr, signing.stderr
    assert len(signing.stderr.strip().splitlines()) == 1, signing.stderr
    assert signing.stderr[:-1].isprintable(), signing.stderr
    assert not (checkout / "signatures").exists()
    # Each signing logs in once: a wrong PIN is found by the first.
    assert_kept_secret(token.pin, checkout, signing, command_lines.read_text(),
                       signed=asked or 0)
    if asked is not None:
        assert logins(calls) == asked


# LOCK_SIGNING_CERTS as the release manager may give it.
CHAINS = {"the chain, the certificate on the token": the_chain,
          "the whole chain, the signing certificate first": whole_chain("signer")}


@pytest.mark.parametrize("chain", CHAINS.values(), ids=CHAINS.keys())
def test_a_chain_in_a_file_signs_with_one_login_for_each_file(
        token, authority, tmp_path, chain):
    checkout = copy_sources(tmp_path / "lock")
    token_env, calls = spied(token, tmp_path)
    signing = script(checkout, "sign", "--no-timestamp", Token.uri("signer"), token.pin_file,
                     env={**os.environ, **token_env, **chain(token, tmp_path)})
    assert signing.returncode == 0, signing.stdout + signing.stderr
    assert logins(calls) == 3
    for name in ("lock.exe", "lockw.exe", MSI):
        check = osslsigncode("verify", "-CAfile", authority.ca,
                             "-in", checkout / "build" / "release" / name)
        assert check.returncode == 0, check.stdout + check.stderr
        assert "Subject: /CN=lock test token signer" in check.stdout


# Files signed elsewhere: osslsigncode stands in for the other tool.
def sign_elsewhere(authority: Authority, file: Path, output: Path, timestamp: str | None,
                   digest: str = "sha256"):
    signing = osslsigncode("sign", "-pkcs12", authority.code_signing,
                           "-readpass", authority.password_file, "-h", digest,
                           *(["-ts", timestamp] if timestamp else []),
                           "-in", file, "-out", output)
    assert signing.returncode == 0, signing.stdout + signing.stderr
    return output


@pytest.fixture(scope="module")
def imported(tmp_path_factory, authority, timestamps):
    """Both rounds of --import in a copy of the sources: the images signed
    elsewhere, then the MSI that the first round built."""
    # In a folder whose name has a space, which the next step's path shows.
    checkout = copy_sources(tmp_path_factory.mktemp("imported") / "release manager" / "lock")
    handed = tmp_path_factory.mktemp("handed-back")
    unsigned = checkout / "build" / "release" / "unsigned"
    prepare = script(checkout, "build")
    assert prepare.returncode == 0, prepare.stderr
    images = [sign_elsewhere(authority, unsigned / name, handed / name, timestamps.url)
              for name in ("lock.exe", "lockw.exe")]
    first = script(checkout, "sign", "--import", *images)
    assert first.returncode == 0, first.stdout + first.stderr
    msi = sign_elsewhere(authority, unsigned / MSI, handed / MSI, timestamps.url)
    second = script(checkout, "sign", "--import", msi)
    assert second.returncode == 0, second.stdout + second.stderr
    return checkout, first, second


def test_importing_in_two_rounds_gives_the_signed_release(imported, authority, tmp_path):
    checkout, first, second = imported
    msi = checkout / "build" / "release" / "unsigned" / MSI
    assert f"Next: sign {shlex.quote(str(msi))} with the same tool, and run" in first.stdout
    assert msi.exists()
    assert "scripts/sign --import SIGNED-MSI" in first.stdout
    assert sorted(path.name for path in (checkout / SIGNATURES).iterdir()) == \
        sorted(["lock.exe.sig", "lockw.exe.sig", f"{MSI}.sig", "record"])
    build = checkout / "build" / "release"
    for name in ("lock.exe", "lockw.exe", MSI):
        check = osslsigncode("verify", "-CAfile", authority.ca, "-TSA-CAfile", authority.ca,
                             "-in", build / name)
        assert check.returncode == 0, check.stdout + check.stderr
    rebuilt = with_signatures_of(checkout, tmp_path / "lock")
    assert script(rebuilt, "build").returncode == 0
    assert release(rebuilt) == release(checkout)


def the_other_image(folder, unsigned, authority, timestamp):
    signed = sign_elsewhere(authority, unsigned / "lockw.exe", folder / "lockw.exe", timestamp)
    (folder / "images").mkdir()
    shutil.copyfile(signed, folder / "images" / "lock.exe")
    shutil.copyfile(signed, folder / "images" / "lockw.exe")
    return [folder / "images" / "lock.exe", folder / "images" / "lockw.exe"]


def an_unsigned_image(folder, unsigned, authority, timestamp):
    shutil.copyfile(unsigned / "lock.exe", folder / "lock.exe")
    return [folder / "lock.exe",
            sign_elsewhere(authority, unsigned / "lockw.exe", folder / "lockw.exe", timestamp)]


def an_untimestamped_image(folder, unsigned, authority, timestamp):
    return [sign_elsewhere(authority, unsigned / "lock.exe", folder / "lock.exe", None),
            sign_elsewhere(authority, unsigned / "lockw.exe", folder / "lockw.exe", timestamp)]


def a_sha1_image(folder, unsigned, authority, timestamp):
    # The test's time-stamping authority takes SHA-2 digests alone.
    return [sign_elsewhere(authority, unsigned / "lock.exe", folder / "lock.exe", None, "sha1"),
            sign_elsewhere(authority, unsigned / "lockw.exe", folder / "lockw.exe", timestamp)]


def another_msi(folder, unsigned, authority, timestamp):
    # The MSI of the unsigned images, not the one that the first round built.
    return [sign_elsewhere(authority, unsigned / MSI, folder / MSI, timestamp)]


REFUSED_IMPORTS = {
    "the other image": (the_other_image, "lock.exe is not lock.exe of this build with a "
                                         "signature added: it is lockw.exe of this build"),
    "an unsigned image": (an_unsigned_image, "lock.exe is not signed"),
    "an untimestamped image": (an_untimestamped_image, "lock.exe is signed without a timestamp"),
    "a SHA-1 image": (a_sha1_image, "lock.exe is signed with a SHA1 digest, not SHA-256"),
    "an MSI not built here": (another_msi, f"{MSI} is not {MSI} of this build with a signature "
                                           "added: its signature fits none"),
}


@pytest.mark.parametrize("hand_back, message", REFUSED_IMPORTS.values(),
                         ids=REFUSED_IMPORTS.keys())
def test_a_file_that_is_not_this_builds_signed_is_refused(
        imported, authority, timestamps, tmp_path, hand_back, message):
    checkout = with_signatures_of(imported[0], tmp_path / "lock")
    if hand_back is not another_msi:
        shutil.rmtree(checkout / "signatures")
    before = sorted((checkout / "signatures").rglob("*")) \
        if (checkout / "signatures").exists() else []
    unsigned = imported[0] / "build" / "release" / "unsigned"
    if hand_back is another_msi:
        # The MSI of the unsigned images, as a build without signatures makes it.
        unsigned = Path(os.environ["UNSIGNED_DIR"])
    files = hand_back(tmp_path, unsigned, authority, timestamps.url)
    importing = script(checkout, "sign", "--import", *files)
    assert importing.returncode != 0
    assert message in importing.stderr
    after = sorted((checkout / "signatures").rglob("*")) \
        if (checkout / "signatures").exists() else []
    assert after == before
