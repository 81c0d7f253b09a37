"""What signs a release, checks it and vouches for it, and writes its
manifests: sign a release, or import files signed elsewhere (`trust sign`,
which scripts/sign runs), check downloads against their tags, attest
SHA256SUMS, say what the signer's machine was for scripts/rebuild, and write
the package managers' manifests. `trust COMMAND --help` says what each
command takes.

It makes no released byte: the bytes are scripts/release's, whose modules
it takes, and which the sources digest covers. A change here needs no new
version, and a signed release builds the same bytes after one.

Run by Debian's /usr/bin/python3: the standard library, osslsigncode, and
python3-cryptography, which reads the signing certificate, for signing; gpg
for attesting; python3-yaml for the manifests alone.
"""

import sys
from pathlib import Path

# Run from the sources: no compiled modules left beside them.
sys.dont_write_bytecode = True
# The byte half's modules, which this half takes and never changes.
sys.path.insert(1, str(Path(__file__).resolve().parent.parent / "release"))

import os  # noqa: E402

from command_line import argument, optional, run_command, switch  # noqa: E402

# Each command imports what it needs when it runs, so that a command needs
# no more packages than its own job does: scripts/rebuild reads the signer's
# machine before the build's packages are installed.


def sign_command(args) -> int:
    import signing
    return signing.main(args)


def verify_command(args) -> int:
    from verify import verify_downloads
    # Named as the user named them, made absolute by scripts/verify: a link
    # is named, not what it leads to.
    return verify_downloads(args.checkout, args.unsigned == "ON",
                            [Path(os.path.abspath(file)) for file in args.file])


def manifests(args) -> int:
    # It needs python3-yaml, which nothing else does.
    from manifests import NO_UPDATES, make_manifests
    latest = optional(args.latest_url)
    print(make_manifests(args.release_dir, args.source_dir, args.base_url,
                         optional(args.homepage), latest))
    if latest is None:
        print(f"trust: {NO_UPDATES}", file=sys.stderr)
    return 0


def attest_command(args) -> int:
    from attesting import attest
    attest(args.sums, args.keys_dir, args.attestations_dir, optional(args.key))
    return 0


def signers_machine_command(args) -> int:
    from signers_machine import signers_machine
    debian, packages = signers_machine(args.signatures_dir)
    print("\n".join([debian, *packages]))
    return 0


COMMANDS = {
    "sign": ("sign a release with a key here, or import its files signed elsewhere",
             [switch("--import", "importing", "import files signed elsewhere: first the "
                     "signed lock.exe and lockw.exe, then the signed MSI"),
              switch("--no-timestamp", "timestamped", "sign without a timestamp, on purpose",
                     off=True),
              argument("FILE", str, any_number=True,
                       help="KEY SECRET-FILE [TIMESTAMP-URL], or SIGNED-FILE... to import")],
             sign_command, "%(prog)s [--no-timestamp] KEY SECRET-FILE [TIMESTAMP-URL]\n"
             "       %(prog)s --import [--no-timestamp] SIGNED-FILE..."),
    "verify": ("build each file's version from its tag as the signer did, and say of "
               "each file whether it is what that tag builds",
               [argument("CHECKOUT"), argument("UNSIGNED", str, choices=["ON", "OFF"]),
                argument("FILE", many=True)],
               verify_command),
    "manifests": ("write the package managers' manifests",
                  [argument("RELEASE_DIR"), argument("SOURCE_DIR"), argument("BASE_URL", str),
                   argument("HOMEPAGE", str, help="or - for the base URL's site"),
                   argument("LATEST_URL", str, help="where the newest SHA256SUMS is, "
                                                    "or - for no checkver or autoupdate")],
                  manifests),
    "attest": ("sign SHA256SUMS with the user's OpenPGP key through gpg",
               [argument("SUMS"), argument("KEYS_DIR"), argument("ATTESTATIONS_DIR"),
                argument("KEY", str, help="the key to sign with, or - for gpg's default")],
               attest_command),
    "signers-machine": ("say which Debian release made the signer's record, then each "
                        "package that it records, as NAME=VERSION lines",
                        [argument("SIGNATURES_DIR")], signers_machine_command),
}


if __name__ == "__main__":
    sys.exit(run_command("trust", __doc__.split("\n\n")[0], COMMANDS, sys.argv[1:]))
