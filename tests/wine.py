"""Where the test harness finds Wine, and how it names files for Windows."""

import os
from pathlib import Path

WINE = os.environ.get("WINE", "wine")
# The server is installed beside the loader.
WINESERVER = str(Path(WINE).with_name("wineserver")) if os.sep in WINE else "wineserver"
PREFIX = Path(os.environ["WINEPREFIX"])
# Compiled locales for runs in other languages; LOCPATH points glibc there.
LOCALES = Path(os.environ["LOCALES"])
# For wineboot in a new prefix: no .NET runtime or HTML engine, which would
# be offered for download.
NO_DOWNLOADS = "mscoree,mshtml="


def windows_path(path: Path) -> str:
    """The name under which a Windows program in the prefix sees a local file.

    A new prefix maps drive Z: to the root of the file system.
    """
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")
