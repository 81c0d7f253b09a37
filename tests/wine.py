"""Where the test harness finds Wine, the prefixes it runs the programs in,
and how it names files for Windows.

Used by tests/conftest.py, tests/wine_fixture.py and tests/test_installer.py."""

import os
import subprocess
from pathlib import Path

WINE = os.environ.get("WINE", "wine")
# The server is installed beside the loader.
WINESERVER = str(Path(WINE).with_name("wineserver")) if os.sep in WINE else "wineserver"
# Compiled locales for runs in other languages; LOCPATH points glibc there.
LOCALES = Path(os.environ["LOCALES"])
# For wineboot in a new prefix: no .NET runtime or HTML engine, which would
# be offered for download.
NO_DOWNLOADS = "mscoree,mshtml="

# The two kinds of Windows that run a 32-bit program: 32-bit Windows, and
# 64-bit Windows (every Windows 11), where it runs under WoW64. Each prefix
# says which it is, for every command that touches it, the server's too:
# left to the machine, a new prefix is 64-bit wherever 64-bit Wine is
# installed.
ARCHITECTURES = {"win32": "32-bit Windows", "win64": "64-bit Windows"}
# The shared prefixes, one of each kind, in this folder.
PREFIXES = Path(os.environ["LOCK_WINE_PREFIXES"])


def prefix_environment(prefix: Path, architecture: str) -> dict:
    return {"WINEPREFIX": str(prefix), "WINEARCH": architecture}


def shared_prefix(architecture: str) -> dict:
    """The environment that runs a command in the shared prefix of a kind."""
    return prefix_environment(PREFIXES / architecture, architecture)


def start_prefix(prefix: Path, architecture: str, env: dict, output) -> None:
    """Makes a new prefix of the kind at `prefix` and keeps its server up
    until `wineserver --kill`, so that each command in it starts at once.
    The server and Wine's own service processes outlive the command that
    starts them, so they get none of our handles: their output goes to
    `output`, a file or subprocess.DEVNULL, never to a pipe that a caller
    would wait on forever."""
    prefix.mkdir(parents=True)
    env = {**env, **prefix_environment(prefix, architecture)}
    overrides = env.get("WINEDLLOVERRIDES", "")
    if NO_DOWNLOADS not in overrides:
        env["WINEDLLOVERRIDES"] = ";".join(filter(None, [NO_DOWNLOADS, overrides]))
    for command in ([WINESERVER, "--persistent"], [WINE, "wineboot", "--init"]):
        if hasattr(output, "write"):
            output.write(f"$ {' '.join(command)}\n".encode())
            output.flush()
        subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=output,
                       stderr=output, check=True, timeout=240, start_new_session=True)


def program_files(architecture: str) -> str:
    """Where Windows installs a 32-bit program for all users."""
    return r"C:\Program Files (x86)" if architecture == "win64" else r"C:\Program Files"


def windows_path(path: Path) -> str:
    """The name under which a Windows program in the prefix sees a local file.

    A new prefix maps drive Z: to the root of the file system.
    """
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")
