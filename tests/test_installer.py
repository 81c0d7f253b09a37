"""The MSI under Wine's own msiexec, as an administrator deploys it: a silent
install, what it leaves on the machine, a silent removal that takes it all
away again, and upgrades in place with downgrades refused; on 32-bit Windows
and on 64-bit Windows, where a 32-bit package goes into Program Files (x86)
and the 32-bit view of the registry.

The installs go into Wine prefixes of this module's own, with Wine's own
user32, so that the other cases see a clean system. What a machine holds is
read from its registry, as exported in Windows' own .reg format, and from its
file system.

Covers: the MSI that scripts/builder/msi_package.py makes from
installer/lock.wxs and installer/_Validation.idt."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import zipfile
from pathlib import Path, PureWindowsPath

import pylnk
import pytest

import rebuilding
from edits import set_version
from builder.msi_package import insert, summary, table
from conditions import evaluate, tokens
from packaged import IMAGES, INSTALLED, has_windows_line_endings, is_image
from conftest import LAUNCHER
from rebuilding import copy_sources
from wine import (ARCHITECTURES, NO_DOWNLOADS, WINE, WINESERVER, prefix_environment,
                  program_files, start_prefix, windows_path)

BINARY_DIR = Path(os.environ["BINARY_DIR"])
VERSION = os.environ["LOCK_VERSION"]
OLDER_VERSION = "0.9.0"
MSI = BINARY_DIR / f"lock-{VERSION}-win32.msi"
ICON = (rebuilding.SOURCE_DIR / "src" / "icon" / "lock.ico").read_bytes()
# The README that a user of the ZIP reads.
with zipfile.ZipFile(BINARY_DIR / f"lock-{VERSION}-win32.zip") as package:
    README = package.read(f"lock-{VERSION}-win32/README.txt").decode("utf-8-sig") \
        .replace("\r\n", "\n")
GUIDE = (rebuilding.SOURCE_DIR / "docs" / "administrators.md").read_text()
ENVIRONMENT_KEY = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Session Manager\Environment"
# Where Apps finds its entries; a 32-bit package's, on 64-bit Windows, in
# the 32-bit view.
UNINSTALL_KEYS = {
    "win32": r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall",
    "win64": r"HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall",
}
# Where the package keeps the folder that it was installed in, for every
# later run to read back; in the 32-bit view on 64-bit Windows.
KEPT_FOLDER_KEYS = {"win32": r"HKEY_LOCAL_MACHINE\Software\lock",
                    "win64": r"HKEY_LOCAL_MACHINE\Software\Wow6432Node\lock"}
# msiexec's status for an installation that ended in a fatal error, 1603, as
# a Unix parent sees it: its low eight bits.
INSTALL_FAILURE = 1603 & 0xFF
TIMEOUT = 240


def product_code(msi: Path) -> str:
    """The ProductCode that the package gives itself, under which Apps lists it."""
    return dict(row[:2] for row in table(msi, "Property"))["ProductCode"]


def read_reg(text: str) -> dict[str, dict[str, str]]:
    """The keys of an exported .reg file, each with its string values: REG_SZ,
    and REG_EXPAND_SZ, which is exported as hex(2) bytes."""
    keys, key = {}, None
    for line in re.sub(r"\\\r?\n\s*", "", text).splitlines():
        if line.startswith("[") and line.endswith("]"):
            key = keys.setdefault(line[1:-1], {})
        elif key is not None and (value := re.fullmatch(r'"((?:[^"\\]|\\.)*)"=(.*)', line)):
            name, data = re.sub(r"\\(.)", r"\1", value.group(1)), value.group(2)
            if data.startswith('"'):
                key[name] = re.sub(r"\\(.)", r"\1", data[1:-1])
            elif data.startswith("hex(2):"):
                raw = bytes(int(byte, 16) for byte in data[7:].split(",") if byte)
                key[name] = raw.decode("utf-16-le").rstrip("\0")
    return keys


class Machine:
    """A Wine prefix of its own, of one kind: a machine on which the MSI is
    installed."""

    def __init__(self, prefix: Path, architecture: str):
        self.prefix = prefix
        self.architecture = architecture
        self.folder = program_files(architecture) + "\\lock\\"
        # No menu entries written into this user's desktop for the shortcut.
        self.env = {**os.environ, **prefix_environment(prefix, architecture),
                    "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": f"{NO_DOWNLOADS};winemenubuilder.exe=d",
                    "LC_ALL": "C.UTF-8"}
        start_prefix(prefix, architecture, self.env, subprocess.DEVNULL)
        self.drive = prefix / "drive_c"

    def wine(self, *command, cwd=None, debug="-all") -> subprocess.CompletedProcess:
        """Runs a command in the prefix, with Wine's debugging channels as
        `debug` asks. Its output goes to files, never to pipes: a process
        that it leaves running would hold a pipe open."""
        with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
            done = subprocess.run([WINE, *map(str, command)],
                                  env={**self.env, "WINEDEBUG": debug}, cwd=cwd,
                                  stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                  timeout=TIMEOUT, start_new_session=True)
            stdout.seek(0)
            stderr.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode,
                                               stdout.read(), stderr.read())

    def msiexec(self, action: str, msi: Path, *options: str) -> int:
        """msiexec's status for an action on the package, silently, with
        further options or properties (PROPERTY=VALUE)."""
        return self.wine("msiexec", action, windows_path(msi), "/qn", *options).returncode

    def typed(self, command: str, folder: Path) -> int:
        """The status of a command line as an administrator types it, run by
        cmd.exe from a batch file in folder: msiexec reads its properties
        from the line as it is, quotes and all."""
        return self.typed_output(command, folder).returncode

    def typed_output(self, command: str, folder: Path) -> subprocess.CompletedProcess:
        batch = folder / "typed.bat"
        batch.write_bytes(f"@{command}\r\n@exit /b %ERRORLEVEL%\r\n".encode())
        return self.wine("cmd", "/c", windows_path(batch))

    def started(self, command_line: str, folder: Path) -> int:
        """The status of a program started by a command line as a shortcut
        or Task Scheduler starts it: as it is, with no console and no
        standard handles. 255 where it names no program."""
        return self.typed(f'"{windows_path(LAUNCHER)}" {command_line}', folder)

    def path(self, windows: str) -> Path:
        """The local file behind a path on drive C:."""
        return self.drive.joinpath(*PureWindowsPath(windows).parts[1:])

    def registry(self, key: str) -> dict[str, dict[str, str]]:
        """A key and its subkeys, as reg export writes them; empty where the
        key does not exist."""
        with tempfile.TemporaryDirectory() as folder:
            exported = Path(folder) / "key.reg"
            self.wine("reg", "export", key, windows_path(exported), "/y")
            if not exported.exists():
                return {}
            return read_reg(exported.read_bytes().decode("utf-16"))

    def installed(self, folder: str | None = None) -> dict:
        """The files in the program's folder: the default one, or another."""
        folder = self.path(folder or self.folder)
        return {path.name: path.read_bytes() for path in folder.iterdir()} \
            if folder.exists() else {}

    def system_path(self) -> str:
        """The system PATH, exactly as the registry holds it."""
        return self.registry(ENVIRONMENT_KEY)[ENVIRONMENT_KEY]["PATH"]

    def products(self) -> dict:
        """Apps: the name, publisher and version of each entry that names a
        product code, as Windows Installer's entries do."""
        key = UNINSTALL_KEYS[self.architecture]
        return {name[len(key) + 1:]: {value: values[value] for value in
                                      ("DisplayName", "Publisher", "DisplayVersion",
                                       "InstallLocation")
                                      if value in values}
                for name, values in self.registry(key).items()
                if re.fullmatch(r"\{[0-9A-F-]+\}", name[len(key) + 1:])}

    def shortcuts(self) -> list[Path]:
        return sorted(self.drive.glob("**/Start Menu/**/Lock workstation.lnk"))

    def stop(self):
        subprocess.run([WINESERVER, "--kill"], env=self.env, capture_output=True)


@pytest.fixture(scope="module", params=ARCHITECTURES, ids=ARCHITECTURES.values())
def machine(request, tmp_path_factory):
    """A new machine of each kind in turn: 32-bit Windows, 64-bit Windows."""
    machine = Machine(tmp_path_factory.mktemp("installer") / request.param, request.param)
    yield machine
    machine.stop()


@pytest.fixture(scope="module")
def older_msi(tmp_path_factory) -> Path:
    """The same sources at a lower version."""
    copy = copy_sources(tmp_path_factory.mktemp("older") / "lock")
    set_version(copy, OLDER_VERSION)
    # A copy without history takes its date from the environment.
    env = {**os.environ, "SOURCE_DATE_EPOCH": "1700000000"}
    build = rebuilding.build(copy, copy / "build", ["msi"], env)
    return build / f"lock-{OLDER_VERSION}-win32.msi"


def older_installed(older_msi: Path) -> dict:
    """What the older MSI installs: its own images, with the same licence and
    notices."""
    return {**INSTALLED, **{name: (older_msi.parent / name).read_bytes() for name in IMAGES}}


class State:
    """What a machine holds of the package at one moment, in the default
    folder or another."""

    def __init__(self, machine: Machine, folder: str | None = None):
        self.files = machine.installed(folder)
        self.folder_exists = machine.path(folder or machine.folder).exists()
        self.shortcuts = machine.shortcuts()
        self.links = [read_link(shortcut) for shortcut in self.shortcuts]
        # The file that each shortcut takes its icon from.
        self.icons = [machine.path(link["icon"]).read_bytes() if link["icon"] else None
                      for link in self.links]
        self.path_text = machine.system_path()
        self.path = self.path_text.split(";")
        self.products = machine.products()
        key = KEPT_FOLDER_KEYS[machine.architecture]
        self.kept = machine.registry(key).get(key, {})


def read_link(shortcut: Path) -> dict:
    link = pylnk.file()
    link.open(str(shortcut))
    try:
        return {"target": link.local_path, "folder": link.working_directory,
                "description": link.description, "icon": link.icon_location}
    finally:
        link.close()


# Which kind of Windows a line of the README's is for, by what its comment says.
KINDS_SAID = {"64-bit Windows": "win64", "32-bit Windows": "win32"}


def readme_lines() -> dict[str, dict[str, str]]:
    """The command lines that the README's shortcut and scheduled task start
    lockw.exe with, for each kind of Windows, as the comment before each
    line names it. Task Scheduler runs what /tr gives, as schtasks reads
    it (the same as a POSIX shell for this line: no backslash doubled
    before a quote)."""
    block = next(block for block in re.findall(r"```bat\n(.*?)```", README, re.S)
                 if "schtasks" in block)
    lines, kind = {}, None
    for line in block.splitlines():
        if line.startswith("rem "):
            kind = next((kind for said, kind in KINDS_SAID.items() if said in line), kind)
        elif "\\lock\\lockw.exe" in line:
            if line.startswith("schtasks "):
                assert '\\\\"' not in line
                words = shlex.split(line)
                lines.setdefault(kind, {})["task"] = words[words.index("/tr") + 1]
            else:
                lines.setdefault(kind, {})["shortcut"] = line
    return lines


def guide_commands(program: str) -> list[str]:
    """The lines of the administrator's guide's prompts that run a program."""
    return [line.strip() for block in re.findall(r"```bat\n(.*?)```", GUIDE, re.S)
            for line in block.splitlines() if line.strip().startswith(f"{program} ")]


@pytest.fixture(scope="module")
def lifecycle(machine, tmp_path_factory):
    """A silent install and a silent removal on the new machine, with what
    each left, and what a new console made of lock.exe in between, with the
    README's lines and the guide's queries."""
    before = State(machine)
    installing = machine.msiexec("/i", MSI)
    installed = State(machine)
    # By name, from another folder than the program's.
    console = machine.wine("cmd", "/c", "lock.exe", cwd=tmp_path_factory.mktemp("elsewhere"))
    folder = tmp_path_factory.mktemp("typed")
    readme = {kind: {use: machine.started(line, folder) for use, line in uses.items()}
              for kind, uses in readme_lines().items()}
    queries = {command: machine.typed_output(command, folder)
               for command in guide_commands("reg")}
    removing = machine.msiexec("/x", MSI)
    removed = State(machine)
    return {"before": before, "installing": installing, "installed": installed,
            "console": console, "readme": readme, "queries": queries,
            "removing": removing, "removed": removed}


def test_the_readmes_shortcut_and_task_start_lockw_on_their_kind_of_windows(machine, lifecycle):
    # Wine's schtasks makes no daily task (it takes /xml alone), so the task's
    # command is started as Task Scheduler starts it, as the shortcut is.
    # lockw.exe runs (Wine's own user32 refuses the request: status 1);
    # where no program is at the path, the start fails (255).
    others = {kind: 255 for kind in KINDS_SAID.values() if kind != machine.architecture}
    assert lifecycle["readme"] == {
        kind: {"shortcut": status, "task": status}
        for kind, status in {machine.architecture: 1, **others}.items()}


def test_the_guides_queries_show_the_version_and_the_folder(machine, lifecycle):
    queries = lifecycle["queries"]
    assert len(queries) == 2
    shown = {command: {tuple(line.split()[:1] + [" ".join(line.split()[2:])])
                       for line in done.stdout.decode().splitlines() if "REG_" in line}
             for command, done in queries.items()}
    assert [done.returncode for done in queries.values()] == [0, 0]
    kept, apps = shown.values()
    assert kept == {("InstallDir", machine.folder), ("Version", VERSION)}
    assert apps == {("InstallLocation", machine.folder)}
    # The guide's query of Apps names this version's ProductCode.
    assert product_code(MSI) in list(queries)[1]


def test_a_silent_install_puts_the_released_files_in_program_files(lifecycle):
    assert lifecycle["installing"] == 0
    installed = lifecycle["installed"].files
    assert installed == INSTALLED
    assert [name for name, data in installed.items()
            if not is_image(data) and not has_windows_line_endings(data)] == []


def test_the_start_menu_shortcut_starts_lockw(machine, lifecycle):
    # Windows puts it in the Start menu of all users, as the package is per
    # machine; Wine 8's msiexec puts it in the installing user's.
    installed = lifecycle["installed"]
    assert [shortcut.parent.name for shortcut in installed.shortcuts] == ["Programs"]
    [link] = installed.links
    assert {key: link[key] for key in ("target", "folder", "description")} == {
        "target": machine.folder + "lockw.exe", "folder": machine.folder,
        "description": "Locks the workstation, opening no console window"}
    # The programs' icon, which Windows Installer keeps for the product in
    # its own folder.
    assert link["icon"].lower().startswith("c:\\windows\\installer\\")
    assert installed.icons == [ICON]


def test_the_folder_is_on_the_system_path_for_a_new_console(machine, lifecycle):
    assert lifecycle["installed"].path_text == f'{lifecycle["before"].path_text};{machine.folder}'
    # Wine's own user32 refuses the request: the status and line of a refusal.
    console = lifecycle["console"]
    assert console.returncode == 1
    assert console.stderr.decode().startswith("lock: could not lock the workstation")


def apps_entry(version: str, folder: str) -> dict:
    """What Apps shows of lock: its name, publisher, version and folder."""
    return {"DisplayName": "lock", "Publisher": "The lock developers",
            "DisplayVersion": version, "InstallLocation": folder}


def test_apps_lists_the_product_with_its_publisher_version_and_folder(machine, lifecycle):
    assert lifecycle["before"].products == {}
    assert lifecycle["installed"].products == {product_code(MSI): apps_entry(VERSION,
                                                                             machine.folder)}


def test_a_silent_uninstall_leaves_nothing_behind(machine, lifecycle):
    removed = lifecycle["removed"]
    assert lifecycle["removing"] == 0
    assert lifecycle["installed"].kept == {"InstallDir": machine.folder, "Version": VERSION}
    assert removed.kept == {}
    assert not removed.folder_exists
    assert removed.shortcuts == []
    assert removed.products == {}


# What Wine's msiexec leaves of the ";" that "[~];" puts before the folder,
# where it takes the folder away: the separator, at the end of the PATH.
# Windows Installer takes the separator with the value.
WINE_LEFTOVER = ";"


def path_after(before: str, removals: int, entry: str | None = None) -> str:
    """The system PATH, exactly, as Wine's msiexec leaves it after taking
    the folder away `removals` times and, where `entry` is given, appending
    it again: each removal leaves its separator behind."""
    return before + WINE_LEFTOVER * removals + (f";{entry}" if entry else "")


def test_the_removal_gives_back_the_system_path_as_it_was(lifecycle):
    before, after = lifecycle["before"].path_text, lifecycle["removed"].path_text
    # Nothing but the separator, whichever way: what the package asks for
    # (the Environment table's "-" with "[~];") is the entry and its separator.
    assert after in (before, before + WINE_LEFTOVER)
    if after != before:
        pytest.skip(f"Wine's msiexec leaves the separator of the PATH entry that it takes "
                    f"away (Windows Installer takes both): {before!r} before the install, "
                    f"{after!r} after the removal")


# After the lifecycle, which wants the machine new.
def test_a_newer_version_replaces_an_older_one_and_is_not_downgraded(machine, older_msi, lifecycle):
    released = INSTALLED
    assert machine.msiexec("/i", older_msi) == 0
    assert machine.products() == {product_code(older_msi): apps_entry(OLDER_VERSION,
                                                                      machine.folder)}
    # A ProductCode of its own for each version, as an upgrade in place needs.
    assert product_code(older_msi) != product_code(MSI)
    try:
        assert machine.msiexec("/i", MSI) == 0
        upgraded = State(machine)
        assert list(upgraded.products) == [product_code(MSI)]
        assert upgraded.files == released
        assert upgraded.path.count(machine.folder) == 1

        # Refused by the launch condition, before anything changes.
        assert machine.msiexec("/i", older_msi) == INSTALL_FAILURE
        kept = State(machine)
        assert kept.products == upgraded.products
        assert kept.files == released
        assert kept.links == upgraded.links
        assert kept.path == upgraded.path
    finally:
        machine.msiexec("/x", MSI)
        machine.msiexec("/x", older_msi)


@pytest.fixture(scope="module")
def failing_msi(tmp_path_factory) -> Path:
    """This version's package with an action of its own that fails on
    purpose (type 19: a message, and status 1603) late in its sequence,
    right before InstallFinalize: an upgrade that fails after the older
    version's removal."""
    msi = tmp_path_factory.mktemp("failing") / MSI.name
    shutil.copyfile(MSI, msi)
    finalize = next(int(row[2]) for row in table(msi, "InstallExecuteSequence")
                    if row[0] == "InstallFinalize")
    for query in (insert("CustomAction", Action="FailsOnPurpose", Type=19,
                         Target="lock fails on purpose"),
                  insert("InstallExecuteSequence", Action="FailsOnPurpose",
                         Sequence=finalize - 1)):
        subprocess.run(["msibuild", msi, "-q", query], check=True)
    return msi


def test_a_failed_upgrade_leaves_the_older_version_installed(machine, older_msi, failing_msi,
                                                             package_tables, lifecycle):
    try:
        assert machine.msiexec("/i", older_msi) == 0
        older = holds(machine, older_msi, State(machine))
        status = machine.msiexec("/i", failing_msi)
        after = State(machine)
    finally:
        machine.msiexec("/x", failing_msi)
        machine.msiexec("/x", older_msi)
    assert status == INSTALL_FAILURE
    assert product_code(MSI) not in after.products
    if (after.files, after.products) == ({}, {}):
        # The ICE63 case tests that the removal is in the transaction.
        assert ice63_removal_in_the_transaction(package_tables) == []
        pytest.skip("Wine's msiexec removes the older version for good before the upgrade "
                    "fails, and its rollback does not put it back: Windows Installer rolls "
                    "back a removal scheduled in the upgrade's transaction")
    assert holds(machine, older_msi, after) == older


# Command lines that ask for a per-user install, as an administrator types
# them: Windows Installer would make a product of the user's that writes
# values in HKLM and the system PATH.
PER_USER = ['ALLUSERS=""', "ALLUSERS=2 MSIINSTALLPERUSER=1"]
# Which of them Wine's msiexec installs per machine all the same: it takes
# no MSIINSTALLPERUSER, and makes ALLUSERS=2 an administrator's 1.
PER_MACHINE_UNDER_WINE = {"ALLUSERS=2 MSIINSTALLPERUSER=1"}
USERS_KEY = r"HKEY_CURRENT_USER\Software\lock"


@pytest.fixture(scope="module")
def per_user(machine, lifecycle, tmp_path_factory):
    """Each of PER_USER typed, with msiexec's status and what the machine
    then held, and what of it the user's registry kept after a removal."""
    folder = tmp_path_factory.mktemp("typed")
    found = {}
    try:
        for options in PER_USER:
            status = machine.typed(f'msiexec /i "{windows_path(MSI)}" /qn {options}', folder)
            state = State(machine)
            machine.msiexec("/x", MSI)
            found[options] = (status, state, machine.registry(USERS_KEY))
    finally:
        machine.msiexec("/x", MSI)
    return found


def test_a_per_user_install_is_refused(machine, per_user):
    for options, (status, state, users_values) in per_user.items():
        assert users_values == {}, options
        if status == REFUSED:
            assert (state.files, state.products, state.kept) == ({}, {}, {}), options
            continue
        # Per machine, where Wine's msiexec makes it that.
        assert (status, options in PER_MACHINE_UNDER_WINE) == (0, True), options
        assert (state.files, state.kept.get("Version")) == (INSTALLED, VERSION), options


def test_a_version_of_four_parts_stops_the_build_in_a_line_that_names_it(tmp_path):
    # Windows Installer would take 1.0.1.1 for 1.0.1 and install it beside it.
    copy = copy_sources(tmp_path / "lock")
    set_version(copy, "1.0.1.1")
    configured = subprocess.run(
        [rebuilding.CMAKE, "-S", copy, "-B", copy / "build", "--toolchain",
         os.environ["TOOLCHAIN_FILE"], "-DBUILD_TESTING=OFF"], capture_output=True, text=True)
    assert configured.returncode != 0
    [line] = [line for line in configured.stderr.splitlines() if "1.0.1.1" in line]
    assert line.strip().endswith("sets the version 1.0.1.1, which is not three numbers "
                                 "(at most 255.255.65535): Windows Installer compares those "
                                 "alone")


# Another folder than the default, as an administrator gives it, with a space.
ANOTHER_FOLDER = "C:\\Admin Tools\\lock\\"
# The folder above it, which the administrator makes and locks first.
ITS_PARENT = "C:\\Admin Tools"
GUIDES_MSI = "lock-1.0.0-win32.msi"


def another_folders_commands(msi: Path) -> list[str]:
    """The guide's commands that install into another folder, in order, with
    the package that they install."""
    block = re.search(r"^## Another folder, kept\n.*?```bat\n(.*?)```", GUIDE, re.S | re.M)[1]
    return [line.replace(GUIDES_MSI, f'"{windows_path(msi)}"') for line in block.splitlines()]


@pytest.fixture(scope="module")
def another_folder(machine, older_msi, lifecycle, tmp_path_factory):
    """The older version installed into another folder, as the
    administrator's guide writes it, then upgraded, repaired and removed as
    deployment tools do it, none of them given the folder again; with what
    the machine held after each step."""
    steps = {"before": State(machine, ANOTHER_FOLDER)}
    steps["before"].parent_exists = machine.path(ITS_PARENT).exists()
    commands = {
        "installed": (another_folders_commands(older_msi),),
        "upgraded": ("/i", MSI),
        # lock.exe deleted by mistake, and put back by a repair that
        # reinstalls every file, as the administrator's guide gives it.
        "repaired": ("/i", MSI, "REINSTALL=ALL", "REINSTALLMODE=amus"),
        "removed": ("/x", MSI),
    }
    statuses = {}
    try:
        for step, (action, *arguments) in commands.items():
            if step == "repaired":
                machine.path(ANOTHER_FOLDER + "lock.exe").unlink(missing_ok=True)
            statuses[step] = machine.msiexec(action, *arguments) if arguments else \
                [machine.typed(line, tmp_path_factory.mktemp("typed")) for line in action]
            steps[step] = State(machine, ANOTHER_FOLDER)
            steps[step].default_folder_exists = machine.path(machine.folder).exists()
            steps[step].parent_exists = machine.path(ITS_PARENT).exists()
    finally:
        machine.msiexec("/x", MSI)
        machine.msiexec("/x", older_msi)
        shutil.rmtree(machine.path(ITS_PARENT), ignore_errors=True)
    return statuses, steps


def test_another_folder_is_kept_by_the_upgrade_and_the_repair_and_removed(machine, older_msi,
                                                                           another_folder):
    statuses, steps = another_folder
    before = steps["before"].path_text
    # How many times the folder had been taken off the PATH at each step:
    # the upgrade removes the older version first.
    removals = {"installed": 0, "upgraded": 1, "repaired": 1, "removed": 2}
    # The guide's mkdir, icacls and msiexec, each done.
    assert statuses == {"installed": [0, 0, 0], "upgraded": 0, "repaired": 0, "removed": 0}
    expected = {"installed": (older_installed(older_msi), older_msi, OLDER_VERSION),
                "upgraded": (INSTALLED, MSI, VERSION), "repaired": (INSTALLED, MSI, VERSION)}
    for step, (files, msi, version) in expected.items():
        state = steps[step]
        # Every file of the version in the folder first given, none of the
        # older one left, nothing in the default folder; that folder once
        # on PATH, where the shortcut points, and one entry in Apps.
        assert (state.files, state.default_folder_exists) == (files, False), step
        assert state.kept == {"InstallDir": ANOTHER_FOLDER, "Version": version}, step
        assert state.path_text == path_after(before, removals[step], ANOTHER_FOLDER), step
        assert [link["target"] for link in state.links] == [ANOTHER_FOLDER + "lockw.exe"], step
        # Apps' InstallLocation too, at the install, the upgrade and the repair.
        assert state.products == {product_code(msi): apps_entry(version, ANOTHER_FOLDER)}, step
    removed = steps["removed"]
    assert (removed.folder_exists, removed.default_folder_exists) == (False, False)
    # The administrator's folder above it stays.
    assert [steps[step].parent_exists for step in ("before", "installed", "removed")] == \
        [False, True, True]
    assert removed.path_text == path_after(before, removals["removed"])
    assert (removed.shortcuts, removed.products) == ([], {})
    # The kept folder goes with the product.
    assert removed.kept == {}


# On a new machine, in turn: what is run (the older or this version's MSI,
# and how), and what the machine then holds of the package: the version in
# the registry (None: none), whether its folder is on the system PATH, and
# whether the Start menu has its shortcut. The PATH entry and the shortcut
# are features that may be left out, installed or removed later, and kept by
# an upgrade.
FEATURE_STEPS = {
    "a default install": ("older", "/i", (), (OLDER_VERSION, True, True)),
    "its upgrade": ("this", "/i", (), (VERSION, True, True)),
    "REMOVE=PathEntry": ("this", "/i", ("REMOVE=PathEntry",), (VERSION, False, True)),
    "ADDLOCAL=PathEntry": ("this", "/i", ("ADDLOCAL=PathEntry",), (VERSION, True, True)),
    "its removal": ("this", "/x", (), (None, False, False)),
    "ADDLOCAL=Programs": ("older", "/i", ("ADDLOCAL=Programs",), (OLDER_VERSION, False, False)),
    "the upgrade of the programs alone": ("this", "/i", (), (VERSION, False, False)),
    "the removal of the programs alone": ("this", "/x", (), (None, False, False)),
}
# The step at which Windows Installer migrates the features' states.
MIGRATED = "the upgrade of the programs alone"
# What Wine's msiexec says of an action that it does not perform.
UNHANDLED_MIGRATION = b'unhandled msi action L"MigrateFeatureStates"'


@pytest.fixture(scope="module")
def features(machine, older_msi, lifecycle):
    """The feature steps, each with msiexec's status, what the machine then
    held, and whether Wine said that it does not migrate features."""
    msis = {"older": older_msi, "this": MSI}
    steps = {"before": (0, State(machine), False)}
    try:
        for step, (msi, action, options, _) in FEATURE_STEPS.items():
            done = machine.wine("msiexec", action, windows_path(msis[msi]), "/qn", *options,
                                debug="warn+msi")
            steps[step] = (done.returncode, State(machine), UNHANDLED_MIGRATION in done.stderr)
    finally:
        machine.msiexec("/x", MSI)
        machine.msiexec("/x", older_msi)
    return steps


def parts(machine: Machine, state: State) -> tuple:
    """The version in the registry, whether the folder is on the PATH, and
    whether the Start menu has the shortcut."""
    entries = state.path.count(machine.folder)
    assert entries <= 1
    return state.kept.get("Version"), entries == 1, bool(state.shortcuts)


def holds(machine: Machine, older_msi: Path, state: State) -> tuple:
    """The parts that a machine holds, having checked that it holds every
    file of the version that the registry names, and that version's entry
    in Apps alone (none, and no file, where it names none)."""
    version = parts(machine, state)[0]
    files = {None: {}, OLDER_VERSION: older_installed(older_msi), VERSION: INSTALLED}[version]
    assert state.files == files
    code = product_code(older_msi if version == OLDER_VERSION else MSI)
    assert state.products == ({code: apps_entry(version, machine.folder)} if version else {})
    return parts(machine, state)


def test_the_path_entry_and_the_shortcut_are_left_out_added_and_removed(machine, older_msi,
                                                                         features):
    for step, (msi, action, _, expected) in FEATURE_STEPS.items():
        status, state, _ = features[step]
        assert status == 0, step
        if step == MIGRATED:
            continue  # the next test's
        assert holds(machine, older_msi, state) == expected, step
    # Whatever was left out, the programs are installed all the same.
    assert features["ADDLOCAL=Programs"][1].files == older_installed(older_msi)


def test_an_upgrade_keeps_the_parts_left_out(machine, features):
    status, state, unhandled = features[MIGRATED]
    assert (status, state.files, state.kept.get("Version")) == (0, INSTALLED, VERSION)
    assert state.products == {product_code(MSI): apps_entry(VERSION, machine.folder)}
    if unhandled:
        # test_package tests the tables that make Windows Installer do it.
        pytest.skip("Wine's msiexec does not migrate features on an upgrade "
                    "(MigrateFeatureStates is no action that it performs): it installs "
                    "every feature again")
    assert parts(machine, state) == FEATURE_STEPS[MIGRATED][3]


def version_numbers(version: str) -> tuple:
    return tuple(int(number) for number in version.split("."))


def registry_rule(state: State, version: str) -> bool:
    """The guide's detection rule for the app of a version: the registry's
    Version, compared as a version, at least the app's."""
    found = state.kept.get("Version")
    return found is not None and version_numbers(found) >= version_numbers(version)


def test_the_guides_detection_rule_finds_each_app_through_an_upgrade(machine, older_msi,
                                                                      features):
    older, upgraded, removed = (features[step][1] for step in
                                ("a default install", "its upgrade", "its removal"))
    # The older version's app, and this one's, which supersedes it: each
    # found installed once its version or a newer one is, and neither after
    # the removal.
    assert [(registry_rule(state, OLDER_VERSION), registry_rule(state, VERSION))
            for state in (features["before"][1], older, upgraded, removed)] == \
        [(False, False), (True, False), (True, True), (False, False)]
    # A rule of the older version's ProductCode stops finding it at the
    # upgrade, as the guide says: Intune would install it again.
    assert [product_code(older_msi) in state.products for state in (older, upgraded)] == \
        [True, False]


# On a new machine, in turn, what an administrator runs to have the programs
# without the PATH entry through an upgrade, and what the machine then holds
# (as FEATURE_STEPS): the command line that names only the feature to leave
# out would put none of the others into the new version, the programs
# neither, and remove the older one; it is refused before anything changes.
# Then the form that the guide gives.
REFUSED = INSTALL_FAILURE
LEFT_OUT_STEPS = {
    "ADDLOCAL=Programs": ("older", "/i", ("ADDLOCAL=Programs",), 0, (OLDER_VERSION, False, False)),
    "ADDLOCAL=PathEntry": ("older", "/i", ("ADDLOCAL=PathEntry",), 0, (OLDER_VERSION, True, False)),
    "the upgrade with REMOVE=PathEntry": ("this", "/i", ("REMOVE=PathEntry",), REFUSED,
                                          (OLDER_VERSION, True, False)),
    # The newer version's package given REMOVE=ALL: no removal of the
    # product installed, which is the older one, but an upgrade that would
    # install nothing.
    "REMOVE=ALL given to the newer version": ("this", "/i", ("REMOVE=ALL",), REFUSED,
                                              (OLDER_VERSION, True, False)),
    "the upgrade with ADDLOCAL=ALL REMOVE=PathEntry": (
        "this", "/i", ("ADDLOCAL=ALL", "REMOVE=PathEntry"), 0, (VERSION, False, True)),
    "REMOVE=Programs with this version installed": ("this", "/i", ("REMOVE=Programs",),
                                                    REFUSED, (VERSION, False, True)),
    "its removal": ("this", "/x", (), 0, (None, False, False)),
}
# On a new machine, first installs that name features but not the programs:
# refused, or the programs installed all the same (Windows Installer
# installs a feature's parent with it; Wine's msiexec does not), never
# status 0 with nothing installed.
FIRST_INSTALLS = [("REMOVE=PathEntry",), ("REMOVE=Programs",), ("ADDLOCAL=Shortcut",),
                  ("ADDLOCAL=PathEntry", "REMOVE=Programs"), ("REMOVE=ALL",)]


@pytest.fixture(scope="module")
def left_out(machine, older_msi, features):
    """The steps of LEFT_OUT_STEPS and then each of FIRST_INSTALLS, with
    msiexec's status and what the machine then held (and, for a first
    install, its PATH before)."""
    msis = {"older": older_msi, "this": MSI}
    steps = {"before": (0, State(machine))}
    try:
        for step, (msi, action, options, _, _) in LEFT_OUT_STEPS.items():
            steps[step] = (machine.msiexec(action, msis[msi], *options), State(machine))
        for options in FIRST_INSTALLS:
            path = machine.system_path()
            status = machine.msiexec("/i", MSI, *options)
            steps[options] = (status, State(machine), path)
            machine.msiexec("/x", MSI)
    finally:
        machine.msiexec("/x", MSI)
        machine.msiexec("/x", older_msi)
    return steps


def test_a_command_line_that_leaves_the_programs_out_is_refused(machine, older_msi, left_out):
    for step, (msi, _, _, expected_status, expected) in LEFT_OUT_STEPS.items():
        status, state = left_out[step]
        assert (status, holds(machine, older_msi, state)) == (expected_status, expected), step
    for options in FIRST_INSTALLS:
        status, state, path = left_out[options]
        installed = (state.files, state.kept.get("Version"))
        assert (status, installed) in [(REFUSED, ({}, None)), (0, (INSTALLED, VERSION))], options
        if status == REFUSED:
            assert (state.products, state.shortcuts, state.path_text) == ({}, [], path), options


# Windows Installer's validation rules (ICE), which no tool here runs: each
# is read from the package's own tables, as msiinfo exports them, a case per
# rule, with what breaks it.
def tables(msi: Path) -> dict[str, list[dict[str, str]]]:
    """Every table of the package, the _Validation table too, each row by its
    columns' names; and the column types, as the table "<name>:types"."""
    listed = subprocess.run(["msiinfo", "tables", msi], capture_output=True, text=True,
                            check=True).stdout.split()
    found = {}
    for name in listed:
        if name.startswith("_") and name != "_Validation":
            continue  # the summary information and the code page: no table
        # In a folder of its own: msiinfo writes a table's streams (the
        # icon's) beside it.
        with tempfile.TemporaryDirectory() as folder:
            lines = subprocess.run(["msiinfo", "export", msi, name], capture_output=True,
                                   text=True, check=True, cwd=folder).stdout.splitlines()
        names, types = lines[0].split("\t"), lines[1].split("\t")
        found[name] = [dict(zip(names, line.split("\t"))) for line in lines[3:]]
        found[f"{name}:types"] = [dict(zip(names, types))]
        found[f"{name}:keys"] = [{key: "" for key in lines[2].split("\t")[1:]}]
    return found


# A short (8.3) file name: what Windows Installer takes for a name without
# "|", or before it.
SHORT_NAME = re.compile(r'[^\\?|><:/*"+,;=\[\] .]{1,8}(\.[^\\?|><:/*"+,;=\[\] .]{1,3})?')


def ice03_short_names(found: dict) -> list[str]:
    """A file's or a shortcut's name is a short name, or "SHORT|long" with a
    short one."""
    return [f"{table}.{column}: {row[column]}"
            for table, column in (("File", "FileName"), ("Shortcut", "Name"))
            for row in found.get(table, [])
            if not SHORT_NAME.fullmatch(row[column].split("|")[0])]


def ice18_folder_key_paths(found: dict) -> list[str]:
    """A component with its folder as key path (a null KeyPath) has that
    folder in the CreateFolder table."""
    created = {(row["Directory_"], row["Component_"]) for row in found["CreateFolder"]}
    return [row["Component"] for row in found["Component"]
            if not row["KeyPath"] and (row["Directory_"], row["Component"]) not in created]


# The Component table's attribute of a registry key path.
REGISTRY_KEY_PATH = 4
# Registry roots: HKCU, HKMU (HKLM per machine, HKCU per user), HKLM, HKCR.
HKCU, HKMU, HKLM, HKCR = "1", "-1", "2", "0"


def ice43_shortcut_key_paths(found: dict) -> list[str]:
    """A shortcut that is not advertised (its target no feature) is in a
    component whose key path is a value of its own under HKCU (or HKMU)."""
    features = {row["Feature"] for row in found["Feature"]}
    components = {row["Component"]: row for row in found["Component"]}
    registry = {row["Registry"]: row for row in found["Registry"]}
    wrong = []
    for shortcut in found["Shortcut"]:
        if shortcut["Target"] in features:
            continue
        component = components[shortcut["Component_"]]
        key = registry.get(component["KeyPath"])
        if not (int(component["Attributes"]) & REGISTRY_KEY_PATH and key and
                key["Root"] in (HKCU, HKMU) and key["Component_"] == component["Component"]):
            wrong.append(shortcut["Shortcut"])
    return wrong


# Folders that are the user's or all users' as ALLUSERS says, and the
# user's alone.
EITHER_FOLDERS = {"ProgramMenuFolder", "StartMenuFolder", "DesktopFolder", "StartupFolder",
                  "AdminToolsFolder", "TemplateFolder"}
USER_FOLDERS = {"AppDataFolder", "LocalAppDataFolder", "PersonalFolder", "FavoritesFolder",
                "NetHoodFolder", "PrintHoodFolder", "RecentFolder", "SendToFolder",
                "MyPicturesFolder"}


def ice57_per_user_and_per_machine(found: dict) -> list[str]:
    """No component mixes what is per machine, per user, or either as
    ALLUSERS says: its files, registry values, shortcuts and folder key path."""
    parents = {row["Directory"]: row["Directory_Parent"] for row in found["Directory"]}

    def folder_kind(directory: str) -> str:
        while directory:
            if directory in EITHER_FOLDERS:
                return "either"
            if directory in USER_FOLDERS:
                return "user"
            directory = parents.get(directory) if parents.get(directory) != directory else ""
        return "machine"
    root_kinds = {HKCU: "user", HKLM: "machine", HKMU: "either", HKCR: "either", "3": "machine"}
    kinds = {row["Component"]: set() for row in found["Component"]}
    directories = {row["Component"]: row["Directory_"] for row in found["Component"]}
    for row in found["File"]:
        kinds[row["Component_"]].add(folder_kind(directories[row["Component_"]]))
    for row in found["Registry"]:
        kinds[row["Component_"]].add(root_kinds[row["Root"]])
    for row in found["Shortcut"]:
        kinds[row["Component_"]].add(folder_kind(row["Directory_"]))
    for row in found["Component"]:
        if not row["KeyPath"]:
            kinds[row["Component"]].add(folder_kind(row["Directory_"]))
    return sorted(f"{component}: {sorted(kind)}" for component, kind in kinds.items()
                  if len(kind) > 1)


# A formatted string's reference to a file ([#File], [!File]) or a
# component ([$Component]).
REFERENCE = re.compile(r"\[([#!$])([^\]]+)\]")


def ice69_references_across_features(found: dict) -> list[str]:
    """A formatted string in a row of a component names no other component's
    file or component (in another feature, the reference may not resolve)."""
    owners = {row["File"]: row["Component_"] for row in found["File"]}
    wrong = []
    for table in ("Shortcut", "Registry", "Environment"):
        for row in found.get(table, []):
            for column, value in row.items():
                for kind, key in REFERENCE.findall(value):
                    component = key if kind == "$" else owners.get(key)
                    if component != row["Component_"]:
                        wrong.append(f"{table}.{column}: {value} ({component})")
    return wrong


# Properties that Windows Installer reserves (its Property Reference), which
# no directory may be named: those that a package like this one meets.
RESERVED_PROPERTIES = {
    "ALLUSERS", "ARPAUTHORIZEDCDFPREFIX", "ARPCOMMENTS", "ARPCONTACT", "ARPHELPLINK",
    "ARPHELPTELEPHONE", "ARPINSTALLLOCATION", "ARPNOMODIFY", "ARPNOREMOVE", "ARPNOREPAIR",
    "ARPPRODUCTICON", "ARPREADME", "ARPSIZE", "ARPSYSTEMCOMPONENT", "ARPURLINFOABOUT",
    "ARPURLUPDATEINFO", "ADDLOCAL", "ADDSOURCE", "ADDDEFAULT", "ADVERTISE", "COMPADDLOCAL",
    "INSTALLLEVEL", "LIMITUI", "MSIFASTINSTALL", "MSIINSTALLPERUSER", "REBOOT", "REINSTALL",
    "REINSTALLMODE", "REMOVE", "Installed", "Manufacturer", "ProductCode", "ProductLanguage",
    "ProductName", "ProductVersion", "UpgradeCode", "UPGRADINGPRODUCTCODE"}


def ice99_directories_named_as_properties(found: dict) -> list[str]:
    """No directory has a reserved property's name, nor the name of one
    that the package sets."""
    names = RESERVED_PROPERTIES | {row["Property"] for row in found["Property"]}
    return sorted(row["Directory"] for row in found["Directory"] if row["Directory"] in names)


# The standard actions that install and remove each table's rows, which the
# install sequence has whether or not the table has rows.
STANDARD_ACTIONS = {"CreateFolder": ("RemoveFolders", "CreateFolders"),
                    "File": ("RemoveFiles", "InstallFiles"),
                    "Registry": ("RemoveRegistryValues", "WriteRegistryValues"),
                    "Shortcut": ("RemoveShortcuts", "CreateShortcuts"),
                    "Environment": ("RemoveEnvironmentStrings", "WriteEnvironmentStrings")}


def standard_actions_sequenced(found: dict) -> list[str]:
    """Each table's standard actions are in the install sequence; files
    are removed before their folders, and installed after them."""
    sequence = {row["Action"]: int(row["Sequence"]) for row in found["InstallExecuteSequence"]}
    missing = [action for actions in STANDARD_ACTIONS.values() for action in actions
               if action not in sequence]
    order = ("RemoveFiles", "RemoveFolders", "CreateFolders", "InstallFiles")
    if not missing and [sequence[action] for action in order] != \
            sorted(sequence[action] for action in order):
        missing.append(f"out of order: {order}")
    return missing


def validation_table(found: dict) -> list[str]:
    """The _Validation table has a row for every column of every table, the
    same nullable as the column's type (an upper-case letter), and none for
    a column that is not there: validation tools check every other rule
    against it, and report every table without it."""
    if "_Validation" not in found:
        return ["no _Validation table"]
    described = {(row["Table"], row["Column"]): row["Nullable"] for row in found["_Validation"]}
    columns = {(name.removesuffix(":types"), column): "Y" if kind[0].isupper() else "N"
               for name, rows in found.items() if name.endswith(":types")
               for column, kind in rows[0].items()}
    return sorted([f"{table}.{column}: {'none' if (table, column) not in described else 'nullable'}"
                   for (table, column), nullable in columns.items()
                   if described.get((table, column)) != nullable] +
                  [f"{table}.{column}: no such column" for table, column in described
                   if (table, column) not in columns])


def described(found: dict) -> dict[tuple[str, str], dict[str, str]]:
    """The _Validation table's row of each column, by its table and name."""
    return {(row["Table"], row["Column"]): row for row in found["_Validation"]}


def column_values(found: dict, table: str, column: str) -> list[str]:
    """The values that a column holds in the package, the null ones left out."""
    return [row[column] for row in found.get(table, []) if row.get(column)]


# A column that names a row of another table, as Windows Installer names
# such columns: the other table's name and "_", or "_Parent" in the table
# itself.
REFERENCE_COLUMN = re.compile(r"([A-Za-z]+)_(?:Parent)?")


def validation_keys(found: dict) -> list[str]:
    """A column that names a row of another table, but its table's own key,
    has that table among its key tables; every value in a column with key
    tables is a key in one of them, at the key column given (a version, in
    the Version category, names no file)."""
    wrong = []
    for (table, column), row in described(found).items():
        key_tables = row["KeyTable"].split(";") if row["KeyTable"] else []
        named = REFERENCE_COLUMN.fullmatch(column)
        own_key = column in found.get(f"{table}:keys", [{}])[0]
        if named and not own_key and named.group(1) not in key_tables:
            wrong.append(f"{table}.{column}: key tables {key_tables}, not {named.group(1)}")
        if not key_tables:
            continue
        keys = set()
        for key_table in key_tables:
            names = list(found.get(f"{key_table}:types", [{}])[0])
            if names and not 1 <= int(row["KeyColumn"] or 0) <= len(names):
                wrong.append(f"{table}.{column}: key column {row['KeyColumn']} of {key_table}")
            elif names:
                keys |= {key_row[names[int(row["KeyColumn"]) - 1]]
                         for key_row in found[key_table]}
        wrong += [f"{table}.{column}: {value} is no key of {key_tables}"
                  for value in column_values(found, table, column) if value not in keys and
                  not (row["Category"] == "Version" and VERSION_TEXT.fullmatch(value))]
    return sorted(wrong)


def validation_ranges_and_sets(found: dict) -> list[str]:
    """A range is an integer column's, within what its type holds (2 or 4
    bytes), and holds each of its values; a set holds each of its values."""
    wrong = []
    for (table, column), row in described(found).items():
        kind = found.get(f"{table}:types", [{}])[0].get(column)
        if kind is None:
            continue
        limit = 2 ** (8 * int(kind[1:]) - 1) - 1 if kind[0] in "iI" else None
        for bound in ("MinValue", "MaxValue"):
            if row[bound] and (limit is None or not -limit <= int(row[bound]) <= limit):
                wrong.append(f"{table}.{column}: {bound} {row[bound]} for a column {kind}")
        low = int(row["MinValue"]) if row["MinValue"] else None
        high = int(row["MaxValue"]) if row["MaxValue"] else None
        allowed = row["Set"].split(";") if row["Set"] else None
        for value in column_values(found, table, column):
            if limit is not None and ((low is not None and int(value) < low) or
                                      (high is not None and int(value) > high)):
                wrong.append(f"{table}.{column}: {value} out of [{low}, {high}]")
            if allowed is not None and value not in allowed:
                wrong.append(f"{table}.{column}: {value} not in {allowed}")
    return sorted(wrong)


VERSION_TEXT = re.compile(r"\d{1,5}(\.\d{1,5}){0,3}")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*")
# What a value of each category is, where it is more than any text.
CATEGORY_VALUES = {
    "Identifier": IDENTIFIER.fullmatch,
    "Property": IDENTIFIER.fullmatch,
    "Guid": re.compile(r"\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}").fullmatch,
    "UpperCase": lambda value: value == value.upper(),
    "Version": VERSION_TEXT.fullmatch,
    "Language": re.compile(r"\d+(,\d+)*").fullmatch,
    "Filename": lambda value: SHORT_NAME.fullmatch(value.split("|")[0]),
    "Condition": lambda value: tokens(value) is not None,
}


# Columns whose names say their category, as Windows Installer names its
# columns; and a table's key named as the table, the name of its row, is an
# Identifier.
NAMED_CATEGORIES = {"Condition": "Condition", "ComponentId": "Guid", "UpgradeCode": "Guid",
                    "Action": "Identifier", "Property": "Identifier"}


def validation_categories(found: dict) -> list[str]:
    """Each string column has a category, one that _Validation allows, or a
    set, and the one that its name says where it says one; a stream column
    has Binary, an integer column none; each value in the package is of its
    column's category (_Validation's key tables, a list of them)."""
    allowed = described(found)[("_Validation", "Category")]["Set"].split(";")
    wrong = []
    for (table, column), row in described(found).items():
        kind = found.get(f"{table}:types", [{}])[0].get(column)
        if kind is None:
            continue
        category = row["Category"]
        expected = {"i": "", "v": "Binary"}.get(kind[0].lower())
        if (category != expected) if expected is not None else \
                category not in allowed and not (category == "" and row["Set"]):
            wrong.append(f"{table}.{column}: category {category!r} for a column {kind}")
            continue
        named = "Identifier" if column == table else NAMED_CATEGORIES.get(column)
        if kind[0] in "sSlL" and named and category != named:
            wrong.append(f"{table}.{column}: category {category!r}, not {named}")
        check = CATEGORY_VALUES.get(category)
        listed = (table, column) == ("_Validation", "KeyTable")
        for value in column_values(found, table, column) if check else []:
            try:
                fits = all(check(part) for part in (value.split(";") if listed else [value]))
            except ValueError:
                fits = False
            if not fits:
                wrong.append(f"{table}.{column}: {value!r} is no {category}")
    return sorted(wrong)


# Where the older version's removal may run so that a failure of the
# upgrade rolls it back: inside the installation's transaction, right after
# InstallInitialize (before any action writes to the script), or right
# after InstallExecute or InstallExecuteAgain, before InstallFinalize.
# Before InstallInitialize it is a transaction of its own, done before the
# upgrade can fail; after InstallFinalize, the upgrade is done before it.
REMOVAL_PLACES = (("InstallInitialize", None), ("InstallExecute", "InstallFinalize"),
                  ("InstallExecuteAgain", "InstallFinalize"))


def ice63_removal_in_the_transaction(found: dict) -> list[str]:
    """RemoveExistingProducts runs right after one of REMOVAL_PLACES' first
    actions, and before its second, where it names one."""
    order = [row["Action"] for row in sorted(found["InstallExecuteSequence"],
                                             key=lambda row: int(row["Sequence"]))]
    if "RemoveExistingProducts" not in order:
        return ["no RemoveExistingProducts: an upgrade would leave the older version"]
    at = order.index("RemoveExistingProducts")
    before, after = order[at - 1] if at else None, order[at + 1:at + 2]
    if any(before == first and (last is None or after == [last])
           for first, last in REMOVAL_PLACES):
        return []
    return [f"RemoveExistingProducts after {before}, before {after}"]


VALIDATION_RULES = {
    "ICE03": ice03_short_names,
    "ICE18": ice18_folder_key_paths,
    "ICE43": ice43_shortcut_key_paths,
    "ICE57": ice57_per_user_and_per_machine,
    "ICE63": ice63_removal_in_the_transaction,
    "ICE69": ice69_references_across_features,
    "ICE99": ice99_directories_named_as_properties,
    "standard actions": standard_actions_sequenced,
    "_Validation": validation_table,
    "_Validation keys": validation_keys,
    "_Validation ranges and sets": validation_ranges_and_sets,
    "_Validation categories": validation_categories,
}


@pytest.fixture(scope="module")
def package_tables() -> dict:
    return tables(MSI)


@pytest.mark.parametrize("rule", VALIDATION_RULES)
def test_the_package_meets_windows_installers_validation_rule(package_tables, rule):
    assert VALIDATION_RULES[rule](package_tables) == []


def test_the_guide_names_each_rule_read_from_the_tables():
    assert [rule for rule in VALIDATION_RULES if rule not in GUIDE] == []


# File rights (winnt.h): what a user may do in the folder, and what not.
FILE_READ_DATA, FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_READ_EA = 0x1, 0x2, 0x4, 0x8
FILE_WRITE_EA, FILE_EXECUTE, FILE_DELETE_CHILD, FILE_READ_ATTRIBUTES = 0x10, 0x20, 0x40, 0x80
FILE_WRITE_ATTRIBUTES, DELETE, READ_CONTROL, WRITE_DAC = 0x100, 0x10000, 0x20000, 0x40000
WRITE_OWNER, SYNCHRONIZE = 0x80000, 0x100000
READ_AND_EXECUTE = (FILE_READ_DATA | FILE_READ_EA | FILE_EXECUTE | FILE_READ_ATTRIBUTES |
                    READ_CONTROL | SYNCHRONIZE)
ANY_CHANGE = (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
              FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER)


def folder_permissions(sddl: str) -> tuple[bool, dict[str, tuple[str, str, str]]]:
    """Whether a folder's SDDL protects it from what it would inherit (P),
    and each of its ACEs by account: its type, inheritance and rights."""
    found = re.fullmatch(r"D:(\w*)((?:\([^)]*\))+)", sddl)
    return "P" in found.group(1), {
        ace[5]: (ace[0], ace[1], ace[2])
        for ace in (entry.split(";") for entry in re.findall(r"\(([^)]*)\)", found.group(2)))}


def test_the_install_folder_is_writable_by_administrators_alone(package_tables):
    # Wine has no ACLs: the tables say it. The folder's row of the
    # CreateFolder table, by a component of the programs, so that Windows
    # Installer gives it these permissions whenever the programs are
    # installed, wherever INSTALLDIR puts them.
    [lock] = package_tables["MsiLockPermissionsEx"]
    assert (lock["LockObject"], lock["Table"], lock["Condition"]) == \
        ("INSTALLDIR", "CreateFolder", "")
    programs = {row["Component_"] for row in package_tables["FeatureComponents"]
                if row["Feature_"] == "Programs"}
    assert {row["Component_"] for row in package_tables["CreateFolder"]
            if row["Directory_"] == "INSTALLDIR"} & programs
    # Protected (P): nothing inherited from the folder above, which under
    # C:\ lets every authenticated user change it. Administrators and
    # SYSTEM have full control, users read and execute; each of them in
    # every file and folder below (OICI).
    protected, aces = folder_permissions(lock["SDDLText"])
    assert protected
    assert aces == {"BA": ("A", "OICI", "FA"), "SY": ("A", "OICI", "FA"),
                    "BU": ("A", "OICI", f"{READ_AND_EXECUTE:#x}")}
    assert int(aces["BU"][2], 16) & ANY_CHANGE == 0
    # MsiLockPermissionsEx is Windows Installer 5.0's (Windows 7).
    assert int(summary(MSI)["Version"].split()[0]) >= 500


# Features' states (INSTALLSTATE_...): unknown, or no action; absent; local.
NO_ACTION, ABSENT, LOCAL = -1, 2, 3
# Each command line as Windows Installer takes it, before the refusals in the
# install sequence: the properties that it sets, and the programs' feature's
# action (&Programs) and installed state (!Programs) that it gives. This
# version is not installed on a first install or an upgrade (Installed
# empty, the programs absent), and is on a change, a repair or a removal.
# Windows Installer installs a feature's parent with it, migrates an
# upgrade's features where no feature is named, and leaves out of a new
# install the features that a command line naming some does not name.
# Then whether the install goes on, or which refusal stops it: "left out",
# that this version is not installed and nothing changed; "taken away",
# that lock stays installed as it was.
UPGRADING = {"WIX_UPGRADE_DETECTED": "{0F2E4D60-0000-5000-8000-000000000000}"}
INSTALLED_HERE = {"Installed": "00:00:00", "ProductState": "5"}
COMMAND_LINES = {
    "msiexec /i, a first install": ({}, LOCAL, ABSENT, None),
    "ADDLOCAL=Programs, a first install": ({"ADDLOCAL": "Programs"}, LOCAL, ABSENT, None),
    "ADDLOCAL=Shortcut, a first install": ({"ADDLOCAL": "Shortcut"}, LOCAL, ABSENT, None),
    "REMOVE=PathEntry, a first install": ({"REMOVE": "PathEntry"}, NO_ACTION, ABSENT,
                                          "left out"),
    "REMOVE=Programs, a first install": ({"REMOVE": "Programs"}, NO_ACTION, ABSENT,
                                         "left out"),
    "REMOVE=ALL, a first install": ({"REMOVE": "ALL"}, NO_ACTION, ABSENT, "left out"),
    "msiexec /i, an upgrade": (UPGRADING, LOCAL, ABSENT, None),
    "REMOVE=PathEntry, an upgrade": ({**UPGRADING, "REMOVE": "PathEntry"}, NO_ACTION, ABSENT,
                                     "left out"),
    "ADDLOCAL=ALL REMOVE=PathEntry, an upgrade": (
        {**UPGRADING, "ADDLOCAL": "ALL", "REMOVE": "PathEntry"}, LOCAL, ABSENT, None),
    "REMOVE=ALL, the newer version over the older": ({**UPGRADING, "REMOVE": "ALL"},
                                                     NO_ACTION, ABSENT, "left out"),
    "remove=all, the newer version over the older": ({**UPGRADING, "REMOVE": "all"},
                                                     NO_ACTION, ABSENT, "left out"),
    "REMOVE=PathEntry, lock installed": ({**INSTALLED_HERE, "REMOVE": "PathEntry"},
                                         NO_ACTION, LOCAL, None),
    "ADDLOCAL=PathEntry, lock installed": ({**INSTALLED_HERE, "ADDLOCAL": "PathEntry"},
                                           NO_ACTION, LOCAL, None),
    # As Wine's msiexec gives it: a feature that stays as it is, as installed.
    "REMOVE=PathEntry, lock installed, as Wine gives it": (
        {**INSTALLED_HERE, "REMOVE": "PathEntry"}, LOCAL, LOCAL, None),
    "REMOVE=Programs, lock installed": ({**INSTALLED_HERE, "REMOVE": "Programs"}, ABSENT,
                                        LOCAL, "taken away"),
    "REMOVE=Programs,Shortcut, lock installed": (
        {**INSTALLED_HERE, "REMOVE": "Programs,Shortcut"}, ABSENT, LOCAL, "taken away"),
    "REINSTALL=ALL, a repair": ({**INSTALLED_HERE, "REINSTALL": "ALL"}, LOCAL, LOCAL, None),
    "msiexec /x": ({**INSTALLED_HERE, "REMOVE": "ALL"}, ABSENT, LOCAL, None),
    "the removal by a newer version's upgrade": (
        {**INSTALLED_HERE, "REMOVE": "ALL",
         "UPGRADINGPRODUCTCODE": "{0F2E4D60-0000-5000-8000-000000000001}"}, ABSENT, LOCAL, None),
}
# The first words of each refusal, which say what is true of it.
REFUSALS_SAY = {"left out": "lock [ProductVersion] is not installed, and nothing changed:",
                "taken away": "lock [ProductVersion] stays installed as it was:"}


def refusals(found: dict) -> dict[str, tuple[str, str]]:
    """The install sequence's refusals (type 19 custom actions): the
    condition of each, and its message."""
    messages = {row["Action"]: row["Target"] for row in found["CustomAction"]
                if int(row["Type"]) & 0x3F == 19}
    return {row["Action"]: (row["Condition"], messages[row["Action"]])
            for row in sorted(found["InstallExecuteSequence"], key=lambda row: int(row["Sequence"]))
            if row["Action"] in messages}


@pytest.mark.parametrize("command_line", COMMAND_LINES)
def test_each_command_line_is_refused_where_it_would_leave_the_programs_out(package_tables,
                                                                           command_line):
    # What Wine cannot tell apart (it gives a feature that stays as it is as
    # installed), the conditions in the table say, under each command line's
    # states: the refusals that stop it, each of them before the older
    # version's removal, and in words that are true of it.
    properties, action, installed, expected = COMMAND_LINES[command_line]
    stopping = [message for condition, message in refusals(package_tables).values()
                if evaluate(condition, properties, {"Programs": action},
                            {"Programs": installed})]
    assert [next((said for said, words in REFUSALS_SAY.items() if message.startswith(words)),
                 message) for message in stopping] == ([expected] if expected else [])
    sequence = {row["Action"]: int(row["Sequence"])
                for row in package_tables["InstallExecuteSequence"]}
    assert max(sequence[action] for action in refusals(package_tables)) < \
        sequence["RemoveExistingProducts"]


# Who installs, with which properties, as Windows Installer has them at its
# launch conditions (it turns ALLUSERS=2 into 1 for a per-machine install,
# or into "" for a per-user one, which MSIINSTALLPERUSER=1 asks for), and
# whether the install goes on.
ADMINISTRATOR = {"Privileged": "1", "AdminUser": "1"}
INSTALLERS = {
    "an administrator": (ADMINISTRATOR, True),
    'an administrator, ALLUSERS=""': ({**ADMINISTRATOR, "ALLUSERS": ""}, False),
    "an administrator, ALLUSERS=2": ({**ADMINISTRATOR, "ALLUSERS": "1"}, True),
    "an administrator, ALLUSERS=2 MSIINSTALLPERUSER=1": (
        {**ADMINISTRATOR, "ALLUSERS": "", "MSIINSTALLPERUSER": "1"}, False),
    "a user who is no administrator": ({}, False),
    'a user who is no administrator, ALLUSERS=""': ({"ALLUSERS": ""}, False),
}


@pytest.mark.parametrize("installer", INSTALLERS)
def test_the_package_installs_per_machine_by_an_administrator_alone(package_tables, installer):
    given, goes_on = INSTALLERS[installer]
    properties = {**{row["Property"]: row["Value"] for row in package_tables["Property"]},
                  **given}
    failing = [row["Description"] for row in package_tables["LaunchCondition"]
               if not evaluate(row["Condition"], properties)]
    # One message, which says why.
    assert len(failing) == (0 if goes_on else 1)
    assert all("per machine only, by an administrator" in message for message in failing)


# icacls's accounts, rights and inheritance, as SDDL names them.
ICACLS_ACCOUNTS = {"*S-1-5-32-544": "BA", "*S-1-5-18": "SY", "*S-1-5-32-545": "BU"}
ICACLS_RIGHTS = {"F": "FA", "RX": f"{READ_AND_EXECUTE:#x}"}
ICACLS_GRANT = re.compile(r"(\*S-[\d-]+):((?:\((?:OI|CI)\))*)([A-Z]+)")


def test_the_guides_folder_above_gets_the_install_folders_permissions(package_tables):
    # Wine's icacls changes nothing: the guide's line says what Windows does
    # with it, which must be what the package gives its own folder.
    mkdir, icacls, msiexec = another_folders_commands(MSI)
    assert mkdir == f'mkdir "{ITS_PARENT}"'
    assert f'INSTALLDIR="{ITS_PARENT}\\lock"' in msiexec
    words = icacls.split(" ")
    assert (words[0], " ".join(words[1:3])) == ("icacls", f'"{ITS_PARENT}"')
    # Nothing inherited (/inheritance:r), and the grants in place of any
    # that the folder had (/grant:r).
    assert words[3:5] == ["/inheritance:r", "/grant:r"]
    grants = {}
    for word in words[5:]:
        account, inheritance, rights = ICACLS_GRANT.fullmatch(word).groups()
        grants[ICACLS_ACCOUNTS[account]] = ("A", inheritance.replace("(", "").replace(")", ""),
                                            ICACLS_RIGHTS[rights])
    [lock] = package_tables["MsiLockPermissionsEx"]
    assert (True, grants) == folder_permissions(lock["SDDLText"])
