"""Facts of both built images, read with pefile: what each runs on, how it is
entered, what it needs from the system, how it is hardened, and what it says
of itself; and their icon against its drawing, as librsvg draws it.

Covers: the images that CMakeLists.txt builds from src/ (main.cpp, lock.rc,
lock.manifest, version.h.in) with cmake/i686-w64-mingw32.cmake, and
src/icon/lock.ico against src/icon/lock.svg."""

import io
import os
import struct
import subprocess
from pathlib import Path
from xml.etree import ElementTree

import pefile
import pytest
from PIL import Image

from conftest import PROGRAMS

# What every Windows installation has; nothing else may be needed beside it.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll"}

# What differs between the two programs: the subsystem, and what the version
# resource says.
SUBSYSTEMS = {"lock": "IMAGE_SUBSYSTEM_WINDOWS_CUI", "lockw": "IMAGE_SUBSYSTEM_WINDOWS_GUI"}
DESCRIPTIONS = {"lock": "Locks the workstation",
                "lockw": "Locks the workstation, opening no console window"}


@pytest.fixture(scope="module")
def image(program):
    return pefile.PE(str(PROGRAMS[program]))


def imports(image):
    return {entry.dll.decode().lower(): entry.imports for entry in image.DIRECTORY_ENTRY_IMPORT}


def kernel32_functions(image):
    return {symbol.name.decode() for symbol in imports(image)["kernel32.dll"]}


def test_is_a_32_bit_x86_program_for_its_subsystem(image, program):
    assert image.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]
    assert image.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE
    assert image.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE[SUBSYSTEMS[program]]
    assert not image.is_dll()


def test_needs_system_dlls_only(image):
    assert set(imports(image)) <= SYSTEM_DLLS


def test_imports_lock_workstation_by_name_and_nothing_else_from_user32(image):
    user32 = imports(image)["user32.dll"]
    assert [(symbol.name, symbol.import_by_ordinal) for symbol in user32] == \
        [(b"LockWorkStation", False)]


def test_resolves_lock_workstation_at_load_time_only(image, program):
    # No delay-load entry, no way to load a DLL or look a function up at run
    # time, and no second copy of the name: the only one is the import table's.
    assert not hasattr(image, "DIRECTORY_ENTRY_DELAY_IMPORT")
    assert not {name for name in kernel32_functions(image)
                if name.startswith(("LoadLibrary", "GetProcAddress", "GetModuleHandle"))}
    copies = PROGRAMS[program].read_bytes().count(b"LockWorkStation")
    assert copies == 1


def test_makes_no_version_check(image):
    assert not kernel32_functions(image) & {"GetVersion", "GetVersionExA", "GetVersionExW",
                           "VerifyVersionInfoA", "VerifyVersionInfoW"}


# A console of its own or its parent's, or a file opened by name (CONOUT$
# among them), to write the refusal line: lockw.exe writes it only where its
# standard error was redirected, and neither program opens anything. Wine
# gives lockw.exe its terminal's console, so no run under it could tell.
NEVER_IMPORTED = {"AttachConsole", "AllocConsole", "CreateFileA", "CreateFileW"}


def test_opens_no_console_and_no_file(image):
    assert kernel32_functions(image) & NEVER_IMPORTED == set()


def test_is_hardened(image):
    flags = image.OPTIONAL_HEADER
    assert flags.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE
    assert flags.IMAGE_DLLCHARACTERISTICS_NX_COMPAT
    assert flags.IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE
    assert flags.IMAGE_DLLCHARACTERISTICS_NO_SEH
    # A randomised base needs the relocations to move the image there.
    assert not image.FILE_HEADER.IMAGE_FILE_RELOCS_STRIPPED
    image.parse_data_directories(
        [pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]])
    assert image.DIRECTORY_ENTRY_BASERELOC


def test_has_no_section_both_writable_and_executable(image):
    both = [section.Name.rstrip(b"\0") for section in image.sections
            if section.IMAGE_SCN_MEM_WRITE and section.IMAGE_SCN_MEM_EXECUTE]
    assert both == []


def test_has_no_build_time(image):
    assert image.FILE_HEADER.TimeDateStamp == 0
    assert image.DIRECTORY_ENTRY_RESOURCE.struct.TimeDateStamp == 0
    assert not hasattr(image, "DIRECTORY_ENTRY_DEBUG")


def test_version_resource_carries_the_project_version(image, program):
    version = os.environ["LOCK_VERSION"]
    numbers = [int(part) for part in version.split(".")]
    fixed = image.VS_FIXEDFILEINFO[0]
    packed = ((numbers[0] << 16) | numbers[1], numbers[2] << 16)
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == packed
    assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == packed

    [strings] = [table.entries for info in image.FileInfo[0]
                 if info.name == "StringFileInfo" for table in info.StringTable]
    assert strings == {
        b"CompanyName": b"The lock developers",
        b"FileDescription": DESCRIPTIONS[program].encode(),
        b"FileVersion": version.encode(),
        b"InternalName": program.encode(),
        b"LegalCopyright": b"Copyright (c) 2026 The lock developers",
        b"OriginalFilename": f"{program}.exe".encode(),
        b"ProductName": b"lock",
        b"ProductVersion": version.encode(),
    }


# supportedOS identifiers, as the platform's documentation gives them.
WINDOWS_7_TO_11 = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}


def resource(image, type_id, name_id):
    [data] = [language.data.struct
              for kind in image.DIRECTORY_ENTRY_RESOURCE.entries if kind.id == type_id
              for name in kind.directory.entries if name.id == name_id
              for language in name.directory.entries]
    return image.get_data(data.OffsetToData, data.Size)


def test_manifest_runs_as_invoker_on_windows_7_to_11(image):
    manifest = ElementTree.fromstring(
        resource(image, pefile.RESOURCE_TYPE["RT_MANIFEST"], 1))
    [level] = manifest.iter("{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
    assert level.attrib == {"level": "asInvoker", "uiAccess": "false"}
    supported = manifest.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")
    assert {system.attrib["Id"] for system in supported} == WINDOWS_7_TO_11


def test_fits_in_32_kib(program):
    # The image as linked, its icon of eight sizes half of it: a signature,
    # where one is attached, comes on top.
    unsigned = Path(os.environ["UNSIGNED_DIR"]) / f"{program}.exe"
    assert unsigned.stat().st_size < 32 * 1024


SOURCE_DIR = Path(os.environ["SOURCE_DIR"])
ICON = SOURCE_DIR / "src" / "icon" / "lock.ico"
DRAWING = ICON.with_suffix(".svg")
ICON_SIZES = [16, 20, 24, 32, 40, 48, 64, 256]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def first_icon(image) -> tuple[list[tuple[int, bytes]], bytes]:
    """The images of the first icon group, each with its size, as Explorer
    takes an image's icon: each group entry names an icon resource by its id;
    and the .ico that the group was compiled from: the group's directory with
    each image's place in the file for its id, then the images in turn."""
    kinds = {kind.id: kind.directory.entries for kind in image.DIRECTORY_ENTRY_RESOURCE.entries}
    group = kinds[pefile.RESOURCE_TYPE["RT_GROUP_ICON"]][0]
    data = group.directory.entries[0].data.struct
    header = image.get_data(data.OffsetToData, data.Size)
    reserved, kind, count = struct.unpack_from("<HHH", header)
    assert (reserved, kind) == (0, 1)
    icons = {}
    for entry in kinds[pefile.RESOURCE_TYPE["RT_ICON"]]:
        icon = entry.directory.entries[0].data.struct
        icons[entry.id] = image.get_data(icon.OffsetToData, icon.Size)
    images, directory, offset = [], header[:6], 6 + 16 * count
    for index in range(count):
        *fields, icon_id = struct.unpack_from("<BBBBHHIH", header, 6 + 14 * index)
        directory += struct.pack("<BBBBHHII", *fields, offset)
        offset += len(icons[icon_id])
        images.append((fields[0] or 256, icons[icon_id]))
    return images, directory + b"".join(data for _, data in images)


def test_the_first_icon_is_the_padlock_at_every_size(image):
    images, icon_file = first_icon(image)
    assert icon_file == ICON.read_bytes()
    assert [size for size, _ in images] == ICON_SIZES
    # PNG-compressed, the largest too.
    assert all(data.startswith(PNG_SIGNATURE) for _, data in images)


def icon_image(icon: Path, size: int) -> Image.Image:
    """The icon's image of size by size pixels, RGBA."""
    image = Image.open(icon)
    # Which of its sizes Pillow reads; one that the icon lacks is refused.
    image.size = (size, size)
    return image.convert("RGBA")


def rendered(drawing: Path, size: int) -> bytes:
    """The drawing at size by size pixels, a PNG image, as librsvg draws it."""
    return subprocess.run(["rsvg-convert", "--width", str(size), "--height", str(size),
                           "--format", "png", str(drawing)],
                          check=True, capture_output=True).stdout


def differences(image: Image.Image, reference: Image.Image) -> list[float]:
    """How far each pixel is from the reference's, 0 to 255: the most that any
    of its channels differs, each colour weighted by its alpha, since a
    transparent pixel's colour is no colour at all."""
    def weighted(pixel):
        *colour, alpha = pixel
        return [value * alpha / 255 for value in colour] + [alpha]
    assert image.size == reference.size
    return [max(abs(a - b) for a, b in zip(weighted(pixel), weighted(other)))
            for pixel, other in zip(image.getdata(), reference.getdata())]


# The committed icon was drawn by a renderer that measured each pixel's
# coverage exactly, and librsvg smooths edges by its own rule; measured
# against librsvg 2.54 (Debian 12) and 2.60 (Debian 13), alike, the icon is
# at most 25 off at a pixel (48 px, on the shackle's outer curve) and 1.6
# off on average (20 px). A shape moved by a quarter of a unit (a quarter of
# a pixel at 16 px) puts an edge pixel 56 off or more; a fill 16 off in one
# channel moves no pixel more than that 25, but the average to 2.9 or more.
MOST_OFF_AT_A_PIXEL = 40
MOST_OFF_ON_AVERAGE = 2.5


@pytest.mark.parametrize("size", ICON_SIZES)
def test_the_committed_icon_is_what_its_drawing_renders(size):
    off = differences(icon_image(ICON, size),
                      Image.open(io.BytesIO(rendered(DRAWING, size))).convert("RGBA"))
    assert max(off) <= MOST_OFF_AT_A_PIXEL
    assert sum(off) / len(off) <= MOST_OFF_ON_AVERAGE


def test_scripts_icon_packs_what_librsvg_draws_at_every_size(tmp_path):
    subprocess.run([SOURCE_DIR / "scripts" / "icon", DRAWING, tmp_path / "lock.ico"],
                   check=True)
    # icotool names each image it takes out by its place, size and depth, and
    # takes a PNG image out as the icon holds it.
    (tmp_path / "images").mkdir()
    subprocess.run(["icotool", "--extract", "--output", tmp_path / "images",
                    tmp_path / "lock.ico"], check=True)
    images = sorted((tmp_path / "images").iterdir(), key=lambda file: int(file.name.split("_")[1]))
    assert [file.name for file in images] == [
        f"lock_{place}_{size}x{size}x32.png" for place, size in enumerate(ICON_SIZES, 1)]
    for size, file in zip(ICON_SIZES, images):
        assert file.read_bytes() == rendered(DRAWING, size), size


def luminance(colour) -> float:
    """Relative luminance of an sRGB colour, as contrast ratios take it."""
    def linear(value):
        value /= 255
        return value / 12.92 if value <= 0.04045 else ((value + 0.055) / 1.055) ** 2.4
    red, green, blue = map(linear, colour)
    return 0.2126 * red + 0.7152 * green + 0.0722 * blue


@pytest.mark.parametrize("background", [(255, 255, 255), (0, 0, 0)], ids=["light", "dark"])
def test_the_16_pixel_icon_stands_out_on_a_light_and_a_dark_background(background):
    shown = strong = 0
    for *colour, alpha in icon_image(ICON, 16).getdata():
        if alpha < 128:
            continue
        shown += 1
        seen = [value * alpha / 255 + under * (1 - alpha / 255)
                for value, under in zip(colour, background)]
        darker, lighter = sorted((luminance(seen), luminance(background)))
        # 3:1, the least contrast that a graphical object needs to be told
        # from what is around it.
        strong += (lighter + 0.05) / (darker + 0.05) >= 3
    # Most of the square drawn, and a good part of it in strong contrast.
    assert shown >= 0.5 * 16 * 16
    assert strong >= 0.4 * shown
