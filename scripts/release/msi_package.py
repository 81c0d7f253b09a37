"""The MSI: the released images, with the licence and the notices, installed
per machine by Windows Installer, made with wixl from installer/lock.wxs and
finished with msibuild: the text files with Windows line endings, the
images' versions and languages in the File table, the required feature,
and the PATH entry.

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

import running
from line_endings import for_windows
from refusal import Refusal
from version_resource import file_version

WIX = "{http://schemas.microsoft.com/wix/2006/wi}"
# The package code that the content is hashed with, before it gets its own.
NO_PACKAGE_CODE = "{00000000-0000-0000-0000-000000000000}"

# wixl has no Environment element: the folder is appended to the system PATH
# (`=-*`: set at install, taken back at removal, the system's variable) with
# the Environment table and the two standard actions that apply it, in their
# standard places in the sequence. It belongs to the component of the
# PathEntry feature, so that it comes and goes with that feature.
ENVIRONMENT_TABLE = (
    "Environment\tName\tValue\tComponent_\n"
    "s72\tl255\tL255\ts72\n"
    "Environment\tEnvironment\n"
    "SystemPath\t=-*PATH\t[~];[INSTALLDIR]\tPathEntry\n")
ENVIRONMENT_ACTIONS = {"RemoveEnvironmentStrings": 3300, "WriteEnvironmentStrings": 5200}
# The Feature table's attribute of a feature that cannot be left out
# (msidbFeatureAttributesUIDisallowAbsent), which wixl leaves unset for
# Absent="disallow".
REQUIRED_FEATURE = 16


def upgrade_code(wxs: Path) -> uuid.UUID:
    product = ElementTree.parse(wxs).getroot().find(f"{WIX}Product")
    return uuid.UUID(product.get("UpgradeCode"))


def required_features(wxs: Path) -> list[str]:
    return [feature.get("Id") for feature in ElementTree.parse(wxs).getroot().iter(f"{WIX}Feature")
            if feature.get("Absent") == "disallow"]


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


def table(msi: Path, name: str) -> list[list[str]]:
    """The rows of one of an MSI's tables, as msiinfo exports them: a column
    line, a type line and a key line come before the rows."""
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
    Windows Installer treat the images as unversioned files and compare
    their hashes: each image gets those of its version resource, and no
    hash, which is for unversioned files only."""
    for row in table(msi, "File"):
        # Installed by the name of its source, as installer/lock.wxs has it.
        key, name = row[0], row[2].split("|")[-1]
        if name not in files:
            raise Refusal(f"the MSI installs {name}, which is no file that it was given")
        if not files[name].startswith(b"MZ"):
            continue
        version, language = file_version(files[name])
        tools.run("msibuild", msi, "-q", f"UPDATE `File` SET `Version` = '{version}', "
                  f"`Language` = '{language}' WHERE `File` = '{key}'")
        tools.run("msibuild", msi, "-q", f"DELETE FROM `MsiFileHash` WHERE `File_` = '{key}'")


def make_msi(output: Path, when: int, wxs: Path, version: str, description: str,
             publisher: str, files: dict[str, Path]) -> None:
    """The MSI of the files that it installs, by the names that
    installer/lock.wxs gives as their sources: the released images, the
    licence, the notices, and the icon of the shortcut and the Apps entry."""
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
        for feature in required_features(wxs):
            tools.run("msibuild", msi, "-q", f"UPDATE `Feature` SET `Attributes` = "
                      f"{REQUIRED_FEATURE} WHERE `Feature` = '{feature}'")
        (folder / "Environment.idt").write_text(ENVIRONMENT_TABLE)
        tools.run("msibuild", msi, "-i", "Environment.idt")
        for action, sequence in ENVIRONMENT_ACTIONS.items():
            tools.run("msibuild", msi, "-q", "INSERT INTO `InstallExecuteSequence` "
                      f"(`Action`, `Sequence`) VALUES ('{action}', {sequence})")

        set_package_code(tools, msi, NO_PACKAGE_CODE)
        digest = hashlib.sha256(msi.read_bytes()).hexdigest()
        code = "{" + str(uuid.uuid5(upgrade_code(wxs), f"Package {digest}")).upper() + "}"
        set_package_code(tools, msi, code)
        shutil.copyfile(msi, output)
