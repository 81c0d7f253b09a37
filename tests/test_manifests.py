"""The winget and Scoop manifests that scripts/manifests writes from the
release files: what each format requires, in the forms that it documents,
with every value the release files' own; and the release folders and
addresses that it refuses.

Covers: scripts/manifests (scripts/trust/manifests.py)."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import time
import zipfile
from pathlib import Path, PurePosixPath, PureWindowsPath

import pefile
import pytest
import yaml

import rebuilding
from builder.buildinfo import RECORD, SOURCE_DATE, read_record
from conftest import PROGRAMS
from edits import edit, set_version
from builder.msi_package import insert, table
from rebuilding import UPGRADE_CODE, copy_sources

BINARY_DIR = Path(os.environ["BINARY_DIR"])
VERSION = os.environ["LOCK_VERSION"]
ZIP = f"lock-{VERSION}-win32.zip"
MSI = f"lock-{VERSION}-win32.msi"
BASE = f"https://downloads.example.org/lock/v{VERSION}"
# Where the newest release's files always are, for Scoop to look for updates.
LATEST = "https://downloads.example.org/lock/latest"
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


def manifests(checkout: Path, *args, clock: str | None = None) -> subprocess.CompletedProcess:
    """scripts/manifests, at the clock's time where one is given."""
    faked = ["faketime", clock] if clock else []
    return subprocess.run([*faked, checkout / "scripts" / "manifests", *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def writing(tmp_path_factory) -> tuple[subprocess.CompletedProcess, Path]:
    """scripts/manifests given the base address alone, what it said, and its
    manifests."""
    checkout = checkout_with_release(tmp_path_factory.mktemp("manifests"))
    # On another day than the sources', as a release is often published.
    return manifests(checkout, BASE, clock="2030-06-15 12:00:00"), \
        checkout / "build" / "release" / "manifests"


@pytest.fixture(scope="module")
def written(writing) -> Path:
    done, folder = writing
    assert done.returncode == 0, done.stderr
    return folder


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
    # The day of the sources, in UTC, whenever the manifests are written.
    source_date = int(read_record(BINARY_DIR / RECORD)[SOURCE_DATE])
    assert winget["installer"]["ReleaseDate"] == time.strftime("%Y-%m-%d", time.gmtime(source_date))


def test_the_winget_files_are_yaml_whose_every_value_is_a_string(written):
    # A reader that types what it reads (as JSON's schema does) takes each
    # value for the string that it is: "1.10" for no number, a date for no
    # date, "{...}" for no mapping.
    files = list((written / "winget").rglob("*.yaml"))
    assert len(files) == 3
    for path in files:
        text = path.read_bytes().decode("utf-8")
        # The same as read with every value a string.
        assert yaml.safe_load(text) == yaml.load(text, Loader=yaml.BaseLoader), path


def test_the_locale_describes_the_package_from_its_readme_and_its_licence(winget):
    locale = winget["defaultLocale"]
    # The paragraph under the README's title, as text on one line.
    readme = (rebuilding.SOURCE_DIR / "src" / "README.txt.in").read_text()
    paragraph = readme.split("# lock\n\n", 1)[1].split("\n\n", 1)[0]
    assert locale["Description"] == " ".join(paragraph.split()).replace("`", "")
    assert locale["Description"].startswith("lock.exe locks the workstation: ")
    # The licence's line, which the images' version resources carry too.
    assert locale["Copyright"] in (rebuilding.SOURCE_DIR / "LICENSE").read_text().splitlines()
    for exe in PROGRAMS.values():
        [strings] = [table.entries for info in pefile.PE(str(exe)).FileInfo[0]
                     if info.name == "StringFileInfo" for table in info.StringTable]
        assert strings[b"LegalCopyright"].decode() == locale["Copyright"], exe.name
    # winget's limits: ShortDescription 256 characters, Description 10000.
    assert 0 < len(locale["ShortDescription"]) <= 256 and 0 < len(locale["Description"]) <= 10000


def test_the_msi_installer_is_the_msi_with_its_codes(winget):
    installer = winget["installer"]
    assert installer["UpgradeBehavior"] == "install"
    # Per machine: the MSI alone, not the portable ZIP.
    assert "Scope" not in installer
    assert {entry["InstallerType"]: entry.get("Scope") for entry in installer["Installers"]} == \
        {"msi": "machine", "zip": None}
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
    inside = [*scoop_commands(scoop), *(shortcut[0] for shortcut in scoop["shortcuts"])]
    for path in inside:
        assert f"{scoop['extract_dir']}/{PureWindowsPath(path).as_posix()}" in listing
    assert scoop["shortcuts"] == [["bin\\lockw.exe", "Lock workstation"]]


def test_scoops_shortcut_is_the_msis_shortcut_to_lockw_wherever_its_row_is(tmp_path):
    # Another shortcut, to lock.exe, in the row before lockw.exe's.
    checkout = checkout_with_release(tmp_path)
    release = checkout / "build" / "release"
    msi = release / MSI
    columns = subprocess.run(["msiinfo", "export", msi, "Shortcut"], capture_output=True,
                             text=True, check=True).stdout.splitlines()[0].split("\t")
    [row] = [dict(zip(columns, values)) for values in table(msi, "Shortcut")]
    # The rows come in the order of their keys' strings in the package: the
    # first key's string for the new row, a new one for lockw.exe's.
    console = {**row, "Name": "LOCKCON|lock in a console",
               "Target": row["Target"].replace("lockw.exe", "lock.exe")}
    lockw = {**row, "Shortcut": "LockwShortcut"}
    for query in (f"DELETE FROM `Shortcut` WHERE `Shortcut` = '{row['Shortcut']}'",
                  *(insert("Shortcut", **{column: value for column, value in values.items()
                                          if value}) for values in (console, lockw))):
        subprocess.run(["msibuild", msi, "-q", query], check=True)
    assert [shortcut[4] for shortcut in table(msi, "Shortcut")] == \
        ["[INSTALLDIR]lock.exe", "[INSTALLDIR]lockw.exe"]
    edit(release / "SHA256SUMS", sha256(MSI), hashlib.sha256(msi.read_bytes()).hexdigest())
    done = manifests(checkout, BASE)
    assert done.returncode == 0, done.stderr
    scoop = json.loads((release / "manifests" / "scoop" / "lock.json").read_text())
    assert scoop["shortcuts"] == [["bin\\lockw.exe", "Lock workstation"]]


def scoop_commands(manifest: dict) -> list[str]:
    """What the commands lock and lockw start, from the app's folder: the
    programs in the folder that the manifest puts on the user's PATH."""
    return [f"{manifest['env_add_path']}\\{program}.exe" for program in ("lock", "lockw")]


def test_scoop_starts_lockw_itself_with_no_shim(scoop):
    # A shim of Scoop's is a console program: one before lockw.exe opens a
    # console window from the Run box or a hotkey in Scoop's versions that
    # leave it so. No bin entry, so no shim: the folder on the PATH, and the
    # shortcut, name the programs themselves.
    assert "bin" not in scoop
    assert scoop_commands(scoop) == ["bin\\lock.exe", "bin\\lockw.exe"]


def test_without_the_latest_address_scoop_looks_for_no_update_and_is_told_why(writing, scoop):
    # This version's own SHA256SUMS would never name a newer one.
    assert not {"checkver", "autoupdate"} & set(scoop)
    done, _ = writing
    assert "Scoop's manifest has no checkver or autoupdate: without --latest" in done.stderr


def test_with_the_latest_address_scoop_finds_the_next_version_as_this_one(tmp_path):
    checkout = checkout_with_release(tmp_path)
    done = manifests(checkout, BASE, "--latest", LATEST)
    assert done.returncode == 0, done.stderr
    scoop = json.loads((checkout / "build" / "release" / "manifests" / "scoop" / "lock.json")
                       .read_text())
    autoupdate = scoop["autoupdate"]
    assert autoupdate["url"].replace("$version", VERSION) == scoop["url"]
    assert autoupdate["hash"]["url"].replace("$version", VERSION) == f"{BASE}/SHA256SUMS"
    assert scoop["checkver"]["url"] == f"{LATEST}/SHA256SUMS"
    # The newest release's SHA256SUMS, as this version's would be there.
    assert re.search(scoop["checkver"]["regex"], (BINARY_DIR / "SHA256SUMS").read_text()) \
        .group(1) == VERSION


NEXT_VERSION = "1.0.1"


@pytest.fixture(scope="module")
def next_release(tmp_path_factory) -> Path:
    """The release files of the same sources at the next version, as they
    would be published at its address."""
    copy = copy_sources(tmp_path_factory.mktemp("next") / "lock")
    set_version(copy, NEXT_VERSION)
    # A copy without history takes its date from the environment.
    env = {**os.environ, "SOURCE_DATE_EPOCH": "1700000000"}
    return rebuilding.build(copy, copy / "build", ["sums"], env)


def scoop_autoupdate(manifest: dict, version: str) -> dict:
    """The manifest that Scoop's autoupdate makes for a version: each of its
    values in place of the manifest's, with $version standing for the
    version."""
    def substituted(value):
        if isinstance(value, dict):
            return {key: substituted(item) for key, item in value.items()}
        return value.replace("$version", version)
    return {**manifest, "version": version, **substituted(manifest["autoupdate"])}


def test_scoops_autoupdate_installs_the_next_version_as_scoop_would(tmp_path, next_release):
    checkout = checkout_with_release(tmp_path)
    assert manifests(checkout, BASE, "--latest", LATEST).returncode == 0
    scoop = json.loads((checkout / "build" / "release" / "manifests" / "scoop" / "lock.json")
                       .read_text())
    updated = scoop_autoupdate(scoop, NEXT_VERSION)
    # The next version's files, at its address.
    published = {f"https://downloads.example.org/lock/v{NEXT_VERSION}/{path.name}": path
                 for path in next_release.iterdir() if path.is_file()}
    package = published[updated["url"]]
    # The hash, as Scoop finds it in a list of digests: the line of the file.
    listed = {name.lstrip("*"): digest for digest, name in
              (line.split() for line in published[updated["hash"]["url"]].read_text()
               .splitlines())}
    assert listed[package.name] == hashlib.sha256(package.read_bytes()).hexdigest()
    # Scoop unpacks the ZIP, and makes the app's folder of extract_dir in it.
    unpacked = tmp_path / "unpacked"
    with zipfile.ZipFile(package) as archive:
        archive.extractall(unpacked)
    app = unpacked / updated["extract_dir"]
    assert app.is_dir(), sorted(path.name for path in unpacked.iterdir())
    for path in [*scoop_commands(updated), *(shortcut[0] for shortcut in updated["shortcuts"])]:
        assert (app / PureWindowsPath(path).as_posix()).is_file(), path


def rewrite_sums(form):
    """Writes the release's SHA256SUMS again, each line in `form`, from the
    digest and the name."""
    def rewrite(release: Path) -> None:
        sums = release / "SHA256SUMS"
        lines = [line.split("  ", 1) for line in sums.read_text().splitlines()]
        sums.write_text("".join(form(digest, name) for digest, name in lines))
    return rewrite


def with_another_versions_zip(release: Path) -> None:
    """Another version's ZIP beside this one's, and listed first."""
    other = release / "lock-0.9.0-win32.zip"
    other.write_bytes(b"another version's ZIP")
    sums = release / "SHA256SUMS"
    sums.write_text(f"{hashlib.sha256(other.read_bytes()).hexdigest()}  {other.name}\n" +
                    sums.read_text())


def with_a_name_that_is_not_utf8(release: Path) -> None:
    """A file whose name is not UTF-8 beside the release, and listed last."""
    other = release / "lock-\udcff.zip"  # the byte 0xff, as Python names it
    other.write_bytes(b"a file of any name")
    sums = release / "SHA256SUMS"
    sums.write_bytes(sums.read_bytes() + hashlib.sha256(other.read_bytes()).hexdigest().encode()
                     + b"  lock-\xff.zip\n")


# SHA256SUMS in each form that sha256sum -c reads, and what else it may list.
SUMS_FORMS = {
    "blank lines and comments": rewrite_sums(lambda digest, name:
                                             f"# {name}\n\n{digest}  {name}\n"),
    "binary mode, from sha256sum -b": rewrite_sums(lambda digest, name: f"{digest} *{name}\n"),
    "upper-case digests": rewrite_sums(lambda digest, name: f"{digest.upper()}  {name}\n"),
    "tagged, from sha256sum --tag": rewrite_sums(lambda digest, name:
                                                 f"SHA256 ({name}) = {digest}\n"),
    "Windows line endings": rewrite_sums(lambda digest, name: f"{digest}  {name}\r\n"),
    "another version's ZIP listed first": with_another_versions_zip,
    "the reversed form, one blank": rewrite_sums(lambda digest, name: f"{digest} {name}\n"),
    "escaped names": rewrite_sums(lambda digest, name: f"\\{digest}  {name}\n"),
}


@pytest.mark.parametrize("form", SUMS_FORMS.values(), ids=SUMS_FORMS.keys())
def test_sha256sums_is_read_as_sha256sum_reads_it(tmp_path, written, form):
    checkout = checkout_with_release(tmp_path)
    release = checkout / "build" / "release"
    form(release)
    # sha256sum -c takes it.
    subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=release, check=True)
    done = manifests(checkout, BASE)
    assert done.returncode == 0, done.stderr

    def contents(folder):
        return {path.relative_to(folder): path.read_bytes()
                for path in folder.rglob("*") if path.is_file()}
    # The same manifests as from the SHA256SUMS that the build writes.
    assert contents(release / "manifests") == contents(written)


def change_the_zip(release: Path) -> None:
    data = bytearray((release / ZIP).read_bytes())
    data[len(data) // 2] ^= 0x01
    (release / ZIP).write_bytes(data)


def only_another_versions_msi(release: Path) -> None:
    edit(release / "SHA256SUMS", MSI, "lock-0.9.0-win32.msi")


def in_the_msis_place(make):
    """The MSI replaced by what `make` makes at its path."""
    def replace(release: Path) -> None:
        (release / MSI).unlink()
        make(release / MSI)
    return replace


# What may stand where the MSI was, and what it is called.
IN_A_FILES_PLACE = {
    "a folder": (in_the_msis_place(Path.mkdir), "a folder"),
    "a named pipe": (in_the_msis_place(os.mkfifo), "a named pipe (FIFO)"),
    "a device": (in_the_msis_place(lambda path: path.symlink_to("/dev/null")), "a device"),
}


# What is wrong, and what scripts/manifests says of it, in one line.
REFUSALS = {
    "an http address": (None, ["http://downloads.example.org/lock"],
                        "the base URL is not an https address"),
    "a user and a password": (None, ["https://release:s3cret@downloads.example.org/lock"],
                              "the base URL names a user or a password"),
    "a query": (None, [f"{BASE}?token=1"], "the base URL has a query"),
    "a fragment": (None, [f"{BASE}#files"], "the base URL has a fragment"),
    "a space in the path": (None, ["https://downloads.example.org/lock files/v1"],
                            "the base URL has characters in its path that an address escapes"),
    "no host": (None, ["https:///lock"], "the base URL has no plain host name"),
    "an http homepage": (None, [BASE, "--homepage", "http://example.org/"],
                         "the homepage is not an https address"),
    "a latest address with a query": (None, [BASE, "--latest", f"{LATEST}?v=1"],
                                      "the address of the latest release has a query"),
    "a file changed after SHA256SUMS": (change_the_zip, [BASE],
                                        f"{ZIP} is not the file that SHA256SUMS lists"),
    "a missing MSI": (lambda release: (release / MSI).unlink(), [BASE],
                      f"{MSI} is missing, though SHA256SUMS lists it"),
    **{f"{kind} in the MSI's place": (replace, [BASE], f"{MSI} is {what}, not a regular file, "
                                                     "though SHA256SUMS lists it")
       for kind, (replace, what) in IN_A_FILES_PLACE.items()},
    "a folder in SHA256SUMS's place": (
        lambda release: [(release / "SHA256SUMS").unlink(), (release / "SHA256SUMS").mkdir()],
        [BASE], "SHA256SUMS is a folder, not a regular file: build the release first"),
    "another version's MSI alone": (only_another_versions_msi, [BASE],
                                    f"SHA256SUMS does not list {MSI}"),
    "a line feed in the base URL": (None, [f"{BASE}\nextract_dir: x"],
                                    "the base URL holds a control character (U+000A)"),
    "a tab in the base URL": (None, [f"{BASE}\t"], "the base URL holds a control character (U+0009)"),
    "a carriage return in the homepage": (None, [BASE, "--homepage", "https://example.org/\r"],
                                          "the homepage holds a control character (U+000D)"),
    "a delete in the latest address": (None, [BASE, "--latest", f"{LATEST}\x7f"],
                                       "the address of the latest release holds a control "
                                       "character (U+007F)"),
    # winget's and Scoop's text cannot name it, though sha256sum -c takes it.
    "a name that is not UTF-8 listed besides": (
        with_a_name_that_is_not_utf8, [BASE],
        'SHA256SUMS, line 4, names a file whose name is not UTF-8: "lock-\\udcff.zip"'),
    "a line that sha256sum cannot read": (
        lambda release: (release / "SHA256SUMS").write_text(
            (release / "SHA256SUMS").read_text() + "not a digest  lock.exe\n"), [BASE],
        "SHA256SUMS, line 4, is no line that sha256sum -c reads"),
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
    assert len(writing.stderr.splitlines()) == 1, writing.stderr
    # A password is never shown.
    assert "s3cret" not in writing.stderr
    assert not (release / "manifests").exists()
