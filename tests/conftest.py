"""Runs the built programs under Wine the way a user's script does, and
reports what came of it: the exit status, both output streams, and the lock
requests that reached user32. Every case that takes the `lock` fixture runs
on both lock.exe and its windowless twin lockw.exe, each on 32-bit Windows
and on 64-bit Windows.

It also runs a long module as CTest parts, by the fixture that their cases
share (--with-fixture, --without-fixture; see tests/CMakeLists.txt). Used by
the modules that run the programs: test_requests.py, test_refusals.py,
test_loader.py, and by the others for PROGRAMS."""

import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import termios
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from wine import ARCHITECTURES, LOCALES, WINE, shared_prefix, windows_path

# The checks that the test modules share say what failed, as their own do.
pytest.register_assert_rewrite("signing")

# The tools' two packages, builder and trust, whose readers the tests read
# its files with (`from builder.buildinfo import read_record`), rather than
# with copies of their own.
sys.path.append(str(Path(__file__).resolve().parent.parent / "scripts"))

# The built images, by program name: the console lock.exe and the windowless
# lockw.exe, from the same source.
PROGRAMS = {"lock": Path(os.environ["LOCK_EXE"]), "lockw": Path(os.environ["LOCKW_EXE"])}
STANDIN_USER32 = Path(os.environ["STANDIN_USER32"])
STANDIN_USER32_WITHOUT_LOCK = Path(os.environ["STANDIN_USER32_WITHOUT_LOCK"])
# Starts a program with no standard handles, as a shortcut or a scheduled task does.
LAUNCHER = Path(os.environ["LAUNCHER"])

# Long enough for a loaded machine; either program ends in well under a second.
TIMEOUT = 60
STREAMS = ("stdin", "stdout", "stderr")
UNREAD_INPUT = b"input that nobody asked for\n"
CONTROL_SEQUENCE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


@dataclass
class Run:
    status: int
    stdout: bytes
    stderr: bytes
    requests: int  # LockWorkStation calls recorded by the stand-in user32
    terminal: bytes = field(default=b"", compare=False)  # what a terminal showed

    @property
    def terminal_text(self) -> str:
        """What the terminal showed, less the control sequences that Wine's
        console sends around a program's output."""
        return CONTROL_SEQUENCE.sub("", self.terminal.decode("utf-8")).replace("\r\r\n", "\r\n")


SILENT_SUCCESS = Run(status=0, stdout=b"", stderr=b"", requests=1)


class Launch:
    """One process of the program, started and not yet waited for.

    Output goes to files, never to pipes: a Wine service process that starts
    with this one could inherit a pipe and keep it open.

    stdin is "empty" (/dev/null), "closed", or "unread" (a pipe holding input
    that stays open for the whole run). Streams named in `terminal` are a
    pseudo-terminal instead, which makes Wine give the process a console.
    With `handles` false, the launcher starts the program with none at all,
    and the streams above are the launcher's.
    """

    def __init__(self, exe, folder, args, *, windows, accept, error, stdin, terminal,
                 language, handles):
        folder.mkdir(parents=True)
        self.folder = folder
        self.calls = folder / "calls"
        env = {**os.environ, **shared_prefix(windows),
               "LOCK_STANDIN_CALLS": windows_path(self.calls),
               "LOCK_STANDIN_RESULT": "1" if accept else "0"}
        if error is not None:
            env["LOCK_STANDIN_ERROR"] = str(error)
        # The system's messages come in the language of the locale: English
        # unless the test asks for another.
        env["LC_ALL"] = "C.UTF-8"
        if language:
            env.update(LOCPATH=str(LOCALES), LC_ALL=f"{language}.UTF-8")

        self.terminal = None
        self.unread = None
        streams = {}
        if terminal:
            self.terminal, slave = pty.openpty()
            # Wide enough that Wine's console never wraps a line.
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
            streams.update({name: slave for name in terminal})
        if "stdin" not in streams:
            if stdin == "unread":
                self.unread, writer = os.pipe()
                os.write(writer, UNREAD_INPUT)
                self.unread_writer = writer
                streams["stdin"] = self.unread
            else:
                streams["stdin"] = subprocess.DEVNULL
        self.files = {}
        for name in ("stdout", "stderr"):
            if name not in streams:
                self.files[name] = open(folder / name, "wb")
                streams[name] = self.files[name]

        close_stdin = stdin == "closed" and "stdin" not in terminal
        self.name = exe.name
        command = [str(exe), *args] if handles else \
            [str(LAUNCHER), windows_path(exe), *args]
        self.process = subprocess.Popen(
            [WINE, *command], env=env, **streams,
            preexec_fn=(lambda: os.close(0)) if close_stdin else None,
            start_new_session=True)
        if terminal:
            os.close(slave)
        self.started = time.monotonic()

    def finish(self) -> Run:
        shown = self._read_terminal() if self.terminal is not None else b""
        try:
            status = self.process.wait(timeout=max(1, TIMEOUT - (time.monotonic() - self.started)))
        except subprocess.TimeoutExpired:
            self.process.kill()
            pytest.fail(f"{self.name} did not end within {TIMEOUT} s")
        for file in self.files.values():
            file.close()
        if self.unread is not None:
            os.close(self.unread_writer)
            left = os.read(self.unread, 4096)
            os.close(self.unread)
            assert left == UNREAD_INPUT, f"{self.name} read its standard input"

        def contents(path):
            return path.read_bytes() if path.exists() else b""

        return Run(status=status,
                   stdout=contents(self.folder / "stdout"),
                   stderr=contents(self.folder / "stderr"),
                   requests=contents(self.calls).count(b"LockWorkStation\n"),
                   terminal=shown)

    def _read_terminal(self) -> bytes:
        shown = b""
        deadline = self.started + TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.terminal], [], [], 1)
            if not ready:
                if self.process.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(self.terminal, 4096)
            except OSError:  # the last process on the terminal has closed it
                break
            if not chunk:
                break
            shown += chunk
        os.close(self.terminal)
        return shown


class Installation:
    """One program in a folder of its own, with the given user32.dll beside
    it (or none, leaving Wine's own), on one kind of Windows."""

    def __init__(self, folder: Path, program: str, user32: Path | None, windows: str):
        folder.mkdir()
        self.program = program
        self.windows = windows
        self.exe = folder / f"{program}.exe"
        shutil.copy2(PROGRAMS[program], self.exe)
        if user32 is not None:
            shutil.copy2(user32, folder / "user32.dll")
        self.runs = folder / "runs"
        self.count = 0

    def start(self, *args, accept=True, error=None, stdin="empty", terminal=(),
              language=None, handles=True) -> Launch:
        """Starts the program; the stand-in accepts or refuses the request
        and leaves `error` as the last-error code."""
        self.count += 1
        return Launch(self.exe, self.runs / str(self.count), args, windows=self.windows,
                      accept=accept,
                      error=error, stdin=stdin, terminal=terminal, language=language,
                      handles=handles)

    def run(self, *args, **options) -> Run:
        return self.start(*args, **options).finish()


@pytest.fixture(scope="module", params=PROGRAMS)
def program(request) -> str:
    """Each program's name in turn: lock, then lockw."""
    return request.param


@pytest.fixture(scope="module", params=ARCHITECTURES, ids=ARCHITECTURES.values())
def windows(request) -> str:
    """Each kind of Windows in turn: win32, then win64."""
    return request.param


@pytest.fixture
def lock(tmp_path, program, windows) -> Installation:
    """The program with the stand-in user32."""
    return Installation(tmp_path / "standin", program, STANDIN_USER32, windows)


@pytest.fixture
def console_lock(tmp_path, windows) -> Installation:
    """lock.exe alone, with the stand-in user32, for the cases on a console.

    Under Wine, a windows-subsystem program started from a terminal is given
    the terminal's console; Windows never gives lockw.exe one, so there these
    cases cannot arise for it.
    """
    return Installation(tmp_path / "standin", "lock", STANDIN_USER32, windows)


@pytest.fixture
def lock_without_export(tmp_path, program, windows) -> Installation:
    """The program with a user32 that has no LockWorkStation."""
    return Installation(tmp_path / "without-export", program, STANDIN_USER32_WITHOUT_LOCK,
                        windows)


@pytest.fixture
def lock_on_wine(tmp_path, program, windows) -> Installation:
    """The program with Wine's own user32."""
    return Installation(tmp_path / "wine", program, None, windows)


# A long module runs as more than one CTest test, each its own process, so
# that ctest runs them side by side: split by the module fixture that its
# cases share, so that each part makes that fixture once, and each case is
# in exactly one part.
def pytest_addoption(parser):
    parser.addoption("--with-fixture", action="append", default=[], metavar="NAME",
                     help="run only the cases that take the fixture, directly or not")
    parser.addoption("--without-fixture", action="append", default=[], metavar="NAME",
                     help="run only the cases that do not take the fixture")


def pytest_collection_modifyitems(config, items):
    wanted = config.getoption("--with-fixture")
    unwanted = config.getoption("--without-fixture")
    if not wanted and not unwanted:
        return

    def kept(item):
        names = getattr(item, "fixturenames", ())
        return all(name in names for name in wanted) and not any(name in names
                                                                 for name in unwanted)
    left = [item for item in items if not kept(item)]
    if left:
        config.hook.pytest_deselected(items=left)
        items[:] = [item for item in items if kept(item)]
