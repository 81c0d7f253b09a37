"""The same sources build to the same bytes, wherever they and the build
folder are."""

import os
import shutil
import subprocess
from pathlib import Path

from conftest import PROGRAMS

SOURCE_DIR = Path(os.environ["SOURCE_DIR"])


def build(source: Path, build_dir: Path) -> dict:
    cmake = os.environ["CMAKE"]
    subprocess.run([cmake, "-S", source, "-B", build_dir,
                    "--toolchain", os.environ["TOOLCHAIN_FILE"],
                    f"-DCMAKE_BUILD_TYPE={os.environ['BUILD_TYPE']}",
                    "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", build_dir, "--target", "images"],
                   check=True, stdout=subprocess.DEVNULL)
    return {name: (build_dir / f"{name}.exe").read_bytes() for name in PROGRAMS}


def test_builds_in_other_folders_are_byte_identical(tmp_path):
    copy = tmp_path / "a" / "copy of the sources"
    shutil.copytree(SOURCE_DIR, copy, ignore=shutil.ignore_patterns(".git", "build"))

    first = build(SOURCE_DIR, tmp_path / "build")
    second = build(copy, tmp_path / "b" / "elsewhere" / "build")
    assert first == second
    assert first == {name: exe.read_bytes() for name, exe in PROGRAMS.items()}
