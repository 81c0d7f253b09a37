"""The sources digest (scripts/builder/sources_digest.py), which a build
records and a committed signature's record is held to: which changes to a
copy of the sources change it, and which do not, so that a change to what
makes released bytes needs a new version and a change to anything else
(scripts/trust, the guides, the tests) leaves the signed release buildable.
The build's own use of it is tested end to end in tests/test_release.py.

Covers: scripts/builder/sources_digest.py."""

import os
import shutil
from pathlib import Path

import pytest

from builder.sources_digest import sources_digest

SOURCES = Path(__file__).resolve().parents[2]


def append(text: str):
    def change(path: Path) -> None:
        path.write_bytes(path.read_bytes() + text.encode())
    return change


def written(text: str):
    def change(path: Path) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return change


def renamed_to(name: str):
    def change(path: Path) -> None:
        path.rename(path.with_name(name))
    return change


def removed(path: Path) -> None:
    path.unlink()


def dated_later(path: Path) -> None:
    later = path.stat().st_mtime + 86400
    os.utime(path, (later, later))


# A maintainer's change to one path of a copy of the sources, and whether
# it changes the digest: each folder and file that makes released bytes,
# then what is beside them, named alike, or makes none.
CHANGES = {
    "CMakeLists.txt edited": ("CMakeLists.txt", append("\n"), True),
    "CMakePresets.json edited": ("CMakePresets.json", append("\n"), True),
    "LICENSE edited": ("LICENSE", append("\n"), True),
    "the toolchain file edited": ("cmake/i686-w64-mingw32.cmake", append("\n"), True),
    "the installer's source edited": ("installer/lock.wxs", append("\n"), True),
    "the notices edited": ("notices/THIRD-PARTY-NOTICES.txt", append("\n"), True),
    "the list of linked members edited": ("notices/linked-members.txt", append("\n"), True),
    "the README of the ZIP edited": ("src/README.txt.in", append("\n"), True),
    "the program edited": ("src/main.cpp", append("\n"), True),
    "the icon edited": ("src/icon/lock.ico", append("\0"), True),
    "the builder edited": ("scripts/builder/zip_package.py", append("\n# changed\n"), True),
    "a source added": ("src/extra.cpp", written("int extra;\n"), True),
    "a builder module added": ("scripts/builder/extra.py", written("\n"), True),
    "a source removed": ("src/icon/lock.svg", removed, True),
    "a source renamed, its bytes kept": ("installer/_Validation.idt",
                                         renamed_to("_validation.idt"), True),
    "a released source dated later": ("src/main.cpp", dated_later, False),
    "the signing half edited": ("scripts/trust/verify.py", append("\n# changed\n"), False),
    "a front script edited": ("scripts/build", append("\n"), False),
    "the developers' README edited": ("README.md", append("\n"), False),
    "a guide edited": ("docs/releasing.md", append("\n"), False),
    "a test edited": ("tests/test_release.py", append("\n"), False),
    "a signature committed": ("signatures/1.0.0/record", written("a record\n"), False),
    "the build folder": ("build/release/lock.exe", written("built\n"), False),
    "a compiled module of the builder": ("scripts/builder/__pycache__/zip_package.pyc",
                                         written("compiled\n"), False),
    "a file named like a released one": ("CMakeLists.txt.orig", written("old\n"), False),
    "a folder named like a released one": ("src-old/main.cpp", written("old\n"), False),
    "a folder beside the builder": ("scripts/builder-old/zip_package.py",
                                    written("old\n"), False),
}


@pytest.fixture
def sources(tmp_path) -> Path:
    """A copy of the sources as they are, without their history or a build."""
    copy = tmp_path / "lock"
    shutil.copytree(SOURCES, copy, symlinks=True,
                    ignore=lambda folder, names: {".git", "build", "signatures"} & set(names)
                    if Path(folder) == SOURCES else set())
    return copy


@pytest.mark.parametrize("path, change, changes_it", CHANGES.values(), ids=CHANGES)
def test_the_digest_changes_with_what_makes_released_bytes_alone(sources, path, change,
                                                                 changes_it):
    before = sources_digest(sources)
    change(sources / path)
    assert (sources_digest(sources) != before) == changes_it


def test_the_digest_is_the_same_wherever_the_sources_are(sources, tmp_path):
    elsewhere = tmp_path / "another place" / "lock"
    shutil.copytree(sources, elsewhere, symlinks=True)
    assert sources_digest(elsewhere) == sources_digest(sources) == sources_digest(SOURCES)
