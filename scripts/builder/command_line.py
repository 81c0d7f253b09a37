"""The command line of both tools, scripts/builder and scripts/trust: one
subcommand for each job, its arguments in a table, bad arguments and a
refusal each said in one line."""

import argparse
import os
import signal
import sys
from functools import partial
from pathlib import Path

from builder.refusal import Refusal
from builder.shown import shown
from builder.stopping import Interrupted, hold_if_interrupted, interrupt_on_signals


def optional_path(value: str) -> Path | None:
    """A path that "-" leaves out."""
    return None if value in ("-", "") else Path(value)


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


class Parser(argparse.ArgumentParser):
    """Bad arguments said in one line, with what the command takes."""

    given: list[str] = []

    def parse_known_args(self, args=None, namespace=None):
        self.given = list(sys.argv[1:] if args is None else args)
        return super().parse_known_args(args, namespace)

    def unknown_options(self) -> list[str]:
        """The options given before any -- that begin the name of none that
        the command takes."""
        before = self.given[:self.given.index("--")] if "--" in self.given else self.given
        return [given for given in before if given.startswith("-") and given != "-" and
                not any(option.startswith(given.split("=", 1)[0])
                        for option in self._option_string_actions)]

    def error(self, message):
        usage = " ".join(self.format_usage().split())
        # argparse takes an unknown option for no argument, and says first
        # that the arguments are missing that the user may well have meant
        # to give after it.
        unknown = self.unknown_options()
        if message.startswith("the following arguments are required") and unknown:
            message = "unrecognized arguments: " + " ".join(unknown)
        if message.startswith("unrecognized arguments: -"):
            message += " (a name that begins with - is given after --)"
        self.exit(BAD_ARGUMENTS, f"{self.prog}: {message}; {usage}\n")


def argument(name: str, kind=Path, many: bool = False, help: str | None = None,
             choices: list[str] | None = None, any_number: bool = False) -> dict:
    """One argument of a command, NAME as the usage shows it, read as
    `kind`; `many`: one or more; `any_number`: none or more. A NAME with
    " -- " in it is two lists, split where the command runs: argparse would
    drop the "--" from any other kind of list."""
    return {"dest": name.lower().replace("...", "").replace(" -- ", "_").replace("=", "_")
            .replace("-", "_"),
            "metavar": name, "type": kind, "help": help, "choices": choices,
            "nargs": argparse.REMAINDER if " -- " in name else "+" if many else
            "*" if any_number else None}


def switch(name: str, dest: str, help: str, off: bool = False) -> dict:
    """An option that takes no value: it sets `dest`, or clears it where
    `off`."""
    return {"flag": name, "dest": dest, "help": help,
            "action": "store_false" if off else "store_true"}


OR_NONE = "or - for none"


def parser(prog: str, description: str, commands: dict) -> Parser:
    """The tool's parser: for each command, what it does, its arguments in
    order, what runs it, and, where they cannot say it, its usage."""
    top = Parser(prog=prog, description=description)
    subcommands = top.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=Parser)
    for name, entry in commands.items():
        command_parser(partial(subcommands.add_parser, name, help=entry[0]), *entry)
    return top


def command_parser(make, summary: str, arguments: list[dict], run,
                   usage: str | None = None) -> Parser:
    """The parser of one command, or of one front script, made by `make`."""
    command = make(description=summary, usage=usage or " ".join(
        ["%(prog)s", *(options.get("metavar", options.get("flag"))
                       + ("..." if options.get("nargs") == "+" else "")
                       for options in arguments)]))
    for options in arguments:
        options = dict(options)
        command.add_argument(options.pop("flag") if "flag" in options else options.pop("dest"),
                             **options)
    command.set_defaults(run=run, parser=command)
    return command


# How both tools, and the scripts that exec them, end: done; refused, or a
# step failed, said in one line (scripts/verify: a file is not what its tag
# builds); arguments that the command does not take (scripts/verify: a file
# could not be checked); and 128 + N where signal N ended the work. Whatever
# else a command may end with, it says in its usage.
DONE, FAILED, BAD_ARGUMENTS, INTERRUPTED = 0, 1, 2, 128


def run_command(prog: str, description: str, commands: dict, argv: list[str],
                scripts: dict | None = None) -> int:
    """Runs the command that argv names, whose files no one else may
    change, whatever umask it was started with. `script NAME ARG...` runs
    the command of the front script scripts/NAME, which execs it: one of
    `scripts`, parsed as the script."""
    # This process is run with -E -s; the Python tools that it runs (the
    # builder under cmake) load Debian's libraries alone too.
    for name in ("PYTHONPATH", "PYTHONHOME"):
        os.environ.pop(name, None)
    os.environ["PYTHONNOUSERSITE"] = "1"
    # python3 -m finds the package in the folder that it is started in, and
    # -C DIR, the launcher's, names the folder that the caller is in.
    if argv[:1] == ["-C"] and len(argv) > 1:
        try:
            os.chdir(argv[1])
        except OSError as error:  # the caller's folder, removed meanwhile
            print(f"{prog}: cannot work in {argv[1]}: {error.strerror}", file=sys.stderr)
            return FAILED
        argv = argv[2:]
    if argv[:1] == ["script"] and len(argv) > 1 and argv[1] in (scripts or {}):
        command = command_parser(partial(Parser, prog=argv[1]), *scripts[argv[1]])
        command.set_defaults(command=None)
        args, prog = command.parse_args(argv[2:]), argv[1]
    else:
        args = parser(prog, description, commands).parse_args(argv)
    os.umask(os.umask(0o022) | 0o022)
    named = " ".join(filter(None, (prog, args.command)))
    interrupt_on_signals(named)
    try:
        status = args.run(args)
        return DONE if status is None else status
    except BadArguments as bad:
        args.parser.error(str(bad))
    except Refusal as refusal:
        if str(refusal):  # else said where it failed
            print(f"{prog}: {refusal}", file=sys.stderr)
        return getattr(refusal, "status", FAILED)
    except OSError as error:  # a file named that cannot be read or written
        # A copy names its source first, and a failed write (a full disk)
        # no file at all: then the file is the copy's, or else the output's.
        named_file = error.filename2 or error.filename or getattr(args, "output", "")
        print(f"{named}: {shown(named_file)}: {error.strerror}", file=sys.stderr)
        return FAILED
    except (Interrupted, KeyboardInterrupt) as stop:
        number = getattr(stop, "number", signal.SIGINT)
        # What the work left, where the command says (scripts/sign's folder).
        outcome = getattr(stop, "outcome", None)
        print(f"{named}: interrupted ({signal.Signals(number).name})"
              + (f"; {outcome}" if outcome else ""), file=sys.stderr)
        return INTERRUPTED + number
    finally:
        hold_if_interrupted()
