"""What a user or a package manager installs is the executable that was
built and tested."""

import os
import subprocess
import zipfile
from pathlib import Path

from conftest import PROGRAMS

BINARY_DIR = Path(os.environ["BINARY_DIR"])
README = Path(os.environ["SOURCE_DIR"]) / "README.md"
VERSION = os.environ["LOCK_VERSION"]


def test_zip_holds_the_built_executables_and_the_readme(tmp_path):
    subprocess.run([os.environ["CPACK"], "--config", BINARY_DIR / "CPackConfig.cmake",
                    "-B", tmp_path], check=True, stdout=subprocess.DEVNULL)
    top = f"lock-{VERSION}-win32"
    with zipfile.ZipFile(tmp_path / f"{top}.zip") as package:
        files = {name: package.read(name) for name in package.namelist()
                 if not name.endswith("/")}
    assert files == {**{f"{top}/bin/{exe.name}": exe.read_bytes() for exe in PROGRAMS.values()},
                     f"{top}/README.md": README.read_bytes()}


def test_install_puts_the_executables_in_bin(tmp_path):
    subprocess.run([os.environ["CMAKE"], "--install", BINARY_DIR, "--prefix", tmp_path],
                   check=True, stdout=subprocess.DEVNULL)
    assert {path.name: path.read_bytes() for path in (tmp_path / "bin").iterdir()} == \
        {exe.name: exe.read_bytes() for exe in PROGRAMS.values()}
