"""Files signed elsewhere, with a tool that alone can use the key, and handed
back: each must be a file that this build made, with a signature added whose
digest fits it. Their detached signatures are what the signatures folder
keeps, as for files signed here."""

import shutil
import tempfile
from pathlib import Path

from builder.attaching import attach, osslsigncode
from builder.refusal import Refusal
from builder.regular_file import check_named
from trust.signed_by import signer


def detached_signature(file: Path, output: Path) -> None:
    osslsigncode("extract-signature", "-pem", "-in", file, "-out", output)
    if not output.exists():
        raise Refusal(f"{file} is not signed")


def import_signed(output: Path, built: list[Path], timestamped: bool,
                  files: list[Path]) -> None:
    """Writes OUTPUT/NAME.sig for each handed-back file, NAME being the file
    built here (among `built`) that it is, signed. Refuses, naming it, a
    file that is unsigned, whose signature fits another file built here than
    the one of its name, or none, whose digest is not SHA-256, or, where
    `timestamped`, that carries no timestamp."""
    by_name = {path.name: path for path in built}
    with tempfile.TemporaryDirectory() as scratch:
        for file in files:
            check_named(file)
            if file.name not in by_name:
                raise Refusal(f"{file} is none of the files to sign here: "
                              f"{', '.join(by_name)}")
            signature = Path(scratch) / f"{file.name}.sig"
            detached_signature(file, signature)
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
            if timestamped and (found is None or found.timestamp is None):
                raise Refusal(f"{file} is signed without a timestamp: such a signature stops "
                              "verifying when its certificate expires. Sign it with a "
                              "timestamp, or import it with --no-timestamp")
        for file in files:
            shutil.copyfile(Path(scratch) / f"{file.name}.sig", output / f"{file.name}.sig")
