"""What the build does with release files: write the build's record, attach
a committed signature to a file just built, check what the images take from
the toolchain, fill in the README, make the ZIP, the MSI, the bill of
materials and their SHA256SUMS, and SHA256SUMS.asc of the committed
attestations; each taking the version that CMake passes it.
`python3 -m builder COMMAND --help`, in scripts/, says what each command
takes. Every byte that a release holds is made here, and nothing else is:
signing, verifying, attesting and the manifests are trust's.

Run by Debian's /usr/bin/python3, the one that the record names.
"""

import argparse
import os
import sys

# Run from the sources: no compiled modules left beside them.
sys.dont_write_bytecode = True

# A signal while the modules are read ends the tool as one later does.
from builder.stopping import quit_on_signals  # noqa: E402

quit_on_signals("builder")

from pathlib import Path  # noqa: E402

from builder.attaching import attach_committed  # noqa: E402
from builder.attestation_check import check_attestations  # noqa: E402
from builder.bill_of_materials import make_bill  # noqa: E402
from builder.command_line import (OR_NONE, argument, name_and_file, optional_path,  # noqa: E402
                                  run_command, split_at_dashes)
from builder.linked import check_linked  # noqa: E402
from builder.msi_package import make_msi  # noqa: E402
from builder.package_table import MAKERS  # noqa: E402
from builder.readme import write_readme  # noqa: E402
from builder.record import recorded_date, write_record  # noqa: E402
from builder.release_files import release_names  # noqa: E402
from builder.sums import write_sums  # noqa: E402
from builder.version import checked_version  # noqa: E402
from builder.zip_package import make_zip  # noqa: E402


def maker_and_program(value: str) -> tuple[str, Path]:
    word, program = name_and_file(value)
    if word not in MAKERS:
        raise argparse.ArgumentTypeError(f"{value!r} is not WHAT=PROGRAM, where WHAT is "
                                         f"{', '.join(MAKERS)}")
    return word, program


def record(args) -> None:
    # What the user's environment preloads into every program (eatmydata's
    # library, a sanitiser's) and what that loads are no maker's, and make no
    # byte: the record is made anew in this Python without them, so that a
    # build under them records what any other does.
    if "LD_PRELOAD" in os.environ:
        os.chdir(Path(__file__).resolve().parents[1])  # where -m finds the package
        os.execve(sys.executable, sys.orig_argv,
                  {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"})
    write_record(args.output, args.source_dir, args.version,
                 optional_path(args.signers_record), args.what_program)


def bill(args) -> None:
    images, packages = split_at_dashes(args.image_package, "IMAGE", "PACKAGE")
    make_bill(args.output, args.record, optional_path(args.signers_record), args.linked,
              args.version, args.publisher, args.copyright,
              [Path(file) for file in images], [Path(file) for file in packages])


def version(args) -> None:
    checked_version(args.version)


# Each command: what it does, its arguments in order, and what runs it:
# done where it returns nothing.
COMMANDS = {
    "record": ("write the build's record, with the signer's date where there is one",
               [argument("OUTPUT"), argument("SOURCE_DIR"), argument("VERSION", str),
                argument("SIGNERS_RECORD", str, help=f"the signer's record, {OR_NONE}"),
                argument("WHAT=PROGRAM", maker_and_program, any_number=True,
                         help="a program that makes part of the release, whose libraries' "
                              f"packages are recorded: WHAT is {', '.join(MAKERS)}")],
               record),
    "attach": ("release a file just built, with its committed signature attached",
               [argument("UNSIGNED"),
                argument("SIGNATURE", str, help=f"the committed signature, {OR_NONE}"),
                argument("OUTPUT"), argument("RECORD")],
               lambda args: attach_committed(args.unsigned, args.signature, args.output,
                                             args.record)),
    "readme": ("fill in the README's template for the version",
               [argument("OUTPUT"), argument("TEMPLATE"), argument("VERSION", str)],
               lambda args: write_readme(args.output, args.template, args.version)),
    "zip": ("make the ZIP",
            [argument("OUTPUT"), argument("SOURCE_DIR"), argument("RECORD"),
             argument("VERSION", str), argument("NAME=FILE", name_and_file, many=True)],
            lambda args: make_zip(args.output, recorded_date(args.record, args.source_dir),
                                  args.version, dict(args.name_file))),
    "msi": ("make the MSI",
            [argument("OUTPUT"), argument("SOURCE_DIR"), argument("RECORD"), argument("WXS"),
             argument("VERSION", str), argument("DESCRIPTION", str),
             argument("PUBLISHER", str), argument("NAME=FILE", name_and_file, many=True)],
            lambda args: make_msi(args.output, recorded_date(args.record, args.source_dir),
                                  args.wxs, args.version, args.description, args.publisher,
                                  dict(args.name_file))),
    "linked": ("check what the images take from the toolchain",
               [argument("OUTPUT"), argument("MEMBERS_LIST"), argument("MAP", many=True)],
               lambda args: check_linked(args.output, args.members_list, args.map)),
    "bill": ("write the bill of materials",
             [argument("OUTPUT"), argument("RECORD"),
              argument("SIGNERS_RECORD", str, help=f"the signer's record, {OR_NONE}"),
              argument("LINKED"), argument("VERSION", str), argument("PUBLISHER", str),
              argument("COPYRIGHT", str), argument("IMAGE... -- PACKAGE...", str)],
             bill),
    "sums": ("write SHA256SUMS", [argument("OUTPUT"), argument("FILE", many=True)],
             lambda args: write_sums(args.output, args.file)),
    "attestations": ("write SHA256SUMS.asc of the committed attestations, each checked",
                     [argument("OUTPUT"), argument("SUMS"), argument("KEYS_DIR"),
                      argument("ATTESTATIONS_DIR", str, help=f"the attestations, {OR_NONE}")],
                     lambda args: check_attestations(args.output, args.sums, args.keys_dir,
                                                     optional_path(args.attestations_dir))),
    "files": ("say the names of the version's release files, one a line",
              [argument("VERSION", str)],
              lambda args: print("\n".join(release_names(args.version)))),
    "version": ("refuse a version that Windows Installer would not tell from another, "
                "before anything is built", [argument("VERSION", str)], version),
}


if __name__ == "__main__":
    sys.exit(run_command("builder", __doc__.split("\n\n")[0], COMMANDS, sys.argv[1:]))
