"""What signs a release, checks it and vouches for it, and writes its
manifests: the work of the front scripts that exec it (`trust script NAME
ARG...`, parsed as scripts/NAME), and the commands that scripts and tests
run besides. `python3 -m trust COMMAND --help`, in scripts/, says what each
command takes; `scripts/NAME --help`, what each script takes.

It makes no released byte: the bytes are scripts/builder's, which the
sources digest covers, so a change here needs no new version.
"""

import sys
from pathlib import Path

# Run from the sources: no compiled modules left beside them.
sys.dont_write_bytecode = True

# A signal while the modules are read ends the tool as one later does.
from builder.stopping import quit_on_signals  # noqa: E402

quit_on_signals("trust")

import argparse  # noqa: E402
import importlib  # noqa: E402
import os  # noqa: E402

from builder.command_line import BadArguments, argument, run_command, switch  # noqa: E402

def later(module: str, function: str):
    """The module's function, imported as it runs, so that a command needs
    no more packages than its own job does: scripts/rebuild reads the
    signer's machine before the build's packages are installed."""
    return lambda args: getattr(importlib.import_module(module), function)(args)


COMMANDS = {
    "sign": ("sign a release with a key here, or import its files signed elsewhere",
             [switch("--import", "importing", "import files signed elsewhere: first the "
                     "signed lock.exe and lockw.exe, then the signed MSI"),
              switch("--no-timestamp", "timestamped", "sign without a timestamp, on purpose",
                     off=True),
              argument("FILE", str, any_number=True,
                       help="KEY SECRET-FILE [TIMESTAMP-URL], or SIGNED-FILE... to import")],
             later("trust.sign", "main"),
             "%(prog)s [--no-timestamp] KEY SECRET-FILE [TIMESTAMP-URL]\n"
             "       %(prog)s --import [--no-timestamp] SIGNED-FILE..."),
}


# The front scripts that exec this tool: `trust script NAME ARG...`.

def attest_script(args) -> int:
    from trust import front
    if args.archive and not args.rebuild:
        raise BadArguments("--archive is --rebuild's")
    if args.republish and (args.rebuild or args.key):
        raise BadArguments("--republish takes neither --key nor --rebuild")
    if args.republish:
        # Named from where the user is, before the work moves to the checkout.
        return front.republish(Path(os.path.abspath(args.republish)))
    return front.attest_checkout(args)


def verify_script(args) -> int:
    from builder.refusal import Refusal
    from trust.download import UNCHECKED
    from trust.front import ROOT, check_checkout_path, unsigned
    from trust.verify import verify_downloads
    # An empty name would be taken for the folder that the user is in.
    if "" in args.file:
        raise BadArguments("a FILE is empty, which names no file")
    # Named as the user named them, made absolute where they were named,
    # without looking: a link is named, not what it leads to.
    files = [Path(os.path.abspath(file)) for file in args.file]
    os.chdir(ROOT)
    try:
        check_checkout_path()
        wanted = unsigned()
    except Refusal as refusal:
        refusal.status = UNCHECKED  # no file was checked
        raise
    return verify_downloads(ROOT, wanted, files, args.archive)


def manifests_script(args) -> int:
    from trust.front import BUILD, ROOT
    from trust.manifests import NO_UPDATES, make_manifests
    folder = make_manifests(BUILD, ROOT, args.base_url, args.homepage, args.latest)
    print("\n".join(sorted(str(file) for file in Path(folder).rglob("*") if file.is_file())))
    if args.latest is None:
        print(f"manifests: {NO_UPDATES}", file=sys.stderr)
    return 0


def icon_script(args) -> int:
    from trust.icon import make_icon
    from trust.tools import ROOT
    if len(args.file) not in (0, 2):
        raise BadArguments("give SVG and ICO, or neither")
    drawing = ROOT / "src" / "icon"
    make_icon(*(map(Path, args.file) if args.file else (drawing / "lock.svg",
                                                         drawing / "lock.ico")))
    return 0


def bench_script(args) -> int:
    if args.rebuild and (args.rebuild[0] != "rebuild" or len(args.rebuild) not in (1, 3)):
        raise BadArguments("give nothing, rebuild, or rebuild REPOSITORY DOWNLOADS")
    if args.rebuild:
        from trust.bench_rebuild import bench_rebuild
        given = [Path(name) for name in args.rebuild[1:]]
        bench_rebuild(*(given or (None, None)))
        return 0
    from trust.bench import bench
    bench(int(os.environ.get("ROUNDS", 40)), int(os.environ.get("RUNS", 15)))
    return 0


def fresh_machine_script(args) -> int:
    from trust.fresh_machine import fresh_machine
    fresh_machine(args.suite)
    return 0


def sign_on_script(args) -> int:
    from trust.sign_on import sign_on
    sign_on(args.suite, Path(args.output), args.moved_on)
    return 0


def option(name: str, metavar: str, help: str, dest: str | None = None,
           append: bool = False) -> dict:
    """An option of a front script that takes a value."""
    return {"flag": name, "dest": dest or name.lstrip("-"), "metavar": metavar, "help": help,
            **({"action": "append", "default": []} if append else {})}


SCRIPTS = {
    "build": ("build the release files of this checkout, attaching its committed "
              "signatures, and list them", [], later("trust.front", "build")),
    "test": ("build and run the whole suite, then list every case that was skipped", [],
             later("trust.front", "test")),
    "attest": ("build this checkout, the release's tag, and attest its SHA256SUMS with your "
               "OpenPGP key",
               [option("--key", "KEY", "the key to sign with (gpg's default key without)"),
                switch("--rebuild", "rebuild", "build it in a fresh root of the signer's "
                       "Debian release, as scripts/rebuild does"),
                option("--archive", "URL", "scripts/rebuild's --archive", append=True),
                option("--republish", "SHA256SUMS", "instead, write SHA256SUMS.asc anew of the "
                       "release whose published SHA256SUMS this is, from the attestations and "
                       "keys committed here")],
               attest_script, "%(prog)s [--key KEY] [--rebuild [--archive URL]...]\n"
               "       %(prog)s --republish SHA256SUMS"),
    "verify": ("say of each downloaded file whether it is what its version's tag builds",
               [option("--archive", "URL", "an archive that keeps old versions, for the "
                       "scripts/rebuild that it runs", append=True),
                argument("FILE", str, many=True)],
               verify_script, "%(prog)s [--archive URL]... FILE..."),
    "manifests": ("write the winget and Scoop manifests of the release in build/release",
                  [argument("BASE-URL", str),
                   option("--homepage", "URL", "the project's page (the base URL's site "
                          "without)"),
                   option("--latest", "URL", "where the newest release's SHA256SUMS always "
                          "is, for Scoop's checkver and autoupdate")],
                  manifests_script, "%(prog)s BASE-URL [--homepage URL] [--latest URL]"),
    "sign": COMMANDS["sign"],
    "bench": ("measure lock.exe and lockw.exe under Wine against a floor program, or with "
              "rebuild, time a rebuilder's steps from git clone to scripts/verify's verdicts",
              [argument("REBUILD", str, any_number=True,
                        help="rebuild [REPOSITORY DOWNLOADS]: the project's repository, and "
                        "the files published of a release signed on the other Debian "
                        "release, else one signed for it")],
              bench_script, "%(prog)s [rebuild [REPOSITORY DOWNLOADS]]"),
    # Its options in its own words, parsed by the script's own code: the
    # script passes them on after --.
    "rebuild": ("rebuild the signed release of this checkout as its signer built it, in a "
                "fresh root of the signer's Debian release",
                [{"dest": "given", "nargs": argparse.REMAINDER, "metavar": "--archive URL",
                  "help": "an archive that keeps old versions, such as a snapshot of the "
                  "Debian archive, for recorded versions that the mirror no longer has"}],
                later("trust.rebuild", "rebuild_script"), "%(prog)s [--archive URL]..."),
    "fresh-machine": ("run scripts/build and then scripts/test in a fresh Debian root with "
                      "nothing but apt in it",
                      [argument("SUITE", str, help="bookworm (Debian 12) or trixie (Debian 13)")],
                      fresh_machine_script),
    "sign-on": ("sign a release in a fresh root of SUITE, as a release manager on that Debian "
                "release would, for the tests to rebuild and verify here",
                [option("--moved-on", "PACKAGE", "sign with a version of PACKAGE that no "
                        "mirror has", dest="moved_on", append=True),
                 argument("SUITE", str), argument("OUTPUT", str)],
                sign_on_script, "%(prog)s [--moved-on PACKAGE]... SUITE OUTPUT"),
    "icon": ("render src/icon/lock.ico from its drawing, src/icon/lock.svg",
             [argument("FILE", str, any_number=True, help="SVG and ICO, or neither for "
                       "src/icon's")],
             icon_script, "%(prog)s [SVG ICO]"),
}


if __name__ == "__main__":
    sys.exit(run_command("trust", __doc__.split("\n\n")[0], COMMANDS, sys.argv[1:], SCRIPTS))
