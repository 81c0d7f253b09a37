"""The MSI under Wine's own msiexec, as an administrator deploys it: a silent
install, what it leaves on the machine, a silent removal that takes it all
away again, and upgrades in place with downgrades refused; on 32-bit Windows
and on 64-bit Windows, where a 32-bit package goes into Program Files (x86)
and the 32-bit view of the registry.

The installs go into Wine prefixes of this module's own, with Wine's own
user32, so that the other cases see a clean system. What a machine holds is
read from its registry, as exported in Windows' own .reg format, and from its
file system."""

import os
import re
import shlex
import subprocess
import tempfile
import zipfile
from pathlib import Path, PureWindowsPath

import pylnk
import pytest

import rebuilding
from edits import edit
from msi_package import table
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

    def system_path(self) -> list[str]:
        return self.registry(ENVIRONMENT_KEY)[ENVIRONMENT_KEY]["PATH"].split(";")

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
    edit(copy / "CMakeLists.txt", f"VERSION {VERSION}", f"VERSION {OLDER_VERSION}")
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
        self.path = machine.system_path()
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
    assert lifecycle["installed"].path == [*lifecycle["before"].path, machine.folder]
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
    # Wine's msiexec leaves the separator before the entry that it takes
    # away; Windows takes both.
    assert [entry for entry in removed.path if entry] == lifecycle["before"].path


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


# Another folder than the default, as an administrator gives it, with a space.
ANOTHER_FOLDER = "C:\\Admin Tools\\lock\\"
BACKSLASH = "\\"


@pytest.fixture(scope="module")
def another_folder(machine, older_msi, lifecycle, tmp_path_factory):
    """The older version installed into another folder, as the
    administrator's guide writes it, then upgraded, repaired and removed as
    deployment tools do it, none of them given the folder again; with what
    the machine held after each step."""
    steps = {"before": State(machine, ANOTHER_FOLDER)}
    typed = (f'msiexec /i "{windows_path(older_msi)}" /qn '
             f'INSTALLDIR="{ANOTHER_FOLDER.removesuffix(BACKSLASH)}"')
    commands = {
        "installed": (typed,),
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
                machine.typed(action, tmp_path_factory.mktemp("typed"))
            steps[step] = State(machine, ANOTHER_FOLDER)
            steps[step].default_folder_exists = machine.path(machine.folder).exists()
    finally:
        machine.msiexec("/x", MSI)
        machine.msiexec("/x", older_msi)
    return statuses, steps


def test_another_folder_is_kept_by_the_upgrade_and_the_repair_and_removed(machine, older_msi,
                                                                           another_folder):
    statuses, steps = another_folder
    before = steps["before"].path
    assert statuses == {"installed": 0, "upgraded": 0, "repaired": 0, "removed": 0}
    expected = {"installed": (older_installed(older_msi), older_msi, OLDER_VERSION),
                "upgraded": (INSTALLED, MSI, VERSION), "repaired": (INSTALLED, MSI, VERSION)}
    for step, (files, msi, version) in expected.items():
        state = steps[step]
        # Every file of the version in the folder first given, none of the
        # older one left, nothing in the default folder; that folder once
        # on PATH, where the shortcut points, and one entry in Apps.
        assert (state.files, state.default_folder_exists) == (files, False), step
        assert state.kept == {"InstallDir": ANOTHER_FOLDER, "Version": version}, step
        # (Wine leaves a separator where it took an entry away.)
        assert [entry for entry in state.path if entry] == \
            [*(entry for entry in before if entry), ANOTHER_FOLDER], step
        assert [link["target"] for link in state.links] == [ANOTHER_FOLDER + "lockw.exe"], step
        # Apps' InstallLocation too, at the install, the upgrade and the repair.
        assert state.products == {product_code(msi): apps_entry(version, ANOTHER_FOLDER)}, step
    removed = steps["removed"]
    assert (removed.folder_exists, removed.default_folder_exists) == (False, False)
    assert [entry for entry in removed.path if entry] == [entry for entry in before if entry]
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


def test_the_path_entry_and_the_shortcut_are_left_out_added_and_removed(machine, older_msi,
                                                                         features):
    for step, (msi, action, _, expected) in FEATURE_STEPS.items():
        status, state, _ = features[step]
        assert status == 0, step
        if step == MIGRATED:
            continue  # the next test's
        assert parts(machine, state) == expected, step
        version = expected[0]
        files = {None: {}, OLDER_VERSION: older_installed(older_msi), VERSION: INSTALLED}[version]
        assert state.files == files, step
        code = product_code(older_msi if version == OLDER_VERSION else MSI)
        assert state.products == ({code: apps_entry(version, machine.folder)} if version
                                  else {}), step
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
