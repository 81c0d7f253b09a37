"""The MSI, made with wixl from installer/lock.wxs and finished with
msibuild, for what wixl cannot write.

wixl writes the clock's time into the summary information and the storage,
the files' times into its cabinet, and a random package code. So both tools
run under faketime at the source date, in UTC, on copies of the files dated
the source date, and the package code is then derived from the package's
content: the same inputs give the same bytes.
"""

import hashlib
import os
import re
import shutil
import tempfile
import time
import uuid
from pathlib import Path
from xml.etree import ElementTree

from builder import running
from builder.line_endings import for_windows
from builder.refusal import Refusal
from builder.version_resource import file_version

WIX = "{http://schemas.microsoft.com/wix/2006/wi}"
# The package code that the content is hashed with, before it gets its own.
NO_PACKAGE_CODE = "{00000000-0000-0000-0000-000000000000}"

# wixl has no Environment element: the folder is appended to the system PATH
# (`=-*`: set at install, taken back at removal, the system's variable) by
# the component of the PathEntry feature, so that it comes and goes with it,
# and the two standard actions that apply it, in their standard places.
ENVIRONMENT_TABLE = (
    "Environment\tName\tValue\tComponent_\n"
    "s72\tl255\tL255\ts72\n"
    "Environment\tEnvironment\n"
    "SystemPath\t=-*PATH\t[~];[INSTALLDIR]\tPathEntry\n")
ENVIRONMENT_ACTIONS = {"RemoveEnvironmentStrings": 3300, "WriteEnvironmentStrings": 5200}
# In place of what a new folder under C:\ inherits (every authenticated user
# may change it), protected: administrators and SYSTEM full control, users
# read and execute (0x1200A9), inherited by what is in it (OICI).
FOLDER_PERMISSIONS = "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
PERMISSIONS_TABLE = (
    "MsiLockPermissionsEx\tLockObject\tTable\tSDDLText\tCondition\n"
    "s72\ts72\ts32\ts0\tS255\n"
    "MsiLockPermissionsEx\tMsiLockPermissionsEx\n"
    f"InstallFolder\tINSTALLDIR\tCreateFolder\t{FOLDER_PERMISSIONS}\t\n")
# Apps' InstallLocation, from ARPINSTALLLOCATION (no directory may have a
# reserved property's name), set once costing has resolved the folder: type
# 51, which wixl sequences after InstallFinalize.
# And, refused before anything changes (type 19: the message, status 1603),
# a command line that would leave the programs out: naming any feature
# turns the migration of an upgrade's features off and leaves out those it
# does not name, so a first install or an upgrade would install nothing
# where &Programs is not 3. Taking the programs away (&Programs=2) is
# refused but for the removal of the whole product (msiexec /x, or a newer
# version's upgrade), which is REMOVE=ALL.
PROGRAMS_LEFT_OUT = ("lock [ProductVersion] is not installed, and nothing changed: this "
                     "command line installs none of its programs. To leave a part out of an "
                     "upgrade, name every feature: ADDLOCAL=ALL REMOVE=PathEntry.")
PROGRAMS_TAKEN_AWAY = ("lock [ProductVersion] stays installed as it was: this command line "
                       "would take its programs away. To take a part away, name that part "
                       "alone: REMOVE=PathEntry. To remove lock: msiexec /x.")
CUSTOM_ACTIONS = {
    "SetInstallLocation": (51, "ARPINSTALLLOCATION", "[INSTALLDIR]", None, 1010),
    "ProgramsLeftOut": (19, None, PROGRAMS_LEFT_OUT, "NOT Installed AND &Programs<>3", 1390),
    "ProgramsTakenAway": (19, None, PROGRAMS_TAKEN_AWAY,
                          '&Programs=2 AND NOT (REMOVE~="ALL")', 1391),
}
# The older version is removed inside this installation's transaction, right
# after InstallInitialize, so that a later failure rolls its removal back;
# wixl schedules it before, in a transaction of its own.
REMOVAL = "RemoveExistingProducts"
REMOVAL_AFTER = "InstallInitialize"
# HKMU: HKLM per machine, HKCU per user. wixl 0.101 writes it as 4, no root.
HKMU = -1
# msidbFeatureAttributesUIDisallowAbsent, which wixl leaves unset for
# Absent="disallow".
REQUIRED_FEATURE = 16


def insert(table: str, **values) -> str:
    """An INSERT of a row's values, the null ones left out (msibuild takes
    no NULL)."""
    given = {column: value for column, value in values.items() if value is not None}
    quoted = [str(value) if isinstance(value, int) else "'" + value.replace("'", "''") + "'"
              for value in given.values()]
    return (f"INSERT INTO `{table}` (" + ", ".join(f"`{column}`" for column in given) +
            ") VALUES (" + ", ".join(quoted) + ")")


def elements(wxs: Path, tag: str):
    return ElementTree.parse(wxs).getroot().iter(f"{WIX}{tag}")


def upgrade_code(wxs: Path) -> uuid.UUID:
    return uuid.UUID(next(elements(wxs, "Product")).get("UpgradeCode"))


def product_code(wxs: Path, version: str) -> str:
    """One ProductCode for each version, the same at every build of it."""
    return str(uuid.uuid5(upgrade_code(wxs), f"ProductCode {version}")).upper()


class Tools:
    """wixl and msibuild, run at a fixed time in a staging folder."""

    def __init__(self, folder: Path, when: int):
        self.folder = folder
        self.clock = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(when))
        self.env = {**os.environ, "TZ": "UTC"}

    def run(self, *command) -> None:
        done = running.run(["faketime", "-f", self.clock, *command], cwd=self.folder,
                           env=self.env)
        if done.returncode != 0:
            raise Refusal(f"{command[0]} failed:\n{done.stdout}{done.stderr}")

    def query(self, msi: Path, sql: str) -> None:
        self.run("msibuild", msi, "-q", sql)


def table(msi: Path, name: str) -> list[list[str]]:
    """The rows of one of an MSI's tables: msiinfo exports a column line, a
    type line and a key line before them."""
    exported = running.run(["msiinfo", "export", msi, name], check=True).stdout
    return [line.split("\t") for line in exported.splitlines()[3:]]


def icon(msi: Path, name: str) -> bytes:
    """The bytes of a row of the Icon table, which msiinfo keeps in a stream
    of the table's name and the row's."""
    return running.run(["msiinfo", "extract", msi, f"Icon.{name}"], check=True,
                       text=False).stdout


def summary(msi: Path) -> dict[str, str]:
    report = running.run(["msiinfo", "suminfo", msi], check=True).stdout
    return dict(re.findall(r"^([^:\n]+): (.*)$", report, re.M))


def set_package_code(tools: Tools, msi: Path, code: str) -> None:
    # msibuild -s sets the subject, author, template and package code together.
    info = summary(msi)
    tools.run("msibuild", msi, "-s", info["Subject"], info["Author"], info["Template"], code)


def set_file_versions(tools: Tools, msi: Path, files: dict[str, bytes]) -> None:
    """wixl leaves the File table's Version and Language empty, which makes
    Windows Installer compare the images' hashes as unversioned files': each
    image gets those of its version resource, and no hash."""
    for row in table(msi, "File"):
        # Installed by the name of its source, as installer/lock.wxs has it.
        key, name = row[0], row[2].split("|")[-1]
        if name not in files:
            raise Refusal(f"the MSI installs {name}, which is no file that it was given")
        if not files[name].startswith(b"MZ"):
            continue
        version, language = file_version(files[name])
        tools.query(msi, f"UPDATE `File` SET `Version` = '{version}', "
                    f"`Language` = '{language}' WHERE `File` = '{key}'")
        tools.query(msi, f"DELETE FROM `MsiFileHash` WHERE `File_` = '{key}'")


def add_tables(tools: Tools, msi: Path, wxs: Path) -> None:
    """What wixl cannot write, and the _Validation table that validation
    tools check the others against."""
    validation = (wxs.parent / "_Validation.idt").read_text()
    tables = {"Environment": ENVIRONMENT_TABLE, "MsiLockPermissionsEx": PERMISSIONS_TABLE,
              "_Validation": validation}
    for name, text in tables.items():
        (tools.folder / f"{name}.idt").write_text(text)
        tools.run("msibuild", msi, "-i", f"{name}.idt")
    # Each wixl writes empty tables of its own choosing (0.106 more than
    # 0.101): those that _Validation does not describe go, and one with rows
    # is refused.
    described = {line.split("\t")[0] for line in validation.splitlines()[3:]}
    listed = running.run(["msiinfo", "tables", msi], check=True).stdout.split()
    for name in listed:
        if name.startswith("_") or name in described:
            continue
        if table(msi, name):
            raise Refusal(f"the MSI has rows in its table {name}, which "
                          f"{wxs.parent / '_Validation.idt'} does not describe")
        tools.query(msi, f"DROP TABLE `{name}`")
    for action, sequence in ENVIRONMENT_ACTIONS.items():
        tools.query(msi, insert("InstallExecuteSequence", Action=action, Sequence=sequence))
    for action, (kind, source, target, condition, sequence) in CUSTOM_ACTIONS.items():
        tools.query(msi, insert("CustomAction", Action=action, Type=kind, Source=source,
                                Target=target))
        tools.query(msi, insert("InstallExecuteSequence", Action=action, Condition=condition,
                                Sequence=sequence))
    sequenced = {row[0]: int(row[2]) for row in table(msi, "InstallExecuteSequence")}
    tools.query(msi, f"UPDATE `InstallExecuteSequence` SET `Sequence` = "
                f"{sequenced[REMOVAL_AFTER] + 1} WHERE `Action` = '{REMOVAL}'")
    for value in elements(wxs, "RegistryValue"):
        if value.get("Root") == "HKMU":
            tools.query(msi, f"UPDATE `Registry` SET `Root` = {HKMU} "
                        f"WHERE `Registry` = '{value.get('Id')}'")


def make_msi(output: Path, when: int, wxs: Path, version: str, description: str,
             publisher: str, files: dict[str, Path]) -> None:
    """The MSI of the files that it installs, by the names that
    installer/lock.wxs gives as their sources."""
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        staged = {name: for_windows(name, path.read_bytes()) for name, path in files.items()}
        for name, data in staged.items():
            (folder / name).write_bytes(data)
            os.utime(folder / name, (when, when))
        tools = Tools(folder, when)
        msi = folder / output.name
        tools.run("wixl", "--arch", "x86", "-D", f"Version={version}",
                  "-D", f"ProductCode={product_code(wxs, version)}",
                  "-D", f"Description={description}", "-D", f"Publisher={publisher}",
                  "-o", msi, wxs.resolve())

        set_file_versions(tools, msi, staged)
        for feature in elements(wxs, "Feature"):
            if feature.get("Absent") == "disallow":
                tools.query(msi, f"UPDATE `Feature` SET `Attributes` = "
                            f"{REQUIRED_FEATURE} WHERE `Feature` = '{feature.get('Id')}'")
        add_tables(tools, msi, wxs)

        set_package_code(tools, msi, NO_PACKAGE_CODE)
        digest = hashlib.sha256(msi.read_bytes()).hexdigest()
        code = "{" + str(uuid.uuid5(upgrade_code(wxs), f"Package {digest}")).upper() + "}"
        set_package_code(tools, msi, code)
        shutil.copyfile(msi, output)
