"""What a user downloads or a package manager installs is what was built and
tested: the ZIP, the MSI, the bill of materials and their digests, and cmake
--install; each with the licence and the notices that the images owe.

Covers: the ZIP (src/README.txt.in, scripts/builder/zip_package.py, readme.py,
line_endings.py), the MSI's files (msi_package.py), the bill
(bill_of_materials.py), SHA256SUMS (sums.py), what the images may take from
the toolchain (linked.py, notices/) and CMakeLists.txt's install rules."""

import hashlib
import json
import os
import re
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

import pefile
import pytest
from debian.deb822 import BuildInfo
from license_expression import get_spdx_licensing

import rebuilding
from builder.buildinfo import RECORD, SOURCE_DATE, read_record
from conftest import PROGRAMS
from edits import edit, set_version
from builder.line_endings import for_windows
from builder.linked import read_members
from builder.msi_package import icon, table
from packaged import (INSTALLED, LICENSE, NOTICES, has_windows_line_endings, is_image,
                      reads_in_old_notepad, unresolved)
from rebuilding import UPGRADE_CODE, copy_sources
from builder.readme import filled
from builder.refusal import Refusal

SOURCE_DIR = Path(os.environ["SOURCE_DIR"])
BINARY_DIR = Path(os.environ["BINARY_DIR"])
VERSION = os.environ["LOCK_VERSION"]
TOP = f"lock-{VERSION}-win32"
ZIP = BINARY_DIR / f"{TOP}.zip"
MSI = BINARY_DIR / f"{TOP}.msi"
BILL = BINARY_DIR / f"{TOP}.spdx.json"
RECORD_FILE = BINARY_DIR / RECORD


def commit_date() -> tuple:
    seconds = int(subprocess.run(["git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct"],
                                 check=True, capture_output=True, text=True).stdout)
    # ZIP times have a resolution of two seconds.
    return time.gmtime(seconds - seconds % 2)[:6]


def zip_files() -> dict[str, bytes]:
    with zipfile.ZipFile(ZIP) as package:
        return {entry.filename: package.read(entry) for entry in package.infolist()}


def test_zip_holds_the_released_executables_the_readme_the_licence_and_the_notices():
    with zipfile.ZipFile(ZIP) as package:
        entries = package.infolist()
    files = zip_files()
    readme = files.pop(f"{TOP}/README.txt")
    assert readme.startswith(b"# lock\r\n")
    assert files == {f"{TOP}/LICENSE.txt": LICENSE,
                     f"{TOP}/THIRD-PARTY-NOTICES.txt": NOTICES,
                     **{f"{TOP}/bin/{exe.name}": exe.read_bytes() for exe in PROGRAMS.values()}}
    # Nothing in an entry that varies with the build: the order, the date
    # (the commit's, unless SOURCE_DATE_EPOCH says otherwise), the permissions.
    assert [entry.filename for entry in entries] == sorted([*files, f"{TOP}/README.txt"])
    date = commit_date() if "SOURCE_DATE_EPOCH" not in os.environ else \
        time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))[:6]
    assert {(entry.date_time, entry.external_attr >> 16, entry.extra) for entry in entries} == \
        {(date, 0o100644, b"")}


def test_sha256sums_lists_the_zip_the_msi_and_the_bill_for_sha256sum():
    listed = (BINARY_DIR / "SHA256SUMS").read_text()
    assert listed == "".join(f"{hashlib.sha256(package.read_bytes()).hexdigest()}  {package.name}\n"
                             for package in (ZIP, MSI, BILL))
    subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=BINARY_DIR, check=True)


def test_every_text_file_in_the_zip_has_windows_line_endings():
    with zipfile.ZipFile(ZIP) as package:
        texts = {entry.filename: package.read(entry) for entry in package.infolist()
                 if not is_image(package.read(entry))}
    assert texts
    assert [name for name, data in texts.items() if not has_windows_line_endings(data)] == []


def source_names() -> set[str]:
    """The names that the README could give a file of the project: the
    sources' paths and names, the ZIP's names, and the release's files."""
    paths = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files"], check=True,
                           capture_output=True, text=True).stdout.split()
    release = [f"{TOP}.zip", f"{TOP}.msi", f"{TOP}.spdx.json", "SHA256SUMS", "SHA256SUMS.asc"]
    return {*paths, *(Path(path).name for path in paths), *(Path(name).name for name in zip_files()),
            *release, *(name.replace(VERSION, "<version>") for name in release)}


def readme_text(data: bytes) -> str:
    return data.decode("utf-8-sig").replace("\r\n", "\n")


def test_the_zips_readme_names_only_what_the_zip_holds():
    files = zip_files()
    readme = readme_text(files[f"{TOP}/README.txt"])
    assert unresolved(readme, list(files), source_names(), VERSION) == []
    # The programs by the paths that unpacking this version's ZIP gives them.
    assert f"`{TOP}/bin/`" in readme


# What the README's template writes for the names that follow from the
# version, and what it is in this version's ZIP.
BUILT_NAMES = {"@version@": VERSION, "@package@": TOP, "@zip@": f"{TOP}.zip",
               "@msi@": f"{TOP}.msi"}


def test_the_zips_readme_is_its_template_filled_in_for_the_version_built():
    readme = readme_text(zip_files()[f"{TOP}/README.txt"])
    template = (SOURCE_DIR / "src" / "README.txt.in").read_text()
    assert "@msi@" in template
    assert readme == re.sub("|".join(BUILT_NAMES), lambda found: BUILT_NAMES[found[0]], template)
    # The commands name this version's MSI.
    assert f"msiexec /i {TOP}.msi /qn\nmsiexec /x {TOP}.msi /qn\n" in readme
    # Its headings, outside the code blocks.
    prose = re.sub(r"^```.*?^```", "", readme, flags=re.M | re.S).splitlines()
    headings = [line for line in prose if line.startswith("#")]
    assert headings == ["# lock", "## Using it", "### Which to use", "## Installing", "## Licence"]


def test_another_versions_zip_names_its_own_files_in_its_readme(tmp_path):
    major, minor, build = VERSION.split(".")
    other = f"{major}.{minor}.{int(build) + 1}"
    copy = copy_sources(tmp_path / "lock")
    set_version(copy, other)
    rebuilding.build(copy, tmp_path / "build", ["zip"],
                     {**os.environ, "SOURCE_DATE_EPOCH": "1700000000"})
    with zipfile.ZipFile(tmp_path / "build" / f"lock-{other}-win32.zip") as package:
        readme = readme_text(package.read(f"lock-{other}-win32/README.txt"))
    assert f"msiexec /i lock-{other}-win32.msi /qn" in readme
    assert f"`lock-{other}-win32/bin/`" in readme
    assert f"lock-{VERSION}-win32" not in readme


def test_every_text_file_in_the_packages_reads_right_in_old_notepad():
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["msiextract", "-C", folder, MSI], check=True, capture_output=True)
        installed = {path.name: path.read_bytes() for path in Path(folder).rglob("*")
                     if path.is_file()}
    texts = {name: data for name, data in [*zip_files().items(), *installed.items()]
             if not is_image(data)}
    assert len(texts) == 5
    assert [name for name, data in texts.items() if not reads_in_old_notepad(data)] == []


# A text file as the packages hold it: the name, the source's bytes, and
# the bytes in the package.
WINDOWS_TEXT = {
    "ASCII, unmarked": ("LICENSE.txt", b"MIT\nCopyright\n", b"MIT\r\nCopyright\r\n"),
    "not ASCII, marked": ("README.txt", "a \u2026 b\n".encode(),
                          b"\xef\xbb\xbfa \xe2\x80\xa6 b\r\n"),
    "marked already, once": ("README.txt", "\ufeffa \u2026\r\n".encode(),
                             b"\xef\xbb\xbfa \xe2\x80\xa6\r\n"),
    "an image, as it is": ("lock.exe", b"MZ\n\xe2\x80\xa6", b"MZ\n\xe2\x80\xa6"),
}


@pytest.mark.parametrize("name, source, packaged", WINDOWS_TEXT.values(), ids=WINDOWS_TEXT)
def test_text_files_are_packaged_for_old_notepad(name, source, packaged):
    assert for_windows(name, source) == packaged


# What the README says, what the ZIP holds, and what the check finds there
# that the ZIP does not hold: the faults of a README written for the sources.
REFERENCES = {
    "a guide in the sources": ("[the guide](docs/administrators.md)", [], ["docs/administrators.md"]),
    "an address": ("[the site](https://example.org/lock)", [], []),
    "the sources' name of the licence": ("see `LICENSE`", ["lock/LICENSE.txt"], ["LICENSE"]),
    "the ZIP's name of it": ("see `LICENSE.txt`", ["lock/LICENSE.txt"], []),
    "a path without the top folder": ("holds `bin/lock.exe`", ["lock/bin/lock.exe"],
                                      ["bin/lock.exe"]),
    "a path with it": ("`lock-<version>-win32/bin/`", ["lock-1.0-win32/bin/lock.exe"], []),
    "a program by its name": ("run `lock.exe`", ["lock/bin/lock.exe"], []),
    "a folder of the sources": ("in `notices/`", [], ["notices/"]),
    "a release file beside the ZIP": ("check `SHA256SUMS`", [], ["SHA256SUMS"]),
    "an option or a system program": ("`/qn` in `cmd.exe`", [], []),
    "a command in a code block": ("```\nsee LICENSE and `docs/x.md`\n```\n", [], []),
}


@pytest.mark.parametrize("markdown, listing, found", REFERENCES.values(), ids=REFERENCES)
def test_what_a_readme_names_outside_the_zip_is_found(markdown, listing, found):
    names = {"LICENSE", "LICENSE.txt", "SHA256SUMS", "lock.exe"}
    assert unresolved(markdown, listing, names, "1.0") == found


# A template of the README, and what the build fills in, or what it says is
# wrong with the template.
TEMPLATES = {
    "no fields": ("# lock\n\nb\n", "# lock\n\nb\n"),
    "every field, twice on a line": (
        "@version@: `@package@/bin/`, @zip@ and @msi@, @msi@\n",
        "1.2.3: `lock-1.2.3-win32/bin/`, lock-1.2.3-win32.zip and lock-1.2.3-win32.msi, "
        "lock-1.2.3-win32.msi\n"),
    "the at signs of an address and a script": ("user@example.org, @{a=1}, $a@\n",
                                                "user@example.org, @{a=1}, $a@\n"),
    "a field of no such name": ("# lock\n\nmsiexec /i @installer@\n",
                                "README.txt.in, line 3: no field @installer@ is filled in"),
    "a field without a name": ("a @@ b\n", "README.txt.in, line 1: no field @@ is filled in"),
}


@pytest.mark.parametrize("template, result", TEMPLATES.values(), ids=TEMPLATES)
def test_the_readmes_template_is_filled_in_for_the_version(template, result):
    if result.startswith("README.txt.in"):
        with pytest.raises(Refusal) as refused:
            filled("README.txt.in", template, "1.2.3")
        assert str(refused.value).startswith(result)
    else:
        assert filled("README.txt.in", template, "1.2.3") == result


def test_apps_offers_removal_alone():
    # Windows Installer hides Change and Repair in Apps for these; with
    # features, Change would offer them, which the package has no dialog for.
    properties = dict(table(MSI, "Property"))
    assert (properties.get("ARPNOMODIFY"), properties.get("ARPNOREPAIR")) == ("1", "1")


def test_msi_tables_describe_one_per_machine_product_of_this_version():
    properties = dict(table(MSI, "Property"))
    assert properties["ProductVersion"] == VERSION
    assert properties["UpgradeCode"] == UPGRADE_CODE
    assert properties["ALLUSERS"] == "1"
    # No code of its own: the custom actions set a property (51) and show
    # an error that ends the install (19), and no more.
    assert {row[0]: row[1] for row in table(MSI, "CustomAction")} == \
        {"SetInstallLocation": "51", "ProgramsLeftOut": "19", "ProgramsTakenAway": "19"}
    # Refusing a downgrade, and an install not per machine, are launch
    # conditions, not custom actions; the first message names the version
    # refused.
    assert sorted(row[1] for row in table(MSI, "LaunchCondition")) == [
        f"lock {VERSION} is not installed: a newer version of lock is already installed.",
        "lock is installed per machine only, by an administrator: run msiexec from an "
        "elevated prompt, and give it neither ALLUSERS nor MSIINSTALLPERUSER."]


def test_the_shortcut_and_the_apps_entry_take_the_programs_icon():
    assert [(row[0], icon(MSI, row[0])) for row in table(MSI, "Icon")] == \
        [("lock.ico", (SOURCE_DIR / "src" / "icon" / "lock.ico").read_bytes())]
    # Windows Installer writes the Apps entry's DisplayIcon from
    # ARPPRODUCTICON (Wine writes none, so the installer tests cannot read it).
    assert dict(table(MSI, "Property"))["ARPPRODUCTICON"] == "lock.ico"
    # The Shortcut table's Icon_ column.
    assert [row[8] for row in table(MSI, "Shortcut")] == ["lock.ico"]


def test_the_path_entry_is_the_systems_and_goes_with_its_feature():
    # The Name column's prefix, as the Environment table documents it: "="
    # sets the variable at install, "-" removes it when the component is
    # removed, "*" makes it the system's rather than the user's. With "[~];"
    # before the value, both apply to this entry alone, appended.
    [(name, value, component)] = [row[1:] for row in table(MSI, "Environment")]
    assert (set(name.removesuffix("PATH")), name[-4:]) == ({"=", "-", "*"}, "PATH")
    assert value == "[~];[INSTALLDIR]"
    # Its component is the PathEntry feature's, and holds nothing else.
    assert features()["PathEntry"]["components"] == [component]
    assert [row for row in table(MSI, "File") if row[1] == component] == []
    assert [row for row in table(MSI, "Shortcut") if row[3] == component] == []


def features() -> dict[str, dict]:
    """Each feature: its parent, its level, its attributes, its components."""
    components = {}
    for feature, component in table(MSI, "FeatureComponents"):
        components.setdefault(feature, []).append(component)
    return {row[0]: {"parent": row[1], "level": row[5], "attributes": row[7],
                     "components": sorted(components.get(row[0], []))}
            for row in table(MSI, "Feature")}


# msidbFeatureAttributesUIDisallowAbsent: the feature cannot be left out.
REQUIRED = "16"


def test_the_programs_are_required_and_the_path_entry_and_the_shortcut_are_optional():
    shortcut_components = [row[3] for row in table(MSI, "Shortcut")]
    # Level 1: all of them installed by default; the optional ones under the
    # programs, which any of them installs.
    assert features() == {
        "Programs": {"parent": "", "level": "1", "attributes": REQUIRED,
                     "components": ["KeptFolder", "LockExe", "LockwExe", "Notices"]},
        "PathEntry": {"parent": "Programs", "level": "1", "attributes": "0",
                      "components": [row[3] for row in table(MSI, "Environment")]},
        "Shortcut": {"parent": "Programs", "level": "1", "attributes": "0",
                     "components": shortcut_components},
    }


# The Upgrade table's attributes (msidbUpgradeAttributes...).
MIGRATE_FEATURES, ONLY_DETECT, VERSION_MIN_INCLUSIVE = 1, 2, 256
# Properties that choose the features on the command line, which turn the
# migration off.
FEATURE_CHOICES = {"ADDLOCAL", "REMOVE", "ADDSOURCE", "ADDDEFAULT", "REINSTALL", "ADVERTISE",
                   "COMPADDLOCAL", "COMPADDSOURCE", "FILEADDLOCAL", "FILEADDSOURCE",
                   "FILEADDDEFAULT", "Preselected"}


def test_an_upgrade_keeps_the_features_that_the_older_version_left_out():
    # What Wine's msiexec does not do (MigrateFeatureStates is no action it
    # knows), so the tables say it: the row that finds every older version
    # migrates the features' states, which Windows Installer does in
    # MigrateFeatureStates, after costing and before the installation is
    # validated, for features of the same names (every version has them).
    [upgrade] = [row for row in table(MSI, "Upgrade") if row[2] == VERSION]
    code, minimum, maximum, _, attributes = upgrade[:5]
    assert (code, minimum, int(attributes) & ~VERSION_MIN_INCLUSIVE) == \
        (UPGRADE_CODE, "", MIGRATE_FEATURES)
    sequence = {row[0]: int(row[2]) for row in table(MSI, "InstallExecuteSequence")}
    assert sequence["CostFinalize"] < sequence["MigrateFeatureStates"] < \
        sequence["InstallValidate"]
    assert sequence["FindRelatedProducts"] < sequence["MigrateFeatureStates"]
    assert not FEATURE_CHOICES & set(dict(table(MSI, "Property")))


def test_the_version_is_kept_beside_the_folder_and_apps_is_told_the_folder():
    # (The shortcut has a value of its own, its key path: the ICE43 case.)
    values = {row[3]: row[1:5] + [row[5]] for row in table(MSI, "Registry")
              if row[5] != "Shortcut"}
    # HKEY_LOCAL_MACHINE (2), in the same key, by the same component.
    assert values == {"InstallDir": ["2", "Software\\lock", "InstallDir", "[INSTALLDIR]", "KeptFolder"],
                      "Version": ["2", "Software\\lock", "Version", "[ProductVersion]", "KeptFolder"]}
    # ARPINSTALLLOCATION gives Apps its InstallLocation: set to the folder
    # once costing has resolved it, before the product is registered, at
    # every install, upgrade and repair (no condition).
    [action] = [row for row in table(MSI, "CustomAction") if row[2] == "ARPINSTALLLOCATION"]
    assert action[1:4] == ["51", "ARPINSTALLLOCATION", "[INSTALLDIR]"]
    sequence = {row[0]: row[1:] for row in table(MSI, "InstallExecuteSequence")}
    assert sequence[action[0]][0] == ""
    assert int(sequence["CostFinalize"][1]) < int(sequence[action[0]][1]) < \
        int(sequence["RegisterProduct"][1])
    assert "ARPINSTALLLOCATION" not in dict(table(MSI, "Property"))


def version_resource(image: pefile.PE) -> tuple[str, str]:
    """The file version and the languages of an image, as pefile reads them."""
    fixed = image.VS_FIXEDFILEINFO[0]
    version = ".".join(str(part) for part in (
        fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
        fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF))
    # Each translation as pefile gives it: "0x0409 0x04b0", a language and
    # a code page.
    languages = [str(int(var.entry[b"Translation"].split()[0], 16)) for info in image.FileInfo[0]
                 if info.name == "VarFileInfo" for var in info.Var]
    return version, ",".join(languages)


def test_the_file_table_gives_each_image_the_version_and_language_of_its_resource():
    rows = {row[2].split("|")[-1]: row for row in table(MSI, "File")}
    for exe in PROGRAMS.values():
        assert tuple(rows[exe.name][4:6]) == version_resource(pefile.PE(str(exe))), exe.name
    # A hash is for an unversioned file alone: the licence and the notices.
    hashed = {row[0] for row in table(MSI, "MsiFileHash")}
    assert hashed == {row[0] for row in rows.values() if not row[4]}
    assert len(hashed) == 2


def test_msi_installs_the_released_images_and_the_licence_and_notices_for_windows():
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["msiextract", "-C", folder, MSI], check=True, capture_output=True)
        installed = {path.relative_to(folder).as_posix(): path.read_bytes()
                     for path in Path(folder).rglob("*") if path.is_file()}
    assert installed == {f"Program Files/lock/{name}": data for name, data in INSTALLED.items()}
    assert [name for name, data in installed.items()
            if not is_image(data) and not has_windows_line_endings(data)] == []


def test_install_puts_the_executables_in_bin(tmp_path):
    subprocess.run([os.environ["CMAKE"], "--install", BINARY_DIR, "--prefix", tmp_path],
                   check=True, stdout=subprocess.DEVNULL)
    assert {path.name: path.read_bytes() for path in (tmp_path / "bin").iterdir()} == \
        {exe.name: exe.read_bytes() for exe in PROGRAMS.values()}


def test_install_puts_the_readme_the_licence_and_the_notices_beside_bin(tmp_path):
    subprocess.run([os.environ["CMAKE"], "--install", BINARY_DIR, "--prefix", tmp_path],
                   check=True, stdout=subprocess.DEVNULL)
    # As in the sources, for the machine that installs them; the README as
    # the ZIP has it, in the same form.
    assert (tmp_path / "README.txt").read_text() == \
        readme_text(zip_files()[f"{TOP}/README.txt"])
    assert (tmp_path / "LICENSE").read_bytes() == (SOURCE_DIR / "LICENSE").read_bytes()
    assert (tmp_path / "THIRD-PARTY-NOTICES.txt").read_bytes() == \
        (SOURCE_DIR / "notices" / "THIRD-PARTY-NOTICES.txt").read_bytes()


def test_the_notices_hold_the_runtime_licence_whole():
    text = NOTICES.decode().replace("\r\n", "\n")
    # The runtime's overall notice, with the condition that asks for it, and
    # the disclaimer after it.
    assert "Copyright (c) 2009, 2010, 2011, 2012, 2013 by the mingw-w64 project" in text
    assert "2. Redistributions in binary form must reproduce the accompanying" in text
    assert "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS ``AS IS''" in text


@pytest.fixture(scope="module")
def bill() -> dict:
    return json.loads(BILL.read_text())


def test_the_bill_lists_each_released_file_with_its_digests(bill):
    released = {f"./{path.name}": path.read_bytes()
                for path in [*PROGRAMS.values(), ZIP, MSI]}
    listed = {file["fileName"]: {checksum["algorithm"]: checksum["checksumValue"]
                                 for checksum in file["checksums"]}
              for file in bill["files"]}
    assert listed == {name: {"SHA1": hashlib.sha1(data).hexdigest(),
                             "SHA256": hashlib.sha256(data).hexdigest()}
                      for name, data in released.items()}
    assert bill["spdxVersion"] == "SPDX-2.3"
    created = int(read_record(RECORD_FILE)[SOURCE_DATE])
    assert bill["creationInfo"]["created"] == \
        time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(created))


def installed_versions(names) -> dict[str, str]:
    """What dpkg says of each package named: its version, where installed."""
    listing = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status} ${Version}\n",
                              *names], capture_output=True, text=True).stdout
    return {name.split(":")[0]: version for name, status, version in
            (line.split(" ", 2) for line in listing.splitlines()) if status == "installed"}


# The packages that make the released bytes, which the bill must name among
# the tools whatever else the record holds: the compilers and their runtime,
# binutils, MinGW-w64's headers and libraries, CMake, Python, and what makes
# the MSI.
BILLED_TOOLS = {"g++-mingw-w64-i686-win32", "gcc-mingw-w64-i686-win32",
               "gcc-mingw-w64-i686-win32-runtime", "binutils-mingw-w64-i686",
               "mingw-w64-i686-dev", "cmake", "python3", "wixl", "msitools", "faketime"}
# The object that every image enters through: the toolchain's start-up code,
# which the link takes whole rather than from an archive.
START_UP_OBJECT = "crt2.o"


def test_the_bill_names_the_package_the_linked_parts_and_the_tools(bill):
    packages = {package["SPDXID"]: package for package in bill["packages"]}
    lock = packages["SPDXRef-Package-lock"]
    assert (lock["versionInfo"], lock["licenseDeclared"]) == (VERSION, "MIT")
    parts = {(package["name"], package["licenseDeclared"]):
             (package["versionInfo"],
              package["comment"].removeprefix("Linked into the images: ").split(", "))
             for id, package in packages.items() if id.startswith("SPDXRef-Part-")}
    assert set(parts) == {("mingw-w64-i686-dev", "LicenseRef-MinGW-w64-public-domain"),
                          ("mingw-w64-i686-dev", "ZPL-2.1"),
                          ("gcc-mingw-w64-i686-win32", "GPL-3.0-or-later WITH GCC-exception-3.1")}
    installed = installed_versions({name for name, _ in parts})
    assert {part: version for part, (version, _) in parts.items()} == \
        {(name, licence): installed[name] for name, licence in parts}
    # Each member as the committed list names it, the start-up object too.
    listed = read_members(SOURCE_DIR / "notices" / "linked-members.txt")
    assert all(listed[member] == part for part, (_, members) in parts.items()
               for member in members)
    assert START_UP_OBJECT in parts["mingw-w64-i686-dev", "LicenseRef-MinGW-w64-public-domain"][1]

    # The tools: the packages installed here that made the bytes, each at the
    # version that dpkg gives, and nothing else.
    tools = {package["name"]: package["versionInfo"]
             for id, package in packages.items() if id.startswith("SPDXRef-Tool-")}
    assert BILLED_TOOLS <= set(tools)
    assert tools == installed_versions(tools)
    # An unsigned build: osslsigncode, installed here, made none of its bytes,
    # nor did the libraries that it alone loads.
    assert "osslsigncode" not in tools
    signing = {"osslsigncode",
               *BuildInfo(RECORD_FILE.read_text()).get("X-Lock-Signing-Libraries", "").split()}
    assert tools == {name: version for name, version
                     in installed_versions(read_record(RECORD_FILE)).items()
                     if name not in signing}
    built = {relation["spdxElementId"] for relation in bill["relationships"]
             if relation["relationshipType"] == "BUILD_TOOL_OF"}
    assert built == {id for id in packages if id.startswith("SPDXRef-Tool-")}


# Libraries whose code makes released bytes, and the list of the record that
# names each: libgsf writes the MSI's storage (wixl, msibuild load it), and
# zlib is loaded by the compilers and binutils, and by wixl, whose cabinet it
# compresses.
LOADED_LIBRARIES = {"libgsf-1-114": "X-Lock-MSI-Libraries", "zlib1g": "X-Lock-Images-Libraries"}


def test_the_record_names_the_packages_of_the_libraries_that_make_bytes():
    """Read as Debian's own tools read a .buildinfo, each at the version
    that dpkg gives."""
    buildinfo = BuildInfo(RECORD_FILE.read_text())
    recorded = {relation[0]["name"]: relation[0]["version"][1]
                for relation in buildinfo.relations["installed-build-depends"]}
    assert {name: recorded.get(name) for name in LOADED_LIBRARIES} == \
        installed_versions(LOADED_LIBRARIES)
    for name, field in LOADED_LIBRARIES.items():
        assert name in buildinfo.get(field, "").split(), f"{field}: {buildinfo.get(field)}"


def test_the_bill_has_what_spdx_2_3_requires_and_its_relationships_resolve(bill):
    assert {"spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace",
            "creationInfo"} <= set(bill)
    assert (bill["dataLicense"], bill["SPDXID"]) == ("CC0-1.0", "SPDXRef-DOCUMENT")
    assert re.fullmatch(r"urn:uuid:[0-9a-f-]{36}", bill["documentNamespace"])
    assert all(re.fullmatch(r"(Organization|Tool|Person): .+", creator)
               for creator in bill["creationInfo"]["creators"])
    for package in bill["packages"]:
        assert {"SPDXID", "name", "downloadLocation"} <= set(package), package
    ids = [item["SPDXID"] for item in [*bill["packages"], *bill["files"]]] + ["SPDXRef-DOCUMENT"]
    assert len(ids) == len(set(ids))
    assert all(re.fullmatch(r"SPDXRef-[A-Za-z0-9.-]+", id) for id in ids)
    for relation in bill["relationships"]:
        assert {relation["spdxElementId"], relation["relatedSpdxElement"]} <= set(ids)


def test_the_bills_licence_expressions_are_valid_spdx(bill):
    declared = {info["licenseId"] for info in bill["hasExtractedLicensingInfos"]}
    licensing = get_spdx_licensing()
    expressions = {item[key] for item in [*bill["packages"], *bill["files"]]
                   for key in ("licenseConcluded", "licenseDeclared") if key in item}
    for expression in expressions - {"NOASSERTION"}:
        checked = licensing.validate(expression)
        # The licence list has no entry for a licence of this document's own.
        assert set(checked.invalid_symbols) <= declared, (expression, checked.errors)
        assert all(symbol.startswith("LicenseRef-") for symbol in checked.invalid_symbols)


def take_a_runtime_member(copy: Path) -> None:
    # snprintf is the runtime's own, with a formatter whose parts carry
    # notices of their own.
    main = copy / "src" / "main.cpp"
    edit(main, "#include <windows.h>\n", "#include <windows.h>\n#include <cstdio>\n")
    edit(main, "    if (LockWorkStation())\n        return 0;",
         "    char text[16];\n    if (LockWorkStation())\n"
         "        return std::snprintf(text, sizeof text, \"%d\", 0) - 1;")


def take_another_object_whole(copy: Path) -> None:
    # binmode.o, given to the link beside the start-up object, as crt2.o is:
    # no archive member, and found only among the objects loaded whole.
    lists = copy / "CMakeLists.txt"
    edit(lists, "-nostartfiles ${console_startup}",
         "-nostartfiles ${console_startup} ${binary_mode}")
    edit(lists, "# add_lock_program(NAME SUBSYSTEM DESCRIPTION)",
         "execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=binmode.o\n"
         "  OUTPUT_VARIABLE binary_mode OUTPUT_STRIP_TRAILING_WHITESPACE)\n\n"
         "# add_lock_program(NAME SUBSYSTEM DESCRIPTION)")


# What a change could make the link take that the notices do not cover, and
# how the build names it: each a maintainer's change to the program's
# sources, made in a copy as text, and no rule of the build changed.
UNLISTED = {
    "a runtime member": (take_a_runtime_member,
                         "libmingwex.a(lib32_libmingwex_a-mingw_pformat.o)"),
    "an object given whole": (take_another_object_whole, "binmode.o"),
}


@pytest.mark.parametrize("change, named", UNLISTED.values(), ids=UNLISTED.keys())
def test_a_program_that_takes_what_the_notices_do_not_cover_is_not_released(tmp_path, change,
                                                                              named):
    copy = copy_sources(tmp_path / "lock")
    change(copy)
    with pytest.raises(pytest.fail.Exception) as failure:
        rebuilding.build(copy, tmp_path / "build", ["images"],
                         {**os.environ, "SOURCE_DATE_EPOCH": "1700000000"})
    said = str(failure.value)
    # The list's path, in a folder of any name, then the members.
    unlisted = re.search(r"the images link toolchain members that .+? does not name: (.*?)\. Each",
                         said)
    assert unlisted, said
    assert named in unlisted.group(1).split(", ")
    assert not (tmp_path / "build" / "lock.exe").exists()
