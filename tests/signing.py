"""A throwaway certificate authority and time-stamping authority, shared by
every module that signs, and releases signed with them by scripts/sign in
copies of the sources; nothing secret comes from the repository.

Drives scripts/sign, and scripts/builder's attach on copies of built files
(attach_onto_copy); used by test_release.py, test_attaching.py,
test_verify.py, test_attest.py, test_token.py, test_rebuild.py,
test_lifetime.py and others."""

import hashlib
import os
import platform
import re
import secrets
import shlex
import shutil
import subprocess
import sys
import threading
from datetime import datetime
from pathlib import Path

import pytest
# tsp: without it, asn1crypto reads no timestamp token's content.
from asn1crypto import cms, pem, tsp  # noqa: F401

import rebuilding
from authority import Authority, openssl, secret_file  # noqa: F401 (the tests take them from here)
from builder.buildinfo import RECORD
from conftest import PROGRAMS
from timestamp_authority import TimestampAuthority

VERSION = os.environ["LOCK_VERSION"]
ZIP = f"lock-{VERSION}-win32.zip"
MSI = f"lock-{VERSION}-win32.msi"
# What a user downloads, and what the build leaves of a release.
DOWNLOADS = [*(f"{name}.exe" for name in PROGRAMS), ZIP, MSI]
BILL = f"lock-{VERSION}-win32.spdx.json"
RELEASE_FILES = [*DOWNLOADS, BILL, "SHA256SUMS"]
TIMEOUT = 300
# Who commits in the tests' copies, whatever git is told elsewhere.
GIT_IDENTITY = {"GIT_AUTHOR_NAME": "lock tests", "GIT_AUTHOR_EMAIL": "tests@lock.invalid",
                "GIT_COMMITTER_NAME": "lock tests", "GIT_COMMITTER_EMAIL": "tests@lock.invalid"}


def copy_sources(destination: Path) -> Path:
    """A clean copy of the sources and their history, without signatures,
    whose last commit holds the sources as they are."""
    checkout = rebuilding.copy_sources(destination, history=True)
    if git(checkout, "status", "--porcelain").stdout:
        git(checkout, "add", "--all")
        git(checkout, "commit", "--quiet", "--no-verify", "-m", "The sources as tested")
    return checkout


def git(checkout: Path, *args, env=None, check=True) -> subprocess.CompletedProcess:
    return subprocess.run(["git", "-C", str(checkout), *map(str, args)], check=check,
                          capture_output=True, text=True,
                          env={**os.environ, **GIT_IDENTITY, **(env or {})})


def script(checkout: Path, name: str, *args, env=None, wrapper=()) -> subprocess.CompletedProcess:
    """One of the scripts, run as a user runs it: without the suite's
    PYTHONDONTWRITEBYTECODE, which would hide what Python leaves behind."""
    env = {key: value for key, value in (env or os.environ).items()
           if key != "PYTHONDONTWRITEBYTECODE"}
    return subprocess.run([*wrapper, checkout / "scripts" / name, *map(str, args)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=TIMEOUT, env=env)


def release_steps(*numbers: int) -> list[str]:
    """The command lines of the release guide's checklist, of the steps
    numbered so, in their order: every line of their sh blocks."""
    guide = (rebuilding.SOURCE_DIR / "docs" / "releasing.md").read_text()
    checklist = guide.split("\n## The release, step by step\n", 1)[1].split("\n## ", 1)[0]
    steps = dict(re.findall(r"^(\d+)\. (.*?)(?=^\d+\. |\Z)", checklist, re.M | re.S))
    return [line.strip() for number in numbers
            for block in re.findall(r"```sh\n(.*?)```", steps[str(number)], re.S)
            for line in block.splitlines() if line.strip()]


def follow(checkout: Path, lines: list[str], values: dict, env=None) -> list:
    """Each command line of the guide as a user types it, in a shell in the
    checkout, with the values put in for the guide's placeholders, stopping
    the test at the first that fails. Returns what each said."""
    env = {key: value for key, value in {**(env or os.environ), **GIT_IDENTITY}.items()
           if key != "PYTHONDONTWRITEBYTECODE"}
    done = []
    for line in lines:
        for placeholder, value in values.items():
            line = line.replace(placeholder, shlex.quote(str(value)))
        typed = subprocess.run(["sh", "-e", "-c", line], cwd=checkout, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=TIMEOUT, env=env)
        assert typed.returncode == 0, f"{line}:\n{typed.stdout}{typed.stderr}"
        done.append(typed)
    return done


def release(checkout: Path) -> dict:
    build = checkout / "build" / "release"
    return {name: (build / name).read_bytes() for name in RELEASE_FILES}


def with_signatures_of(signed: Path, destination: Path) -> Path:
    """Another copy of the sources, holding the committed signatures of the
    signed one."""
    checkout = copy_sources(destination)
    shutil.copytree(signed / "signatures", checkout / "signatures")
    return checkout


def attach_onto_copy(built: Path, name: str, signatures: Path, folder: Path, wrapper=(),
                     env=None) -> subprocess.CompletedProcess:
    """The builder's attach, run as the build runs it, onto a copy in
    `folder` of the unsigned file `name` that the checkout `built` built,
    with its signature in `signatures` (a version's folder, the signer's
    record beside it) and a copy of the build's record: for the cases whose
    fault is in attaching alone, without a build each. The released file,
    where it fits, is folder / name."""
    build = built / "build" / "release"
    (folder / "unsigned").mkdir(parents=True)
    shutil.copyfile(build / "unsigned" / name, folder / "unsigned" / name)
    shutil.copyfile(build / RECORD, folder / RECORD)
    return subprocess.run([*wrapper, sys.executable, "-E", "-s", "-B", "-m", "builder",
                           "-C", folder, "attach", folder / "unsigned" / name,
                           signatures / f"{name}.sig", folder / name, folder / RECORD],
                          cwd=built / "scripts", stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=TIMEOUT, env=env)


def osslsigncode(*args) -> subprocess.CompletedProcess:
    return subprocess.run(["osslsigncode", *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=TIMEOUT)


def timestamp_of(file: Path, authority: Authority, folder: Path) -> datetime | None:
    """When the signature on a signed file was timestamped, as its RFC 3161
    timestamp token says, the token checked against the authority and
    found to vouch for that signature; None where the signature carries no
    token."""
    folder.mkdir(parents=True, exist_ok=True)
    # As PEM: osslsigncode 2.5 writes an image's signature in DER with the
    # image's certificate-table header in front of it, 2.9 without.
    signature = folder / "signature.pem"
    extracted = osslsigncode("extract-signature", "-pem", "-in", file, "-out", signature)
    assert extracted.returncode == 0, extracted.stdout + extracted.stderr
    _, _, der = pem.unarmor(signature.read_bytes())
    [signer] = cms.ContentInfo.load(der)["content"]["signer_infos"]
    tokens = [token for attribute in signer["unsigned_attrs"] or []
              if attribute["type"].native == "microsoft_time_stamp_token"
              for token in attribute["values"]]
    if not tokens:
        return None
    [token] = tokens
    # What a timestamp vouches for is the signer's signature value: a token
    # copied from another signature would not verify.
    stamped = token["content"]["encap_content_info"]["content"].parsed
    algorithm = stamped["message_imprint"]["hash_algorithm"]["algorithm"].native
    token_file = folder / "token.der"
    token_file.write_bytes(token.dump())
    digest = hashlib.new(algorithm, signer["signature"].native).hexdigest()
    checked = subprocess.run(["openssl", "ts", "-verify", "-token_in", "-in", token_file,
                              "-digest", digest, "-CAfile", authority.ca],
                             capture_output=True, text=True, timeout=TIMEOUT)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    return stamped["gen_time"].native


@pytest.fixture(scope="module")
def authority(tmp_path_factory) -> Authority:
    """The throwaway authority of a module's signatures."""
    return Authority(tmp_path_factory.mktemp("pki") / "authority")


@pytest.fixture(scope="module")
def timestamps(tmp_path_factory, authority):
    """A time-stamping authority of the test's own, up while the module runs."""
    server = TimestampAuthority(tmp_path_factory.mktemp("tsa"), authority)
    yield server
    server.stop()


# The tools that are given a secret, or a file that holds one.
WATCHED_TOOLS = ("openssl", "osslsigncode", "pkcs11-tool")


def recorder(folder: Path, env: dict | None = None) -> tuple[dict, Path]:
    """Stand-ins for the watched tools, first on PATH, that record each
    command line before they run the real ones: the environment that puts
    them first, and the log of command lines. scripts/sign is given its
    osslsigncode by OSSLSIGNCODE rather than on PATH, so that the build
    that it runs finds and records the real one, whose libraries are in the
    signer's record as they are in every rebuilder's."""
    folder.mkdir()
    log = folder / "command-lines"
    log.touch()
    given = folder / "given"
    given.mkdir()
    for tool in WATCHED_TOOLS:
        stand_in = (given if tool == "osslsigncode" else folder) / tool
        stand_in.write_text(f'#!/bin/sh\nprintf "%s\\n" "$0 $*" >> "{log}"\n'
                            f'PATH="${{PATH#{folder}:}}" exec {tool} "$@"\n')
        stand_in.chmod(0o755)
    env = dict(env or os.environ)
    return {**env, "PATH": f"{folder}{os.pathsep}{env['PATH']}",
            "OSSLSIGNCODE": str(given / "osslsigncode")}, log


def sign(checkout: Path, authority: Authority, certificate: Path,
         timestamp: str | None = None, env=None) -> subprocess.CompletedProcess:
    """scripts/sign with the certificate, timestamped by the server given,
    or without a timestamp on purpose."""
    arguments = [certificate, authority.password_file, timestamp] if timestamp else \
        ["--no-timestamp", certificate, authority.password_file]
    signing = script(checkout, "sign", *arguments, env=env)
    assert signing.returncode == 0, signing.stdout + signing.stderr
    return signing


def assert_kept_secret(secret: str, checkout: Path, signing: subprocess.CompletedProcess,
                       command_lines: str, signed: int) -> None:
    """The secret went to each of the `signed` runs of osslsigncode sign
    through a pipe, and is in no command line (none has a password option
    that would hold it), in nothing that scripts/sign said, and in no file
    of the checkout."""
    assert command_lines.count("/osslsigncode sign ") == signed
    assert all("-readpass /dev/fd/" in line for line in command_lines.splitlines()
               if "/osslsigncode sign " in line)
    assert "pass:" not in command_lines
    assert secret not in signing.stdout + signing.stderr + command_lines
    assert [path for path in checkout.rglob("*")
            if path.is_file() and secret.encode() in path.read_bytes()] == []


def holding(content: bytes):
    """A secret file, readable by its owner alone, with the content given,
    {secret} standing for the secret."""
    def made(folder: Path, secret: str) -> Path:
        return secret_file(folder / f"secret-{secrets.token_hex(4)}",
                           content.replace(b"{secret}", secret.encode()))
    return made


def a_named_pipe(folder: Path, secret: str) -> Path:
    """A named pipe that a writer of the test's fills with the secret once,
    as a password manager's command would (pass show > FIFO)."""
    fifo = folder / f"secret-pipe-{secrets.token_hex(4)}"
    os.mkfifo(fifo, 0o600)

    def write():
        with open(fifo, "wb") as pipe:
            pipe.write(secret.encode() + b"\n")
    threading.Thread(target=write, daemon=True).start()
    return fifo


WHITE_SPACE = ("ends in white space besides one line break: remove it, or the tools would "
               "read another secret than the one meant")
NUL = "holds a NUL byte, where the tools would read the secret's end: give a file that " \
    "holds the secret alone"
TWO_LINES = "holds more than one line, of which the tools would read one: give a file that " \
    "holds the secret alone, on one line"
TOO_LONG = ("holds more than 4096 bytes, more than any password or PIN: give a file that "
            "holds the secret alone")
# A secret file as editors and tools write one, or a file that is none, for
# a password and a PIN alike: how it is made, and what scripts/sign says of
# it after its name, in one line (None: it signs). The byte-order mark is
# skipped as osslsigncode skips it.
SECRET_FILES = {
    "CRLF": (holding(b"{secret}\r\n"), None),
    "byte-order mark": (holding(b"\xef\xbb\xbf{secret}\n"), None),
    "no line break": (holding(b"{secret}"), None),
    "a named pipe": (a_named_pipe, None),
    "trailing space": (holding(b"{secret} \n"), WHITE_SPACE),
    "two line breaks": (holding(b"{secret}\n\n"), WHITE_SPACE),
    "carriage return alone": (holding(b"{secret}\r"), WHITE_SPACE),
    "a NUL within": (holding(b"{secret}\0after\n"), NUL),
    "a NUL at the end": (holding(b"{secret}\0\n"), NUL),
    "a second line": (holding(b"{secret}\nsecond\n"), TWO_LINES),
    "a carriage return within": (holding(b"{secret}\rafter\n"), TWO_LINES),
    "empty": (holding(b""), "is empty"),
    "a line break alone": (holding(b"\r\n"), "is empty"),
    "more than 4 KiB": (holding(b"{secret}\n" + b"#" * 4096), TOO_LONG),
    # Neither read nor waited on: a device that never ends, or a terminal's.
    "/dev/zero": (lambda folder, secret: Path("/dev/zero"), "is a device, not a regular file"),
}
REFUSED_SECRET_FILES = {name: (make, message) for name, (make, message) in SECRET_FILES.items()
                        if message is not None}

# Certificates that signing refuses before the key is used, whichever kind
# of key it is: the label of the certificate, as each kind makes them, and
# what scripts/sign says of it, {subject} standing for its subject.
CERTIFICATE_FAILURES = {
    "not for code signing": ("server", "is not for code signing (no Code Signing extended "
                                       "key usage)"),
    "expired certificate": ("expired", "({subject}) has expired: it is valid from "),
    "certificate not yet valid": ("future", "({subject}) is not valid yet: it is valid from "),
}


def tree(folder: Path) -> dict:
    """Every file under the folder, by path, with its bytes."""
    return {path.relative_to(folder).as_posix(): path.read_bytes()
            for path in sorted(folder.rglob("*")) if path.is_file()} if folder.exists() else {}


# Debian 12's own osslsigncode, which newer machines do not have.
OLD_OSSLSIGNCODE = "2.5-4"
OLD_SUITE = "bookworm"
# This machine's Debian release, and the other one that the project builds on.
THIS_DEBIAN = platform.freedesktop_os_release().get("VERSION_CODENAME")
OTHER_DEBIAN = "trixie" if THIS_DEBIAN == "bookworm" else "bookworm"


def apt_of_debian_12(folder: Path) -> list[str]:
    """apt's options for an apt of the test's own, in `folder`, that reads
    Debian 12's packages from the mirror that this machine's apt takes its
    own release from; the machine's apt is left as it was. Empty where the
    machine's apt names no such mirror."""
    release = platform.freedesktop_os_release().get("VERSION_CODENAME")
    targets = subprocess.run(["apt-get", "indextargets", "--format", "$(RELEASE) $(REPO_URI)",
                              "Created-By: Packages"], capture_output=True, text=True).stdout
    mirror = next((uri for suite, _, uri in (line.partition(" ") for line in targets.splitlines())
                   if suite == release), None)
    if mirror is None:
        return []
    state = folder / "apt"
    for needed in ("lists/partial", "cache/archives/partial", "sources.list.d"):
        (state / needed).mkdir(parents=True, exist_ok=True)
    (state / "sources.list").write_text(
        "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
        f"{mirror} {OLD_SUITE} main\n")
    return ["-o", f"Dir::Etc::SourceList={state / 'sources.list'}",
            "-o", f"Dir::Etc::SourceParts={state / 'sources.list.d'}",
            "-o", f"Dir::State::Lists={state / 'lists'}", "-o", f"Dir::Cache={state / 'cache'}"]


def download_old_osslsigncode(folder: Path) -> subprocess.CompletedProcess:
    """apt-get download of the old package: from this machine's archive, else
    from Debian 12's, where the machine is of a later release."""
    def download(*options):
        return subprocess.run(["apt-get", *options, "download",
                               f"osslsigncode={OLD_OSSLSIGNCODE}"],
                              cwd=folder, capture_output=True, text=True)
    done = download()
    options = apt_of_debian_12(folder) if done.returncode != 0 else []
    if options:
        updating = subprocess.run(["apt-get", *options, "update"], capture_output=True, text=True)
        if updating.returncode != 0:
            return updating
        done = download(*options)
    return done


def old_osslsigncode(folder: Path) -> Path:
    """The folder of Debian 12's osslsigncode 2.5: the machine's own where it
    has that one, else unpacked from its package, not installed. Skips the
    test where it cannot be had."""
    installed = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "osslsigncode"],
                               capture_output=True, text=True).stdout
    if installed == OLD_OSSLSIGNCODE:
        return Path(shutil.which("osslsigncode")).parent
    folder.mkdir(parents=True, exist_ok=True)
    download = download_old_osslsigncode(folder)
    if download.returncode != 0:
        pytest.skip(f"osslsigncode {OLD_OSSLSIGNCODE} is neither in this machine's archive nor "
                    f"in Debian 12's: {download.stderr.strip()}")
    package = next(folder.glob("osslsigncode_*.deb"))
    subprocess.run(["dpkg-deb", "-x", package, folder / "root"], check=True)
    programs = folder / "root" / "usr" / "bin"
    version = subprocess.run([programs / "osslsigncode", "--version"],
                             capture_output=True, text=True)
    if not version.stdout.startswith("osslsigncode 2.5"):
        pytest.skip(f"osslsigncode {OLD_OSSLSIGNCODE} does not run here: {version.stderr}")
    return programs


def first_on_path(*folders: Path) -> dict:
    return {**os.environ, "PATH": os.pathsep.join([*map(str, folders), os.environ["PATH"]])}
