"""What a user downloads or a package manager installs is what was built and
tested: the ZIP, the MSI and their digests, and cmake --install."""

import hashlib
import os
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

from conftest import PROGRAMS
from rebuilding import UPGRADE_CODE

SOURCE_DIR = Path(os.environ["SOURCE_DIR"])
BINARY_DIR = Path(os.environ["BINARY_DIR"])
VERSION = os.environ["LOCK_VERSION"]
TOP = f"lock-{VERSION}-win32"
ZIP = BINARY_DIR / f"{TOP}.zip"
MSI = BINARY_DIR / f"{TOP}.msi"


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


def test_sha256sums_lists_the_zip_and_the_msi_for_sha256sum():
    listed = (BINARY_DIR / "SHA256SUMS").read_text()
    assert listed == "".join(f"{hashlib.sha256(package.read_bytes()).hexdigest()}  {package.name}\n"
                             for package in (ZIP, MSI))
    subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=BINARY_DIR, check=True)


def msi_table(name: str) -> list[list[str]]:
    """The rows of one of the MSI's tables, read with msiinfo."""
    exported = subprocess.run(["msiinfo", "export", MSI, name], check=True,
                              capture_output=True, text=True).stdout
    # A column line, a type line and a key line come before the rows.
    return [line.split("\t") for line in exported.splitlines()[3:]]


def test_msi_tables_describe_one_per_machine_product_of_this_version():
    properties = dict(msi_table("Property"))
    assert properties["ProductVersion"] == VERSION
    assert properties["UpgradeCode"] == UPGRADE_CODE
    assert properties["ALLUSERS"] == "1"
    assert msi_table("CustomAction") == []
    # Refusing a downgrade is a launch condition, not a custom action.
    assert [row[1] for row in msi_table("LaunchCondition")] == \
        ["A newer version of lock is already installed."]


def test_msi_installs_the_released_images():
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["msiextract", "-C", folder, MSI], check=True, capture_output=True)
        installed = {path.relative_to(folder).as_posix(): path.read_bytes()
                     for path in Path(folder).rglob("*") if path.is_file()}
    assert installed == {f"Program Files/lock/{exe.name}": exe.read_bytes()
                         for exe in PROGRAMS.values()}


def test_install_puts_the_executables_in_bin(tmp_path):
    subprocess.run([os.environ["CMAKE"], "--install", BINARY_DIR, "--prefix", tmp_path],
                   check=True, stdout=subprocess.DEVNULL)
    assert {path.name: path.read_bytes() for path in (tmp_path / "bin").iterdir()} == \
        {exe.name: exe.read_bytes() for exe in PROGRAMS.values()}
