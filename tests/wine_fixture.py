"""Starts and stops what every run of lock.exe and lockw.exe under Wine shares.

    wine_fixture.py start [KIND...]   new prefixes, their servers kept up, their settings
    wine_fixture.py stop [KIND...]    the servers ended

KIND is win32 or win64 (both, where none is named): a prefix of each, in the
folder that LOCK_WINE_PREFIXES names. The servers and Wine's own service
processes outlive the command that starts them, so they get none of its
standard handles: a caller that reads this command's output through a pipe
would otherwise wait for them forever.
"""

import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from wine import (ARCHITECTURES, LOCALES, PREFIXES, WINE, WINESERVER, shared_prefix,
                  start_prefix, windows_path)

HERE = Path(__file__).resolve().parent
# Languages whose system messages the tests read, for their code pages.
LANGUAGES = ["fr_FR", "ru_RU"]


def log_of(architecture: str) -> Path:
    return PREFIXES / f"{architecture}.log"


def detached(architecture, command, **env):
    """Runs a command in a prefix with its output in the log and none of our
    handles."""
    with open(log_of(architecture), "ab") as log:
        log.write(f"$ {' '.join(command)}\n".encode())
        log.flush()
        subprocess.run(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                       env={**os.environ, **shared_prefix(architecture), **env}, check=True,
                       timeout=240, start_new_session=True)


def start_shared_prefix(architecture):
    prefix = PREFIXES / architecture
    shutil.rmtree(prefix, ignore_errors=True)
    log_of(architecture).unlink(missing_ok=True)
    # Kept up until stop, so that each run of either program starts at once.
    with open(log_of(architecture), "ab") as log:
        start_prefix(prefix, architecture, os.environ, log)
    detached(architecture, [WINE, "reg", "import", windows_path(HERE / "wine_prefix.reg")])


def start(architectures):
    PREFIXES.mkdir(parents=True, exist_ok=True)
    with ThreadPoolExecutor() as pool:
        list(pool.map(start_shared_prefix, architectures))
    LOCALES.mkdir(parents=True, exist_ok=True)
    for language in LANGUAGES:
        if not (LOCALES / f"{language}.UTF-8").exists():
            detached(architectures[0], ["localedef", "-i", language, "-f", "UTF-8",
                                        str(LOCALES / f"{language}.UTF-8")])


def stop(architectures):
    for architecture in architectures:
        if (PREFIXES / architecture).exists():
            detached(architecture, [WINESERVER, "--kill"])


if __name__ == "__main__":
    action, *kinds = sys.argv[1:]
    kinds = kinds or list(ARCHITECTURES)
    try:
        {"start": start, "stop": stop}[action](kinds)
    except subprocess.CalledProcessError as failure:
        logs = "\n".join(log_of(kind).read_text(errors="replace") for kind in kinds
                         if log_of(kind).exists())
        sys.exit(f"{failure}; the prefixes' logs:\n{logs}")
