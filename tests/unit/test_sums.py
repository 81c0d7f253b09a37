"""SHA256SUMS read as sha256sum -c reads it, in each of its forms, from the
committed fixtures in fixtures/sums/; and each fixture held to the
platform's own sha256sum, which takes the same ones and no others.

Covers: scripts/builder/sums.py."""

import hashlib
import os
import subprocess

import pytest

from conftest import FIXTURES
from builder.refusal import Refusal
from builder.sums import LONGEST_LINE, listing_faults, read_sums, sums_entries

# Every file that the fixtures list holds these bytes.
CONTENT = b"lock\n"
DIGEST = hashlib.sha256(CONTENT).hexdigest()
ZIP, MSI, BILL = "lock-1.0.0-win32.zip", "lock-1.0.0-win32.msi", "lock-1.0.0-win32.spdx.json"

# Each fixture that sha256sum -c reads, and the names that it lists.
READ = {
    "plain": [ZIP, MSI, BILL],
    "binary": [ZIP, MSI],
    # The tagged form's name runs to the last ")", and its blanks are free.
    "tagged": [ZIP, MSI, "odd) = name"],
    "upper-case": [ZIP, MSI],
    "comments-and-blank-lines": [ZIP],
    "crlf": [ZIP, MSI],
    # One blank between digest and name, the reversed form of BSD's tools; a
    # name of one character is always in it.
    "reversed": [ZIP, MSI, "*"],
    "escaped": ["back\\slash", "new\nline", "car\rriage"],
    "indented": [ZIP, MSI],
    "no-final-line-feed": [ZIP],
    "leading-blanks-in-a-name": [f"  {ZIP}"],
    # The byte 0xe9, as Python names a file whose name is not UTF-8.
    "not-utf8": ["caf\udce9.zip"],
}

# Each fixture that it does not read, and the line that is refused.
REFUSED = {
    # A comment begins a line; indented, it is a line of no form.
    "indented-comment": 'line 2, is no line that sha256sum -c reads: "  # a comment"',
    "blanks-alone": 'line 2, is no line that sha256sum -c reads: "   "',
    # A file of the reversed form holds no other, nor the other way round.
    "mixed-forms": f'line 2, is no line that sha256sum -c reads: "{DIGEST} {MSI}"',
    # Backslashes shown escaped.
    "unknown-escape": f'line 1, is no line that sha256sum -c reads: "\\\\{DIGEST}  a\\\\tb"',
    "short-digest": "line 1, is no line that sha256sum -c reads",
    "blank-after-the-digest": "line 1, is no line that sha256sum -c reads",
    "no-blank": "line 1, is no line that sha256sum -c reads",
    "tag-without-parenthesis": "line 1, is no line that sha256sum -c reads",
    "two-digests": f"lists {ZIP} twice, with two digests",
}

# The files that the refused fixtures name, so that sha256sum's refusal is of
# their form alone.
NAMED = [ZIP, MSI, "a\\tb", "a"]


def fixture(name: str):
    return FIXTURES / "sums" / f"{name}.SHA256SUMS"


def checked_by_sha256sum(tmp_path, name: str, files: list[str]) -> subprocess.CompletedProcess:
    """sha256sum --check --strict of the fixture, beside the files named."""
    (tmp_path / "SHA256SUMS").write_bytes(fixture(name).read_bytes())
    for file in files:
        (tmp_path / os.fsencode(file).decode(errors="surrogateescape")).write_bytes(CONTENT)
    return subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=tmp_path,
                          capture_output=True)


@pytest.mark.parametrize("name, listed", READ.items(), ids=READ)
def test_every_form_that_sha256sum_reads_is_read(tmp_path, name, listed):
    assert read_sums(fixture(name)) == {file: DIGEST for file in listed}
    checked = checked_by_sha256sum(tmp_path, name, listed)
    assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.mark.parametrize("name, message", REFUSED.items(), ids=REFUSED)
def test_what_sha256sum_does_not_read_is_refused_in_one_line(tmp_path, name, message):
    with pytest.raises(Refusal) as refused:
        read_sums(fixture(name))
    assert str(refused.value).startswith(f"{fixture(name)}, {message}"
                                         if message.startswith("line") else
                                         f"{fixture(name)} {message}")
    assert "\n" not in str(refused.value)
    checked = checked_by_sha256sum(tmp_path, name, NAMED)
    assert checked.returncode != 0, checked.stdout


def test_a_name_that_is_not_utf8_is_refused_where_names_must_be_text():
    """sha256sum takes it (above), and so does verify; what writes text
    that names each file refuses it, naming the line."""
    with pytest.raises(Refusal) as refused:
        read_sums(fixture("not-utf8"), text_names=True)
    assert str(refused.value) == (f"{fixture('not-utf8')}, line 1, names a file whose name is "
                                  'not UTF-8: "caf\\udce9.zip"')


def test_a_line_longer_than_any_that_names_a_file_is_refused_unread(tmp_path):
    """Longer than a name can be (sha256sum would read it, and find no such
    file): refused before it is read whole."""
    sums = tmp_path / "SHA256SUMS"
    sums.write_text(f"{DIGEST}  {ZIP}\n{DIGEST}  {'x' * LONGEST_LINE}\n")
    with pytest.raises(Refusal) as refused:
        read_sums(sums)
    assert str(refused.value) == (f"{sums}, line 2, is longer than a line that names a file "
                                  f"can be ({LONGEST_LINE} bytes)")


@pytest.mark.parametrize("name", READ, ids=READ)
def test_a_download_is_read_as_sha256sum_reads_it(name):
    assert dict(sums_entries(fixture(name))) == read_sums(fixture(name))


def test_a_download_s_lines_of_no_form_are_skipped_whole(tmp_path):
    """What a download holds besides its lines is skipped, not refused: a
    line of no form, and one longer than a name can be, to its end, whatever
    its end would read as."""
    sums = tmp_path / "SHA256SUMS"
    sums.write_text(f"{DIGEST}  {ZIP}\nnot a line\n{'x' * (LONGEST_LINE + 1)}{DIGEST}  tail\n"
                    f"{DIGEST}  {MSI}\n")
    assert list(sums_entries(sums)) == [(ZIP, DIGEST), (MSI, DIGEST)]


# The SHA256SUMS built here, and downloads that differ from it in one way:
# what each line of the download does otherwise, naming the line.
BUILT = f"{DIGEST}  {ZIP}\n{DIGEST}  {MSI}\n"
OTHER = hashlib.sha256(b"other").hexdigest()
CRLF = "ends in CR LF, where the one built here ends each line in LF alone"
LISTING_FAULTS = {
    "the same": (BUILT, []),
    "CR LF": (BUILT.replace("\n", "\r\n"), [f"line 1 {CRLF}", f"line 2 {CRLF}"]),
    "a name again": (BUILT + f"{DIGEST}  {ZIP}\n", [f"line 3 lists {ZIP} again, as line 1 does"]),
    "out of its folder": (BUILT + f"{DIGEST}  ../{ZIP}\n",
                          [f"line 3 names ../{ZIP}, a path that leads out of its folder"]),
    "an absolute path": (BUILT + f"{DIGEST}  /tmp/{ZIP}\n",
                         [f"line 3 names an absolute path, /tmp/{ZIP}, not a file beside it"]),
    "another file": (BUILT + f"{DIGEST}  lock.exe\n",
                     ["line 3 names lock.exe, none of the files built here"]),
    "another digest": (f"{DIGEST}  {ZIP}\n{OTHER}  {MSI}\n",
                       [f"line 2: its digest of {MSI} is not that of the {MSI} built here"]),
    "another form": (f"{DIGEST}  {ZIP}\n{DIGEST} *{MSI}\n",
                     [f'line 2 is written otherwise than the one built here: "{DIGEST} *{MSI}"']),
    "a name left out": (f"{DIGEST}  {ZIP}\n",
                        [f"it does not list {MSI}, which the one built here lists"]),
    "a blank line and a comment": (f"\n# {ZIP}\n" + BUILT,
                                   ["line 1 is empty", f'line 2 is a comment: "# {ZIP}"']),
    "a line of no form": (BUILT + "not a digest\n",
                          ['line 3 is no line that sha256sum -c reads: "not a digest"']),
}


@pytest.mark.parametrize("download, faults", LISTING_FAULTS.values(), ids=LISTING_FAULTS)
def test_what_a_download_does_otherwise_than_the_one_built_is_said_by_its_line(
        tmp_path, download, faults):
    (tmp_path / "built").write_text(BUILT)
    (tmp_path / "SHA256SUMS").write_bytes(download.encode())
    assert list(listing_faults(tmp_path / "SHA256SUMS", read_sums(tmp_path / "built"))) == faults
