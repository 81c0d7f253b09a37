"""Facts of the built image, read with pefile: what it runs on, how it is
entered, and what it needs from the system."""

import os
from pathlib import Path

import pefile
import pytest

LOCK_EXE = Path(os.environ["LOCK_EXE"])
# What every Windows installation has; nothing else may be needed beside it.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll"}


@pytest.fixture(scope="module")
def image():
    return pefile.PE(str(LOCK_EXE))


def imports(image):
    return {entry.dll.decode().lower(): entry.imports for entry in image.DIRECTORY_ENTRY_IMPORT}


def test_is_a_32_bit_x86_console_program(image):
    assert image.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]
    assert image.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE
    assert image.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]
    assert not image.is_dll()


def test_needs_system_dlls_only(image):
    assert set(imports(image)) <= SYSTEM_DLLS


def test_imports_lock_workstation_by_name_and_nothing_else_from_user32(image):
    user32 = imports(image)["user32.dll"]
    assert [(symbol.name, symbol.import_by_ordinal) for symbol in user32] == \
        [(b"LockWorkStation", False)]


def test_resolves_lock_workstation_at_load_time_only(image):
    # No delay-load entry, and no second copy of the name for a lookup at
    # run time: the only one is the import table's.
    assert not hasattr(image, "DIRECTORY_ENTRY_DELAY_IMPORT")
    copies = LOCK_EXE.read_bytes().count(b"LockWorkStation")
    assert copies == 1


def test_makes_no_version_check(image):
    kernel32 = {symbol.name.decode() for symbol in imports(image)["kernel32.dll"]}
    assert not kernel32 & {"GetVersion", "GetVersionExA", "GetVersionExW",
                           "VerifyVersionInfoA", "VerifyVersionInfoW"}
