"""`--help` on every script in scripts/ (scripts/front.sh's parser_help),
as a user types it: each says how it is run on standard output and exits 0,
and builds, installs and writes nothing. Run in a copy of the sources, so
that a script that took --help for work would be seen to have done it. And
the usage that each script's parser in the trust tool gives
(scripts/trust/__main__.py's SCRIPTS), which its opening comment and
docs/releasing.md give as it does.

Covers: scripts/front.sh's parser_help, scripts/trust/__main__.py's SCRIPTS,
scripts/builder/command_line.py, the scripts' opening comments and
docs/releasing.md's usage lines."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parents[2]
# The two Python packages, as the scripts run them: from scripts/, where
# python3 -m finds them.
TOOL = ["env", "-C", "scripts", "/usr/bin/python3", "-E", "-s", "-B", "-m"]

# Each command in scripts/, and what its usage line begins with.
COMMANDS = {
    "attest": (["scripts/attest"], "usage: attest [--key KEY]"),
    "bench": (["scripts/bench"], "usage: bench [rebuild"),
    "build": (["scripts/build"], "usage: build"),
    "fresh-machine": (["scripts/fresh-machine"], "usage: fresh-machine SUITE"),
    "icon": (["scripts/icon"], "usage: icon [SVG ICO]"),
    "manifests": (["scripts/manifests"], "usage: manifests BASE-URL"),
    "rebuild": (["scripts/rebuild"], "usage: rebuild [--archive URL]..."),
    "sign": (["scripts/sign"], "usage: sign [--no-timestamp] KEY SECRET-FILE"),
    "test": (["scripts/test"], "usage: test"),
    "verify": (["scripts/verify"], "usage: verify [--archive URL]... FILE..."),
    "builder": ([*TOOL, "builder"], "usage: builder [-h] COMMAND"),
    "trust": ([*TOOL, "trust"], "usage: trust [-h] COMMAND"),
    "trust sign": ([*TOOL, "trust", "sign"], "usage: trust sign [--no-timestamp]"),
}
# What scripts/ holds that is no command: sourced by the commands alone.
SOURCED = ["front.sh"]
# Being finished elsewhere, and changed here only where a command's name or
# path changes.


def tree(folder: Path) -> list[str]:
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


@pytest.fixture(scope="module")
def copy(tmp_path_factory) -> Path:
    """The committed sources and those changed since, without a build."""
    listed = subprocess.run(["git", "-C", SOURCES, "ls-files", "--cached", "--others",
                             "--exclude-standard", "-z"], capture_output=True, check=True)
    copy = tmp_path_factory.mktemp("help") / "lock"
    for name in filter(None, listed.stdout.decode().split("\0")):
        if (SOURCES / name).is_file():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(SOURCES / name, copy / name)
    return copy


def test_every_script_is_in_the_table():
    scripts = {path.name for path in (SOURCES / "scripts").iterdir()}
    assert scripts == {name for name in COMMANDS if " " not in name} | set(SOURCED)


@pytest.mark.parametrize("name", SOURCED)
def test_what_is_sourced_is_no_command(name):
    assert not os.access(SOURCES / "scripts" / name, os.X_OK)


@pytest.mark.parametrize("option", ["--help", "-h"])
@pytest.mark.parametrize("name", COMMANDS)
def test_help_says_how_a_script_is_run_and_does_nothing(copy, name, option):
    command, usage = COMMANDS[name]
    before = tree(copy)
    env = {key: value for key, value in os.environ.items() if key != "PYTHONDONTWRITEBYTECODE"}
    done = subprocess.run([*command, option], cwd=copy, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith(usage), done.stdout
    assert len(done.stdout.splitlines()) > 2, done.stdout
    assert done.stderr == ""
    assert tree(copy) == before


def test_help_without_python_says_the_opening_comment(copy, tmp_path):
    # A fresh machine has no python3 until a script installs it.
    python = os.path.realpath("/usr/bin/python3")
    hidden = ["bwrap", "--dev-bind", "/", "/", "--ro-bind", "/dev/null", python]
    if shutil.which("bwrap") is None or subprocess.run([*hidden, "true"]).returncode != 0:
        pytest.skip("hiding python3 takes bubblewrap, which cannot run here")
    done = subprocess.run([*hidden, "scripts/icon", "--help"], cwd=copy, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert (done.returncode, done.stderr) == (0, "icon: /usr/bin/python3 is not installed (the "
                                              "Debian package python3), which says the options; "
                                              "how the script is run, from its opening "
                                              "comment:\n")
    assert "\n  scripts/icon [SVG ICO]\n" in done.stdout, done.stdout


# Each front script's usage lines, as its parser in the trust tool has them.
USAGES = """
import json
from functools import partial
from builder.command_line import Parser, command_parser
from trust.__main__ import SCRIPTS
print(json.dumps({name: command_parser(partial(Parser, prog=name), *entry).format_usage()
                  for name, entry in SCRIPTS.items()}))
"""


@pytest.fixture(scope="module")
def usages() -> dict[str, list[str]]:
    """Each script's usage lines, "NAME ARG...", from its parser."""
    done = subprocess.run([*TOOL[:-1], "-c", USAGES], cwd=SOURCES, capture_output=True,
                          text=True, check=True, env={**os.environ, "COLUMNS": "1000"})
    return {name: [" ".join(line.removeprefix("usage:").split())
                   for line in usage.splitlines()]
            for name, usage in json.loads(done.stdout).items()}


def usage_lines(text: str, name: str) -> list[str]:
    """The lines of the text that begin with the script's path (scripts/NAME
    or tests/NAME), as "NAME ARG...", their spaces as one."""
    return [" ".join(line.split()) for line in
            re.findall(rf"^[ \t]*(?:scripts|tests)/({re.escape(name)}(?:[ \t].*)?)$", text,
                       re.M)]


def script_file(name: str) -> Path:
    return next(path for path in (SOURCES / "scripts" / name, SOURCES / "tests" / name)
                if path.exists())


def test_every_script_that_hands_on_to_the_trust_tool_has_a_parser(usages):
    handing_on = {name for path in [*(SOURCES / "scripts").iterdir(), SOURCES / "tests" / "sign-on"]
                  if path.is_file()
                  for name in re.findall(r"^exec_script (\S+)", path.read_text(), re.M)}
    assert handing_on and handing_on <= set(usages)


def test_each_scripts_opening_comment_gives_its_parsers_usage(usages):
    for name, usage in usages.items():
        text = script_file(name).read_text()
        opening = text[:re.search(r"^[^#]", text, re.M).start()].replace("\n#", "\n")
        assert usage_lines(opening, name) == usage, name


# A line that gives a usage, not a command to run: options, capitals that
# stand for what is given, brackets and dots, and words given as they are.
USAGE_WORD = re.compile(r"[\[\]|]*(?:--?[a-z][a-z-]*|[A-Z][A-Z0-9_=-]*|[a-z][a-z-]*)"
                        r"(?:\.\.\.)?[\]|]*(?:\.\.\.)?")
STANDS_FOR = re.compile(r"\[|\b[A-Z][A-Z0-9_=-]+\b")


def guide_code(text: str) -> list[str]:
    """The lines of the guide's code: each line of a fenced block, and each
    span of inline code (a table's cells among them), its spaces as one."""
    code = []
    for number, part in enumerate(re.split(r"^[ \t]*```.*$", text, flags=re.M)):
        if number % 2:
            code += part.splitlines()
        else:
            code += [span.replace("\\|", "|") for span in re.findall(r"`([^`]+)`", part)]
    return [" ".join(line.split()) for line in code]


@pytest.mark.parametrize("guide", ["docs/releasing.md"])
def test_the_guide_gives_each_scripts_usage_as_its_parser_does(usages, guide):
    code = guide_code((SOURCES / guide).read_text())
    given = {name: [line for line in usage_lines("\n".join(code), name)
                    if all(USAGE_WORD.fullmatch(word) for word in line.split()[1:])
                    and STANDS_FOR.search(line.partition(" ")[2])]
             for name in usages}
    # Each its parser's usage, or that up to its first optional part.
    assert {name: [line for line in lines if not any(line in (usage, usage.partition(" [")[0])
                                                     for usage in usages[name])]
            for name, lines in given.items()} == {name: [] for name in usages}
    assert any(given.values())
