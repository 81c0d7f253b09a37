"""What a user downloads or a package manager installs is what was built and
tested, and the ZIP is the same bytes from any build of the same commit."""

import hashlib
import os
import subprocess
import time
import zipfile
from pathlib import Path

from conftest import PROGRAMS

SOURCE_DIR = Path(os.environ["SOURCE_DIR"])
BINARY_DIR = Path(os.environ["BINARY_DIR"])
VERSION = os.environ["LOCK_VERSION"]
TOP = f"lock-{VERSION}-win32"
ZIP = BINARY_DIR / f"{TOP}.zip"


def commit_date() -> tuple:
    seconds = int(subprocess.run(["git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct"],
                                 check=True, capture_output=True, text=True).stdout)
    # ZIP times have a resolution of two seconds.
    return time.gmtime(seconds - seconds % 2)[:6]


def test_zip_holds_the_released_executables_and_the_readme():
    with zipfile.ZipFile(ZIP) as package:
        entries = package.infolist()
        files = {entry.filename: package.read(entry) for entry in entries}
    assert files == {f"{TOP}/README.md": (SOURCE_DIR / "README.md").read_bytes(),
                     **{f"{TOP}/bin/{exe.name}": exe.read_bytes() for exe in PROGRAMS.values()}}
    # Nothing in an entry that varies with the build: the order, the date
    # (the commit's, unless SOURCE_DATE_EPOCH says otherwise), the permissions.
    assert [entry.filename for entry in entries] == sorted(files)
    date = commit_date() if "SOURCE_DATE_EPOCH" not in os.environ else \
        time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))[:6]
    assert {(entry.date_time, entry.external_attr >> 16, entry.extra) for entry in entries} == \
        {(date, 0o100644, b"")}


def test_zip_digest_is_in_the_form_that_sha256sum_checks():
    listed = (BINARY_DIR / f"{TOP}.zip.sha256").read_text()
    assert listed == f"{hashlib.sha256(ZIP.read_bytes()).hexdigest()}  {ZIP.name}\n"
    subprocess.run(["sha256sum", "--check", "--quiet", ZIP.name + ".sha256"],
                   cwd=BINARY_DIR, check=True)


def test_install_puts_the_executables_in_bin(tmp_path):
    subprocess.run([os.environ["CMAKE"], "--install", BINARY_DIR, "--prefix", tmp_path],
                   check=True, stdout=subprocess.DEVNULL)
    assert {path.name: path.read_bytes() for path in (tmp_path / "bin").iterdir()} == \
        {exe.name: exe.read_bytes() for exe in PROGRAMS.values()}
