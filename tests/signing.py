"""A throwaway certificate authority, and releases signed with it by
scripts/sign in copies of the sources; nothing secret comes from the
repository."""

import os
import secrets
import shutil
import subprocess
from pathlib import Path

import rebuilding
from conftest import PROGRAMS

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
    return subprocess.run([*wrapper, checkout / "scripts" / name, *map(str, args)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=TIMEOUT, env=env)


def release(checkout: Path) -> dict:
    build = checkout / "build" / "release"
    return {name: (build / name).read_bytes() for name in RELEASE_FILES}


def with_signatures_of(signed: Path, destination: Path) -> Path:
    """Another copy of the sources, holding the committed signatures of the
    signed one."""
    checkout = copy_sources(destination)
    shutil.copytree(signed / "signatures", checkout / "signatures")
    return checkout


def osslsigncode(*args) -> subprocess.CompletedProcess:
    return subprocess.run(["osslsigncode", *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=TIMEOUT)


def openssl(*args, cwd, clock=None):
    # faketime dates a certificate in the past, so that it has expired since.
    subprocess.run([*(["faketime", "-f", clock] if clock else []), "openssl", *args],
                   cwd=cwd, check=True, capture_output=True)


class Authority:
    """The throwaway authority, and the certificates that it issues."""

    def __init__(self, folder: Path):
        folder.mkdir(parents=True)
        self.folder = folder
        self.password = secrets.token_hex(16)
        self.password_file = folder / "password"
        self.password_file.write_text(self.password + "\n")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                "-out", "ca.pem", "-days", "40", "-subj", "/CN=lock test authority",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign", cwd=folder, clock="-20d")
        self.ca = folder / "ca.pem"
        self.code_signing = self.certificate("signer", "codeSigning")
        self.server = self.certificate("server", "serverAuth")

    def certificate(self, name: str, usage: str, clock: str | None = None) -> Path:
        """A certificate for `usage`, valid for two days from now (or from the
        clock given to faketime), with its key, in a PKCS#12 file locked
        with the password."""
        (self.folder / f"{name}.ext").write_text(
            f"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            f"extendedKeyUsage={usage}\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", f"/CN=lock test {name}", cwd=self.folder)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-set_serial", str(secrets.randbits(64)), "-days", "2",
                "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=self.folder, clock=clock)
        openssl("pkcs12", "-export", "-in", f"{name}.pem", "-inkey", f"{name}.key",
                "-certfile", "ca.pem", "-passout", "file:password", "-out", f"{name}.p12",
                cwd=self.folder)
        return self.folder / f"{name}.p12"


def sign(checkout: Path, authority: Authority, certificate: Path) -> subprocess.CompletedProcess:
    signing = script(checkout, "sign", certificate, authority.password_file)
    assert signing.returncode == 0, signing.stdout + signing.stderr
    return signing
