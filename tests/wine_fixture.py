"""Starts and stops what every run of lock.exe and lockw.exe under Wine shares.

    wine_fixture.py start   a new prefix, its server kept up, its settings
    wine_fixture.py stop    the server ended

The server and Wine's own service processes outlive the command that starts
them, so they get none of its standard handles: a caller that reads this
command's output through a pipe would otherwise wait for them forever.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from wine import LOCALES, NO_DOWNLOADS, PREFIX, WINE, WINESERVER, windows_path

HERE = Path(__file__).resolve().parent
LOG = PREFIX.with_name(PREFIX.name + ".log")
# Languages whose system messages the tests read, for their code pages.
LANGUAGES = ["fr_FR", "ru_RU"]


def detached(command, **env):
    """Runs a command with its output in the log and none of our handles."""
    with open(LOG, "ab") as log:
        log.write(f"$ {' '.join(command)}\n".encode())
        log.flush()
        subprocess.run(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                       env={**os.environ, **env}, check=True, timeout=240,
                       start_new_session=True)


def start():
    shutil.rmtree(PREFIX, ignore_errors=True)
    LOG.unlink(missing_ok=True)
    PREFIX.mkdir(parents=True)
    # Kept up until stop, so that each run of either program starts at once.
    detached([WINESERVER, "--persistent"])
    detached([WINE, "wineboot", "--init"], WINEDLLOVERRIDES=NO_DOWNLOADS)
    detached([WINE, "reg", "import", windows_path(HERE / "wine_prefix.reg")])

    LOCALES.mkdir(parents=True, exist_ok=True)
    for language in LANGUAGES:
        if not (LOCALES / f"{language}.UTF-8").exists():
            detached(["localedef", "-i", language, "-f", "UTF-8",
                      str(LOCALES / f"{language}.UTF-8")])


def stop():
    if PREFIX.exists():
        detached([WINESERVER, "--kill"])


if __name__ == "__main__":
    try:
        {"start": start, "stop": stop}[sys.argv[1]]()
    except subprocess.CalledProcessError as failure:
        sys.exit(f"{failure}; see {LOG}:\n{LOG.read_text(errors='replace')}")
