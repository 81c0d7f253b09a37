"""A throwaway certificate authority, and the certificates that it issues,
made with openssl alone: for the tests, and for a release signed on a fresh
machine (tests/sign-on).

    python3 tests/authority.py FOLDER

makes one in FOLDER (which must not exist): ca.pem, signer.p12 for code
signing, and the file `password` that unlocks it.

Used by tests/signing.py and tests/sign-on."""

import secrets
import subprocess
import sys
from pathlib import Path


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
        self.password_file = secret_file(folder / "password", self.password + "\n")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                "-out", "ca.pem", "-days", "40", "-subj", "/CN=lock test authority",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign", cwd=folder, clock="-20d")
        self.ca = folder / "ca.pem"
        self.code_signing = self.certificate("signer", "codeSigning")
        self.server = self.certificate("server", "serverAuth")

    def issue(self, folder: Path, name: str, usage: str, clock: str | None = None) -> Path:
        """A certificate for `usage` (an extendedKeyUsage value), valid for
        two days from now, or from the clock given to faketime: NAME.pem,
        with its key NAME.key, in the folder."""
        (folder / f"{name}.ext").write_text(
            f"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            f"extendedKeyUsage={usage}\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", f"/CN=lock test {name}", cwd=folder)
        self.sign_request(folder / f"{name}.csr", folder / f"{name}.ext", folder / f"{name}.pem",
                          clock)
        return folder / f"{name}.pem"

    def sign_request(self, request: Path, extensions: Path, output: Path,
                     clock: str | None = None) -> None:
        openssl("x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", self.folder / "ca.key",
                "-set_serial", str(secrets.randbits(64)), "-days", "2",
                "-extfile", extensions, "-out", output, cwd=self.folder, clock=clock)

    def certificate(self, name: str, usage: str, clock: str | None = None) -> Path:
        """A certificate for `usage` with its key, in a PKCS#12 file locked
        with the password."""
        self.issue(self.folder, name, usage, clock)
        openssl("pkcs12", "-export", "-in", f"{name}.pem", "-inkey", f"{name}.key",
                "-certfile", "ca.pem", "-passout", "file:password", "-out", f"{name}.p12",
                cwd=self.folder)
        return self.folder / f"{name}.p12"


def secret_file(path: Path, text: str | bytes, mode: int = 0o600) -> Path:
    """A password or PIN file, readable by its owner alone, as a careful
    release manager keeps one."""
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    path.chmod(mode)
    return path


if __name__ == "__main__":
    Authority(Path(sys.argv[1]).absolute())
