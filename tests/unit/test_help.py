"""`--help` on every script in scripts/, as a user types it: each says how
it is run on standard output and exits 0, and builds, installs and writes
nothing. Run in a copy of the sources, so that a script that took --help
for work would be seen to have done it."""

import os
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
