"""Signing a release, for scripts/sign: lock.exe and lockw.exe signed with
Authenticode (SHA-256, the program's name as the description, an RFC 3161
timestamp), then the MSI of the signed images, and their detached signatures
written to signatures/<version>/ with the signer's record; or the same
signatures taken from files signed elsewhere (--import).

Everything is made in a scratch folder, with a build folder of its own, and
put in place whole at the end: a failure or an interrupt at any point leaves
signatures/<version>/ as it was, and ends every process that the run
started. The certificate and the timestamp server are checked before the
key is used, and the key is used for the release files alone: a wrong PIN
costs the token one attempt per run. The secret is read once
(secret_file.py) and reaches each tool through a pipe."""

import argparse
import os
import re
import shlex
import shutil
import signal
import tempfile
from pathlib import Path

from builder.attaching import OSSLSIGNCODE, attach
from builder.buildinfo import RECORD
from builder.command_line import BadArguments
from builder.refusal import Refusal
from builder.regular_file import check_named
from builder.release_files import IMAGES, msi_name
from builder.shown import shown
from builder.sources_digest import RELEASED_SOURCES
from builder.stopping import STOPPING, Interrupted
from builder.version import project_version
from trust import front
from trust.build_path import check_build_path
from trust.keys import Key, no_such_key, pkcs12_key, token_key
from trust.scratch import scratch_folder
from trust.secret_file import for_osslsigncode, read_secret
from trust.signed_by import extract_signature, signer
from trust.timestamp_probe import check_timestamp_server, check_timestamp_url
from trust.tools import NAME, ROOT, checkout_git, run_logged, said

SIGNATURES = Path("signatures")
BUILD = Path("build") / "release"
# OpenSSL's error lines, "error:CODE:LIBRARY:...": the low bits of CODE are
# the reason, which for libp11's PKCS#11 module is the token's return code.
OPENSSL_ERROR = re.compile(r"error:([0-9A-Fa-f]{8}):([^:]+):")
OPENSSL_REASON = 0x7FFFFF
PIN_REFUSED = {0xA0, 0xA1, 0xA4}  # CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LOCKED
ENGINE_OBJECT_NOT_FOUND = 0x65  # libp11's engine: no such object


class Signing:
    """One run: its scratch folder, its build folder, and the signatures
    folder that it makes."""

    def __init__(self, scratch: Path):
        self.scratch = scratch
        self.build = scratch / "build"
        self.made = scratch / "signatures"
        self.made.mkdir()
        self.version = None
        self.placed = False

    def log(self, name: str) -> Path:
        return self.scratch / f"{name}.log"

    def prepare(self, msi_alone: bool = False) -> None:
        """Configures the build folder of the run, whose signatures are the
        ones being made (at first none, so its images are the unsigned
        ones), once the checkout is found fit to sign: its released sources
        their commit's, and the signatures to make (all, or the MSI's alone)
        not committed, and writable."""
        check_sources()
        if not run_logged(["cmake", "--preset", "release", "-B", self.build,
                           "-DBUILD_TESTING=OFF", "-DLOCK_UNSIGNED=OFF",
                           f"-DLOCK_SIGNATURES_DIR={self.made}"], self.log("configure")):
            raise Refusal(f"configuring the build failed: {said(self.log('configure'))}")
        self.version = project_version(ROOT)
        if msi_alone and not all((self.folder / f"{name}.sig").exists() for name in IMAGES):
            raise Refusal("import the signed lock.exe and lockw.exe first: the MSI holds them")
        check_not_committed(self.folder, [f"{self.msi}.sig"] if msi_alone else None)
        check_writable()

    @property
    def folder(self) -> Path:
        return SIGNATURES / self.version

    @property
    def msi(self) -> str:
        return msi_name(self.version)

    def build_images(self) -> None:
        self.build_targets("lock", "lockw", "release_record", what="lock.exe and lockw.exe")

    def build_msi(self) -> None:
        self.build_targets("msi", what=f"{self.msi} with the signed images")

    def build_targets(self, *targets: str, what: str) -> None:
        # Configured again, so that it sees the signatures made so far.
        if not run_logged(["cmake", "-B", self.build], self.log("configure")) or \
                not run_logged(["cmake", "--build", self.build, "--target", *targets],
                               self.log("build")):
            raise Refusal(f"building {what} failed: {said(self.log('build'), 3)}")

    def unsigned(self, name: str) -> Path:
        return self.build / "unsigned" / name

    def keep_record(self) -> None:
        shutil.copyfile(self.build / RECORD, self.made / RECORD)

    def sign(self, key: Key, secret: bytes, name: str, description: str,
             timestamp: str | None) -> None:
        """Signs the file built here, and keeps its detached signature."""
        signed = self.scratch / name
        log = self.log(f"sign-{name}")
        if not run_logged([OSSLSIGNCODE, "sign", "-h", "sha256", *key.options,
                           *(["-ts", timestamp] if timestamp else []), "-n", description,
                           "-in", self.unsigned(name), "-out", signed], log, secret,
                          for_osslsigncode) or not signed.exists():
            raise Refusal(self.why_signing_failed(key, name, log))
        # PEM: attached byte for byte the same by every osslsigncode version.
        extracting = self.log(f"extract-{name}")
        if not run_logged([OSSLSIGNCODE, "extract-signature", "-pem", "-in", signed,
                           "-out", self.made / f"{name}.sig"], extracting):
            raise Refusal(f"extracting the signature of {name} failed: {said(extracting)}")

    @staticmethod
    def why_signing_failed(key: Key, name: str, log: Path) -> str:
        # The certificate and the timestamp server were found good before:
        # what is left to fail on a token is the PIN, or the key itself,
        # which the PKCS#11 return code and the engine's reason tell apart.
        text = log.read_text(errors="replace") if log.exists() else ""
        if key.name.startswith("pkcs11:"):
            reasons = {(library, int(code, 16) & OPENSSL_REASON)
                       for code, library in OPENSSL_ERROR.findall(text)}
            if any(library == "PKCS#11 module" and reason in PIN_REFUSED
                   for library, reason in reasons):
                return f"wrong PIN for {key.name}"
            if ("pkcs11 engine", ENGINE_OBJECT_NOT_FOUND) in reasons:
                return no_such_key(key.name)
        return f"signing {name} failed; osslsigncode said: {said(log)}"

    def put_in_place(self) -> None:
        """signatures/<version>/ becomes the folder made, whole: a copy of it
        beside the old one, and two renames, which no signal interrupts."""
        SIGNATURES.mkdir(exist_ok=True)
        staged = SIGNATURES / f".{self.version}-{os.getpid()}"
        shutil.rmtree(staged, ignore_errors=True)
        staged.mkdir()
        try:
            for file in sorted(self.made.iterdir()):
                shutil.copyfile(file, staged / file.name)
            blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
            try:
                old = None
                if self.folder.exists():
                    old = staged.with_name(staged.name + "-old")
                    self.folder.rename(old)
                staged.rename(self.folder)
                self.placed = True
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            if old is not None:
                shutil.rmtree(old)
        finally:
            if staged.exists():
                shutil.rmtree(staged)


def check_sources() -> None:
    """The released sources are their commit's, as the tag will build them."""
    if checkout_git("rev-parse", "--verify", "--quiet", "HEAD").returncode != 0:
        raise Refusal(f"{ROOT} is not a git checkout with a commit: sign a checkout of the "
                      "commit to release")
    changed = checkout_git("status", "--porcelain", "--untracked-files=all", "--ignored=matching",
                  "--", *RELEASED_SOURCES)
    paths = sorted({line[3:] for line in changed.stdout.splitlines()
                    if "__pycache__" not in line})
    if paths:
        listed = ", ".join(paths[:5]) + (f" and {len(paths) - 5} more" if len(paths) > 5 else "")
        raise Refusal(f"the released sources differ from the commit ({listed}): commit them, "
                      "or set them aside, before signing; the tag would build other files "
                      "than the ones signed")


def check_not_committed(folder: Path, names: list[str] | None) -> None:
    """Refuses to replace committed signatures: all of the folder's, or
    those of `names`."""
    committed = checkout_git("ls-files", "--", str(folder)).stdout.splitlines()
    # Named where they are in the folder, attestations among them.
    committed = [os.path.relpath(ROOT / path, ROOT / folder) for path in committed]
    if names is not None:
        committed = [name for name in committed if name in names]
    if committed:
        raise Refusal(f"the signatures of this version are committed in {folder}/ "
                      f"({', '.join(sorted(committed))}): remove them first (git rm -r "
                      f"{folder}) to sign anew, or raise the version for a new release")


def check_writable() -> None:
    """signatures/ can be written, as putting the signatures in place will
    write it: found before any key is used, not after every signing."""
    folder = SIGNATURES if SIGNATURES.exists() else Path(".")
    try:
        os.rmdir(tempfile.mkdtemp(prefix=".lock-sign-", dir=folder))
    except OSError as error:
        raise Refusal(f"cannot write in {ROOT / folder}/ ({error.strerror}), where the "
                      "signatures go: sign in a checkout that you can write")


def import_signed(output: Path, built: list[Path], timestamped: bool,
                  files: list[Path]) -> None:
    """Writes OUTPUT/NAME.sig for each file signed elsewhere and handed
    back, NAME being the file built here (among `built`) that it is, signed.
    Refuses, naming it, a file that is unsigned, whose signature fits
    another file built here than the one of its name, or none, whose digest
    is not SHA-256, or, where `timestamped`, that carries no timestamp."""
    by_name = {path.name: path for path in built}
    with tempfile.TemporaryDirectory() as scratch:
        for file in files:
            check_named(file)
            if file.name not in by_name:
                raise Refusal(f"{file} is none of the files to sign here: "
                              f"{', '.join(by_name)}")
            signature = Path(scratch) / f"{file.name}.sig"
            if not extract_signature(file, signature):
                raise Refusal(f"{file} is not signed")
            fits = [name for name, unsigned in by_name.items()
                    if attach(unsigned, signature, Path(scratch) / name)]
            if file.name not in fits:
                what = f"it is {fits[0]} of this build, signed" if fits else \
                    "its signature fits none of the files built here"
                raise Refusal(f"{file} is not {file.name} of this build with a signature "
                              f"added: {what}")
            found = signer(file)
            if found is None or found.digest != "SHA256":
                raise Refusal(f"{file} is signed with a {found.digest if found else 'unknown'} "
                              "digest, not SHA-256: Windows no longer trusts such a signature. "
                              "Sign it again with SHA-256")
            if timestamped and found.timestamp is None:
                raise Refusal(f"{file} is signed without a timestamp: such a signature stops "
                              "verifying when its certificate expires. Sign it with a "
                              "timestamp, or import it with --no-timestamp")
        for file in files:
            shutil.copyfile(Path(scratch) / f"{file.name}.sig", output / f"{file.name}.sig")


def readable(path: str) -> bool:
    return Path(path).is_file() and os.access(path, os.R_OK)


def sign_release(signing: Signing, key_name: str, secret_file: Path, timestamp: str | None):
    secret = read_secret(secret_file)
    on_token = key_name.startswith("pkcs11:")
    if on_token:
        module = os.environ.get("LOCK_PKCS11_MODULE")
        if not module:
            raise Refusal(f"{key_name} is a key on a token: set LOCK_PKCS11_MODULE to the "
                          "token's PKCS#11 module")
        if not Path(module).is_file():
            raise Refusal(f"no PKCS#11 module at {module} (LOCK_PKCS11_MODULE)")
        chain = os.environ.get("LOCK_SIGNING_CERTS")
        if chain and not readable(chain):
            raise Refusal(f"cannot read {chain} (LOCK_SIGNING_CERTS)")
    elif not readable(key_name):
        raise Refusal(f"cannot read {key_name}")
    signing.prepare()
    key = token_key(key_name, signing.scratch) if on_token else \
        pkcs12_key(Path(key_name), secret, signing.scratch)
    if timestamp:
        check_timestamp_server(timestamp, signing.scratch)
    signing.build_images()
    signing.keep_record()
    for name in IMAGES:
        signing.sign(key, secret, name, name.removesuffix(".exe"), timestamp)
    # The MSI holds the signed images: it is built once their signatures
    # are made, and then signed itself.
    signing.build_msi()
    signing.sign(key, secret, signing.msi, "lock", timestamp)
    signing.put_in_place()
    print(f"Signatures and the record written to {signing.folder}/; commit them with the "
          "release.")


def import_images(signing: Signing, files: list[Path], timestamped: bool) -> None:
    signing.prepare()
    signing.build_images()
    import_signed(signing.made, [signing.unsigned(name) for name in IMAGES], timestamped, files)
    if not all((signing.made / f"{name}.sig").exists() for name in IMAGES):
        raise Refusal("give both signed images, lock.exe and lockw.exe")
    signing.keep_record()
    signing.put_in_place()
    msi = ROOT / BUILD / "unsigned" / signing.msi
    # The checkout's own build, which attaches what was just put in place,
    # as every build will.
    try:
        front.build_checkout(NAME, signing.log("release"))
    except front.Failed:
        raise Refusal(f"building {signing.msi} with the signed images failed: "
                      f"{said(signing.log('release'), 3)}") from None
    print(f"The signatures of lock.exe and lockw.exe, and the record, written to "
          f"{signing.folder}/.")
    print(f"Next: sign {shown(shlex.quote(str(msi)))} with the same tool, and run")
    print("  scripts/sign --import SIGNED-MSI", flush=True)


def import_msi(signing: Signing, file: Path, timestamped: bool) -> None:
    signing.prepare(msi_alone=True)
    for kept in signing.folder.iterdir():
        if kept.is_file() and kept.name != f"{signing.msi}.sig":
            shutil.copyfile(kept, signing.made / kept.name)
    signing.build_msi()
    import_signed(signing.made, [signing.unsigned(signing.msi)], timestamped, [file])
    signing.put_in_place()
    print(f"The signature of {signing.msi} written to {signing.folder}/; commit "
          f"{signing.folder}/ with the release.", flush=True)
def check_arguments(importing: bool, files: list[str]) -> None:
    """The files that signing takes: a key, its secret file and perhaps a
    timestamp server; or, importing, the signed images, or the signed MSI
    alone."""
    if importing:
        if not files:
            raise BadArguments("give the signed files to import")
        if any(file.lower().endswith(".msi") for file in files) and len(files) != 1:
            raise BadArguments("import the signed MSI alone, after the images")
    elif not 2 <= len(files) <= 3:
        raise BadArguments("give KEY and SECRET-FILE, and perhaps TIMESTAMP-URL")


def main(args: argparse.Namespace) -> int:
    """Signs, or imports, as the command line asks (trust sign)."""
    check_arguments(args.importing, args.file)
    # Paths as given, from where the script was run; the rest from the
    # checkout.
    given = [file if file.startswith("pkcs11:") and not args.importing
             else os.path.abspath(file) for file in args.file]
    timestamp = None
    if not args.importing:
        url = args.file[2:]
        timestamp = url[0] if url else os.environ.get("LOCK_TIMESTAMP_URL") or None
        if timestamp is not None and args.timestamped:
            check_timestamp_url(timestamp)
    os.chdir(ROOT)
    # The run builds in its scratch folder, named from the temporary folder.
    check_build_path(ROOT, "checkout")
    check_build_path(Path(tempfile.gettempdir()), "temporary folder")
    with scratch_folder("lock-sign-") as scratch:
        # What the tools leave in their temporary folders, when ended, goes
        # with the scratch folder.
        (scratch / "tmp").mkdir()
        os.environ["TMPDIR"] = tempfile.tempdir = str(scratch / "tmp")
        return sign_in(args, given, timestamp, scratch)


def sign_in(args: argparse.Namespace, given: list[str], timestamp: str | None,
            scratch: Path) -> int:
    """Signs, or imports, in the scratch folder."""
    signing = Signing(scratch)
    try:
        if args.importing:
            files = [Path(file) for file in given]
            if any(file.suffix.lower() == ".msi" for file in files):
                import_msi(signing, files[0], args.timestamped)
                return front.build(args, NAME)
            import_images(signing, files, args.timestamped)
            return 0
        key, secret_file = given[:2]
        if timestamp is None and args.timestamped:
            raise Refusal("no timestamp server: give TIMESTAMP-URL or set LOCK_TIMESTAMP_URL. "
                          "An untimestamped signature stops verifying when its certificate "
                          "expires; sign without one on purpose with --no-timestamp")
        sign_release(signing, key, Path(secret_file), timestamp if args.timestamped else None)
        return front.build(args, NAME)
    except Refusal as refusal:
        # Its words name files, URIs and certificates as given: shown on one
        # line, whatever they hold.
        refusal.args = (shown(str(refusal)),)
        raise
    except Interrupted as stop:
        where = f"{signing.folder}/" if signing.version else "the signatures folder"
        stop.outcome = (f"{where} written, the build not finished" if signing.placed
                        else f"{where} left as it was")
        raise

