"""What the build and the scripts do with release files: write the build's
record, attach a committed signature to a file just built, make the ZIP, the
MSI and their SHA256SUMS, check a download against this checkout's build,
and sign a release, or import files signed elsewhere (`release sign`, which
scripts/sign runs). `release COMMAND --help` says what each command takes.

The ZIP and the MSI carry the date in the build's RECORD, which is the
signer's where the build attaches signatures (SIGNERS_RECORD).

Run by Debian's /usr/bin/python3, the one that the record names: the
standard library, osslsigncode where a signature is involved (and
python3-cryptography, which reads the signing certificate, for signing),
wixl, msibuild, msiinfo and faketime for the MSI, and python3-yaml for the
manifests alone.
"""

import argparse
import os
import sys

# Run from the sources: no compiled modules left beside them.
sys.dont_write_bytecode = True

from pathlib import Path  # noqa: E402

from attestation import attest, check_attestations  # noqa: E402
from bill_of_materials import make_bill  # noqa: E402
from imported import import_signed  # noqa: E402
from linked import check_linked  # noqa: E402
from msi_package import make_msi  # noqa: E402
from record import recorded_date, signers_machine, write_record  # noqa: E402
from refusal import Refusal  # noqa: E402
from signature import attach_committed, signer  # noqa: E402
import signing  # noqa: E402
from sums import write_sums  # noqa: E402
from verify import verify_downloads  # noqa: E402
from zip_package import make_zip  # noqa: E402


def optional(value: str) -> str | None:
    """An argument that "-" leaves out."""
    return None if value == "-" else value


class BadArguments(Exception):
    """Arguments that the command cannot take; the message says why."""


def split_at_dashes(values: list[str], before: str, after: str) -> tuple[list[str], list[str]]:
    """The values before and after "--", each list given at least one."""
    split = values.index("--") if "--" in values else None
    if not split or split == len(values) - 1:
        raise BadArguments(f"give one {before} or more, then --, then one {after} or more")
    return values[:split], values[split + 1:]


def name_and_file(value: str) -> tuple[str, Path]:
    name, equals, path = value.partition("=")
    if not equals or not name or not path:
        raise argparse.ArgumentTypeError(f"{value!r} is not NAME=FILE")
    return name, Path(path)


def record(args) -> int:
    signers = optional(args.signers_record)
    write_record(args.output, args.source_dir, Path(signers) if signers else None)
    return 0


def attach(args) -> int:
    attach_committed(args.unsigned, args.signature, args.output, args.record)
    return 0


def zip_command(args) -> int:
    make_zip(args.output, recorded_date(args.record, args.source_dir), args.top,
             dict(args.name_file))
    return 0


def msi(args) -> int:
    make_msi(args.output, recorded_date(args.record, args.source_dir), args.wxs, args.version,
             args.description, dict(args.name_file))
    return 0


def linked(args) -> int:
    check_linked(args.output, args.members_list, args.map)
    return 0


def bill(args) -> int:
    images, packages = split_at_dashes(args.image_package, "IMAGE", "PACKAGE")
    signers = optional(args.signers_record)
    make_bill(args.output, args.record, Path(signers) if signers else None, args.linked,
              args.version,
              [Path(file) for file in images], [Path(file) for file in packages])
    return 0


def sums(args) -> int:
    write_sums(args.output, args.file)
    return 0


def verify_command(args) -> int:
    # Named as the user named them, made absolute by scripts/verify: a link
    # is named, not what it leads to.
    return verify_downloads(args.checkout, args.unsigned == "ON",
                            [Path(os.path.abspath(file)) for file in args.file])


def manifests(args) -> int:
    # Here alone: it needs python3-yaml, which the build does not.
    from manifests import NO_UPDATES, make_manifests
    latest = optional(args.latest_url)
    print(make_manifests(args.release_dir, args.source_dir, args.base_url,
                         optional(args.homepage), latest))
    if latest is None:
        print(f"release: {NO_UPDATES}", file=sys.stderr)
    return 0


def import_command(args) -> int:
    built, signed = split_at_dashes(args.built_signed, "BUILT", "SIGNED")
    import_signed(args.output_dir, [Path(file) for file in built],
                  args.timestamps == "timestamped", [Path(file) for file in signed])
    return 0


def signer_command(args) -> int:
    found = signer(args.file)
    if found is None:
        return 1
    print(f"{found.subject}\t{found.expires}\t{found.timestamp or ''}")
    return 0


def attestations(args) -> int:
    folder = optional(args.attestations_dir)
    check_attestations(args.output, args.sums, args.keys_dir, Path(folder) if folder else None)
    return 0


def attest_command(args) -> int:
    attest(args.sums, args.keys_dir, args.attestations_dir, optional(args.key))
    return 0


def signers_machine_command(args) -> int:
    debian, packages = signers_machine(args.signatures_dir)
    print("\n".join([debian, *packages]))
    return 0


class Parser(argparse.ArgumentParser):
    """Bad arguments: one line, saying what is wrong and what the command
    takes."""

    def error(self, message):
        usage = " ".join(self.format_usage().split())
        self.exit(2, f"{self.prog}: {message}; {usage}\n")


def argument(name: str, kind=Path, many: bool = False, help: str | None = None,
             choices: list[str] | None = None) -> dict:
    """One argument of a command: NAME (in capitals, as the usage shows it),
    read as `kind`; `many`: one or more. A NAME with " -- " in it is two
    lists, split where the command runs: argparse would drop the "--"
    from any other kind of list."""
    two_lists = " -- " in name
    return {"dest": name.lower().replace("...", "").replace(" -- ", "_").replace("=", "_"),
            "metavar": name, "type": kind, "help": help, "choices": choices,
            "nargs": argparse.REMAINDER if two_lists else "+" if many else None}


OR_NONE = "or - for none"
# Each command: what it does, its arguments in the order that they are
# given, and what runs it.
COMMANDS = {
    "record": ("write the build's record, with the signer's date where there is one",
               [argument("OUTPUT"), argument("SOURCE_DIR"),
                argument("SIGNERS_RECORD", str, help=f"the signer's record, {OR_NONE}")],
               record),
    "attach": ("release a file just built, with its committed signature attached",
               [argument("UNSIGNED"),
                argument("SIGNATURE", str, help=f"the committed signature, {OR_NONE}"),
                argument("OUTPUT"), argument("RECORD")],
               attach),
    "zip": ("make the ZIP",
            [argument("OUTPUT"), argument("SOURCE_DIR"), argument("RECORD"),
             argument("TOP", str), argument("NAME=FILE", name_and_file, many=True)],
            zip_command),
    "msi": ("make the MSI",
            [argument("OUTPUT"), argument("SOURCE_DIR"), argument("RECORD"), argument("WXS"),
             argument("VERSION", str), argument("DESCRIPTION", str),
             argument("NAME=FILE", name_and_file, many=True)],
            msi),
    "linked": ("check what the images take from the toolchain",
               [argument("OUTPUT"), argument("MEMBERS_LIST"), argument("MAP", many=True)],
               linked),
    "bill": ("write the bill of materials",
             [argument("OUTPUT"), argument("RECORD"),
              argument("SIGNERS_RECORD", str, help=f"the signer's record, {OR_NONE}"),
              argument("LINKED"), argument("VERSION", str),
              argument("IMAGE... -- PACKAGE...", str)],
             bill),
    "sums": ("write SHA256SUMS", [argument("OUTPUT"), argument("FILE", many=True)], sums),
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
    "import": ("keep the detached signatures of files signed elsewhere",
               [argument("OUTPUT_DIR"),
                argument("TIMESTAMPS", str, choices=["timestamped", "untimestamped"]),
                argument("BUILT... -- SIGNED...", str)],
               import_command),
    "signer": ("say who signed a file, until when, and when it was timestamped",
               [argument("FILE")], signer_command),
    "attestations": ("write SHA256SUMS.asc of the committed attestations, each checked",
                     [argument("OUTPUT"), argument("SUMS"), argument("KEYS_DIR"),
                      argument("ATTESTATIONS_DIR", str, help=f"the attestations, {OR_NONE}")],
                     attestations),
    "attest": ("sign SHA256SUMS with the user's OpenPGP key through gpg",
               [argument("SUMS"), argument("KEYS_DIR"), argument("ATTESTATIONS_DIR"),
                argument("KEY", str, help="the key to sign with, or - for gpg's default")],
               attest_command),
    "signers-machine": ("say which Debian release made the signer's record, then each "
                        "package that it records, as NAME=VERSION lines",
                        [argument("SIGNATURES_DIR")], signers_machine_command),
}


def parser() -> Parser:
    top = Parser(prog="release", description=__doc__.split("\n\n")[0])
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                  parser_class=Parser)
    for name, (summary, arguments, run) in COMMANDS.items():
        usage = " ".join(["%(prog)s", *(options["metavar"] + ("..." if options["nargs"] == "+"
                                                                 else "")
                                          for options in arguments)])
        command = commands.add_parser(name, help=summary, description=summary, usage=usage)
        for options in arguments:
            dest = options.pop("dest")
            command.add_argument(dest, **options)
        command.set_defaults(run=run, parser=command)
    return top


def main(argv: list[str]) -> int:
    # What the tool writes, and the tools that it runs, is no one else's to
    # change, whatever umask the build was started with.
    os.umask(os.umask(0o022) | 0o022)
    # Signing reads its command line as scripts/sign gives it, options and all.
    if argv[:1] == ["sign"]:
        return signing.main(argv[1:])
    args = parser().parse_args(argv)
    try:
        return args.run(args)
    except BadArguments as bad:
        args.parser.error(str(bad))
    except Refusal as refusal:
        sys.exit(f"release: {refusal}")
    except OSError as error:  # a file named that cannot be read or written
        sys.exit(f"release {args.command}: {error.filename or ''}: {error.strerror}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
