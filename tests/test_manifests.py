"""The winget and Scoop manifests that scripts/manifests writes from the
release files: what each format requires, in the forms that it documents,
with every value the release files' own; and the release folders and
addresses that it refuses."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import zipfile
from pathlib import Path, PurePosixPath, PureWindowsPath

import pytest
import yaml

from msi_package import table
from rebuilding import UPGRADE_CODE, copy_sources

BINARY_DIR = Path(os.environ["BINARY_DIR"])
VERSION = os.environ["LOCK_VERSION"]
ZIP = f"lock-{VERSION}-win32.zip"
MSI = f"lock-{VERSION}-win32.msi"
BASE = f"https://downloads.example.org/lock/v{VERSION}"
IDENTIFIER = "LockDevelopers.Lock"
# What winget's schema 1.12.0 requires of each file, and Scoop of its manifest.
REQUIRED = {
    "version": {"PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType",
                "ManifestVersion"},
    "installer": {"PackageIdentifier", "PackageVersion", "Installers", "ManifestType",
                  "ManifestVersion"},
    "defaultLocale": {"PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher",
                      "PackageName", "License", "ShortDescription", "ManifestType",
                      "ManifestVersion"},
}
SCOOP_REQUIRED = {"version", "description", "homepage", "license", "url", "hash"}


def checkout_with_release(folder: Path) -> Path:
    """A copy of the sources whose build/release holds the release files."""
    checkout = copy_sources(folder / "lock")
    release = checkout / "build" / "release"
    release.mkdir(parents=True)
    for name in (ZIP, MSI, f"lock-{VERSION}-win32.spdx.json", "SHA256SUMS"):
        shutil.copy2(BINARY_DIR / name, release / name)
    return checkout


def manifests(checkout: Path, *args) -> subprocess.CompletedProcess:
    return subprocess.run([checkout / "scripts" / "manifests", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def written(tmp_path_factory) -> Path:
    checkout = checkout_with_release(tmp_path_factory.mktemp("manifests"))
    writing = manifests(checkout, BASE)
    assert writing.returncode == 0, writing.stderr
    return checkout / "build" / "release" / "manifests"


@pytest.fixture(scope="module")
def winget_files(written) -> dict[PurePosixPath, dict]:
    """Every file written under winget/manifests/, by its path there, read as
    winget reads it: every value a string."""
    root = written / "winget" / "manifests"
    return {PurePosixPath(path.relative_to(root).as_posix()):
            yaml.load(path.read_text(), Loader=yaml.BaseLoader)
            for path in root.rglob("*") if path.is_file()}


@pytest.fixture(scope="module")
def winget(winget_files) -> dict:
    """The three files, by their manifest type."""
    return {manifest["ManifestType"]: manifest for manifest in winget_files.values()}


@pytest.fixture(scope="module")
def scoop(written) -> dict:
    return json.loads((written / "scoop" / "lock.json").read_text())


def sha256(name: str) -> str:
    return hashlib.sha256((BINARY_DIR / name).read_bytes()).hexdigest()


def msi_property(name: str) -> str:
    return dict(row[:2] for row in table(BINARY_DIR / MSI, "Property"))[name]


def zip_listing() -> list[str]:
    with zipfile.ZipFile(BINARY_DIR / ZIP) as package:
        return package.namelist()


def test_the_winget_files_have_what_the_schema_requires_and_agree(winget_files, winget):
    assert sorted(winget) == sorted(REQUIRED)
    for kind, manifest in winget.items():
        assert REQUIRED[kind] <= set(manifest), kind
        assert (manifest["ManifestType"], manifest["ManifestVersion"]) == (kind, "1.12.0")
        assert (manifest["PackageIdentifier"], manifest["PackageVersion"]) == (IDENTIFIER, VERSION)
    # Where the community repository wants each file: under the identifier's
    # first letter and its parts, in a folder of the version, each named
    # after the identifier as the file itself gives it.
    for path, manifest in winget_files.items():
        identifier = manifest["PackageIdentifier"]
        assert re.fullmatch(r"[^.\s]+(\.[^.\s]+){1,7}", identifier)
        name = {"version": f"{identifier}.yaml", "installer": f"{identifier}.installer.yaml",
                "defaultLocale": f"{identifier}.locale.{manifest.get('PackageLocale')}.yaml"}
        assert path == PurePosixPath(identifier[0].lower(), *identifier.split("."),
                                     manifest["PackageVersion"], name[manifest["ManifestType"]])
    locale = winget["defaultLocale"]
    assert winget["version"]["DefaultLocale"] == locale["PackageLocale"] == "en-US"
    assert (locale["Publisher"], locale["PackageName"], locale["License"]) == \
        ("The lock developers", "lock", "MIT")
    assert re.fullmatch(r"\d{4}-\d{2}-\d{2}", winget["installer"]["ReleaseDate"])


def test_the_msi_installer_is_the_msi_with_its_codes(winget):
    installer = winget["installer"]
    assert (installer["Scope"], installer["UpgradeBehavior"]) == ("machine", "install")
    msi = next(entry for entry in installer["Installers"] if entry["InstallerType"] == "msi")
    assert msi["Architecture"] == "x86"
    assert msi["InstallerUrl"] == f"{BASE}/{MSI}"
    assert msi["InstallerSha256"] == sha256(MSI).upper()
    assert msi["ProductCode"] == msi_property("ProductCode")
    assert msi["AppsAndFeaturesEntries"] == [{
        "DisplayName": "lock", "Publisher": "The lock developers", "DisplayVersion": VERSION,
        "ProductCode": msi_property("ProductCode"), "UpgradeCode": msi_property("UpgradeCode")}]
    assert msi_property("UpgradeCode") == UPGRADE_CODE
    assert msi["Commands"] == ["lock", "lockw"]
    assert msi["InstallerSwitches"] == {"InstallLocation": 'INSTALLDIR="<INSTALLPATH>"'}


def test_the_zip_installer_names_portable_files_inside_the_zip(winget):
    installer = next(entry for entry in winget["installer"]["Installers"]
                     if entry["InstallerType"] == "zip")
    assert (installer["Architecture"], installer["NestedInstallerType"]) == ("x86", "portable")
    assert installer["InstallerUrl"] == f"{BASE}/{ZIP}"
    assert installer["InstallerSha256"] == sha256(ZIP).upper()
    listing = zip_listing()
    files = {entry["PortableCommandAlias"]: PureWindowsPath(entry["RelativeFilePath"]).as_posix()
             for entry in installer["NestedInstallerFiles"]}
    assert set(files) == {"lock", "lockw"}
    for alias, path in files.items():
        assert path in listing and PurePosixPath(path).name == f"{alias}.exe"


def test_the_scoop_manifest_installs_the_zip_on_any_architecture(scoop):
    assert SCOOP_REQUIRED <= set(scoop)
    assert "architecture" not in scoop
    assert (scoop["version"], scoop["license"]) == (VERSION, "MIT")
    assert (scoop["url"], scoop["hash"]) == (f"{BASE}/{ZIP}", sha256(ZIP))
    assert scoop["homepage"] == "https://downloads.example.org"
    listing = zip_listing()
    inside = [*scoop["bin"], *(shortcut[0] for shortcut in scoop["shortcuts"])]
    for path in inside:
        assert f"{scoop['extract_dir']}/{PureWindowsPath(path).as_posix()}" in listing
    assert scoop["shortcuts"] == [["bin\\lockw.exe", "Lock workstation"]]
    # The templates find the next version's files as this one's are found.
    autoupdate = scoop["autoupdate"]
    assert autoupdate["url"].replace("$version", VERSION) == scoop["url"]
    assert autoupdate["hash"]["url"].replace("$version", VERSION) == f"{BASE}/SHA256SUMS"
    assert scoop["checkver"]["url"] == f"{BASE}/SHA256SUMS"
    assert re.search(scoop["checkver"]["regex"], (BINARY_DIR / "SHA256SUMS").read_text()) \
        .group(1) == VERSION


def change_the_zip(release: Path) -> None:
    data = bytearray((release / ZIP).read_bytes())
    data[len(data) // 2] ^= 0x01
    (release / ZIP).write_bytes(data)


# What is wrong, and what scripts/manifests says of it.
REFUSALS = {
    "an http address": (None, ["http://downloads.example.org/lock"],
                        "the base URL must be an https address"),
    "a file changed after SHA256SUMS": (change_the_zip, [BASE],
                                        f"{ZIP} is not the file that SHA256SUMS lists"),
    "a missing MSI": (lambda release: (release / MSI).unlink(), [BASE],
                      f"{MSI} is missing, though SHA256SUMS lists it"),
    "an http homepage": (None, [BASE, "--homepage", "http://example.org/"],
                         "the homepage must be an https address"),
}


@pytest.mark.parametrize("damage, args, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_a_wrong_release_or_address_is_refused(tmp_path, damage, args, message):
    checkout = checkout_with_release(tmp_path)
    release = checkout / "build" / "release"
    if damage:
        damage(release)
    writing = manifests(checkout, *args)
    assert writing.returncode != 0
    assert message in writing.stderr
    assert not (release / "manifests").exists()
