"""How both tools end where a command fails (scripts/builder/command_line.py's
run_command, the one error path of every command and front script): a file
that cannot be read or written, named on one line whatever its name holds,
with exit status 1.

Covers: scripts/builder/command_line.py."""

import subprocess
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"

# A file's name, and how the tool names it.
NAMES = {
    "plain": ("missing", "missing"),
    "a line feed": ("a\nb", "a\\nb"),
    "a terminal's escape": ("a\x1b[2Jb", "a\\x1b[2Jb"),
    "a backslash": ("a\\b", "a\\\\b"),
}


@pytest.mark.parametrize("reading", [True, False], ids=["read", "written"])
@pytest.mark.parametrize("name, said", NAMES.values(), ids=NAMES)
def test_a_file_that_cannot_be_read_or_written_is_named_on_one_line(tmp_path, name, said,
                                                                    reading):
    present = tmp_path / "present"
    present.write_text("listed\n")
    # The output in a folder that is not there, or a listed file that is not.
    missing = tmp_path / name
    output, listed = (tmp_path / "SHA256SUMS", missing) if reading else \
        (missing / "SHA256SUMS", present)
    done = subprocess.run(["/usr/bin/python3", "-E", "-s", "-B", "-m", "builder", "sums",
                           output, listed], cwd=SCRIPTS, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    named = f"{tmp_path}/{said}" + ("" if reading else "/SHA256SUMS")
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", f"builder sums: {named}: No such file or directory\n")
