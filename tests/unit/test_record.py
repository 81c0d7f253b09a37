"""The record of what made a build's bytes: read and written as a .buildinfo
paragraph, from a committed record (fixtures/records/), a malformed one
refused in one line; what a rebuild pins of it; and what differs between two
records, as the build and scripts/verify explain a misfit.

Covers: scripts/builder/buildinfo.py, record.py, mismatch.py, package_table.py
and attaching.py's explanation, and scripts/trust/signers_machine.py,
tag.py and verdicts.py."""

import pytest

from builder.buildinfo import (ARCHITECTURE, DEBIAN, SOURCE_DATE, SOURCES, VERSION, read_record,
                               record_text)
from conftest import FIXTURES
from builder.attaching import explain_signature
from builder.mismatch import describe_packages, difference, mismatch
from builder.package_table import LIBRARIES, MAKES_IMAGES, MAKES_MSI, SIGNS
from builder.record import bill_packages
from builder.refusal import Refusal
from builder.release_files import IMAGE, MSI, ZIP
from trust.signers_machine import signers_machine
from trust.tag import Build
from trust.verdicts import explain_download

RECORD = FIXTURES / "records" / "bookworm.record"
GCC = "12.2.0-14+deb12u1+25.2+b1"
MSITOOLS = "0.101+repack-1"
# What the committed record holds, as the tool holds a record.
BOOKWORM = {
    VERSION: "1.0.0", ARCHITECTURE: "amd64", DEBIAN: "bookworm",
    SOURCES: "56f6bf71a59f68d9e0df430291da4af8f3451ee54f40f4b8c97f2463673cc350",
    "binutils-mingw-w64-i686": "2.40-2+10.4", "cmake": "3.25.1-1", "faketime": "0.9.10-2.1",
    "g++-mingw-w64-i686-win32": GCC, "gcc-mingw-w64-base": GCC, "gcc-mingw-w64-i686-win32": GCC,
    "gcc-mingw-w64-i686-win32-runtime": GCC, "libfaketime": "0.9.10-2.1",
    "libgcab-1.0-0": "1.5-1", "libmsi0": MSITOOLS, "mingw-w64-common": "10.0.0-3",
    "mingw-w64-i686-dev": "10.0.0-3", "msitools": MSITOOLS, "osslsigncode": "2.9-1~bpo12+1",
    "python3": "3.11.2-1+b1", "python3.11": "3.11.2-6+deb12u6", "wixl": MSITOOLS,
    SOURCE_DATE: "1765000000",
}

GSF = "1.14.50-1+deb12u1"
ZLIB = "1:1.2.13.dfsg-1+deb12u1"
SSL = "3.0.22-1~deb12u2"
EXPAT = "2.5.0-1+deb12u6"
# A record that names the packages of the libraries that the makers load, as
# every build's now does: libgsf, which wixl and msibuild load; zlib, which
# the compilers, binutils and wixl load; libssl, which osslsigncode alone
# loads; and expat, which the builder's Python loads, recorded as Python is.
LOADED = {
    **BOOKWORM, "libgsf-1-114": GSF, "zlib1g": ZLIB, "libssl3": SSL, "libexpat1": EXPAT,
    LIBRARIES[MAKES_IMAGES]: "zlib1g", LIBRARIES[MAKES_MSI]: "libgsf-1-114",
    LIBRARIES[SIGNS]: "libssl3",
}


def test_the_committed_record_is_read_and_written_again_byte_for_byte():
    assert read_record(RECORD) == BOOKWORM
    assert record_text(BOOKWORM) == RECORD.read_text()


def without(record: dict, *names: str) -> dict:
    return {name: value for name, value in record.items() if name not in names}


# Records of fewer facts, as a build without a date, or a test's fake signer,
# writes them: each read back as it was.
PARTIAL = {
    "no date": without(BOOKWORM, SOURCE_DATE),
    "no packages": {name: BOOKWORM[name] for name in (DEBIAN, SOURCES, SOURCE_DATE)},
    "a release alone": {DEBIAN: "trixie"},
    "a package alone": {"cmake": "3.31.6-2"},
    "nothing": {},
    "the libraries' packages": LOADED,
}


@pytest.mark.parametrize("record", PARTIAL.values(), ids=PARTIAL)
def test_a_record_of_fewer_facts_is_read_back_as_it_was(tmp_path, record):
    (tmp_path / "record").write_text(record_text(record))
    assert read_record(tmp_path / "record") == record


def test_no_file_is_no_record(tmp_path):
    assert read_record(tmp_path / "record") is None


# A record made malformed: the line of the committed one replaced (its anchor
# there once), and how the refusal ends.
MALFORMED = {
    "a line of no field": ("Build-Origin: Debian\n", "Build-Origin: Debian\nsources=abc\n",
                           "line 5, sources=abc, is no field of one paragraph"),
    "a comment": ("Source: lock\n", "Source: lock\n# by hand\n",
                  "line 3, # by hand, is no field of one paragraph"),
    "a field twice": ("Version: 1.0.0\n", "Version: 1.0.0\nVersion: 1.0.1\n",
                      "line 3, Version: 1.0.0, is no field of one paragraph"),
    "a second paragraph": ("Build-Origin: Debian\n", "Build-Origin: Debian\n\nFormat: 1.0\n",
                           "line 5, a blank line, is no field of one paragraph"),
    "another format": ("Format: 1.0\n", "Format: 2.0\n", "its Format is 2.0, not 1.0"),
    "another source": ("Source: lock\n", "Source: hello\n", "its Source is hello, not lock"),
    "no source": ("Source: lock\n", "", "its Source is missing, not lock"),
    "a package without its version": (" cmake (= 3.25.1-1),\n", " cmake,\n",
                                      "its Installed-Build-Depends names cmake, where a "
                                      "package is NAME (= VERSION)"),
    "a package at a least version": (" cmake (= 3.25.1-1),\n", " cmake (>= 3.25.1-1),\n",
                                     "its Installed-Build-Depends names cmake (>= 3.25.1-1), "
                                     "where a package is NAME (= VERSION)"),
    "alternatives": (" cmake (= 3.25.1-1),\n", " cmake (= 3.25.1-1) | make (= 4.3-4.1),\n",
                     "its Installed-Build-Depends names cmake (= 3.25.1-1) | make (= 4.3-4.1), "
                     "where a package is NAME (= VERSION)"),
    "a package of another architecture": (" cmake (= 3.25.1-1),\n", " cmake:i386 (= 3.25.1-1),\n",
                                          "its Installed-Build-Depends names cmake:i386 "
                                          "(= 3.25.1-1), where a package is NAME (= VERSION)"),
    "a comma too many": (" wixl (= 0.101+repack-1)\n", " wixl (= 0.101+repack-1),\n",
                         "its Installed-Build-Depends names nothing, where a package is "
                         "NAME (= VERSION)"),
    "a date unquoted": (' SOURCE_DATE_EPOCH="1765000000"\n', " SOURCE_DATE_EPOCH=1765000000\n",
                        "its Environment: Improper quoting in Environment: begin quote not found"),
    "a variable without a value": (' SOURCE_DATE_EPOCH="1765000000"\n',
                                   ' SOURCE_DATE_EPOCH="1765000000"\n LANG\n',
                                   'its Environment holds a line that is not NAME="value"'),
}


@pytest.mark.parametrize("anchor, replacement, message", MALFORMED.values(), ids=MALFORMED)
def test_a_malformed_record_is_refused_in_one_line(tmp_path, anchor, replacement, message):
    text = RECORD.read_text()
    assert text.count(anchor) == 1, anchor
    (tmp_path / "record").write_text(text.replace(anchor, replacement))
    with pytest.raises(Refusal) as refused:
        read_record(tmp_path / "record")
    assert str(refused.value) == f"{tmp_path / 'record'} is not the record of a lock build: " \
        f"{message}"


# The lists of the libraries' packages, each naming a package that the
# record must hold.
@pytest.mark.parametrize("fact, field", [(LIBRARIES[MAKES_IMAGES], "X-Lock-Images-Libraries"),
                                         (LIBRARIES[MAKES_MSI], "X-Lock-MSI-Libraries"),
                                         (LIBRARIES[SIGNS], "X-Lock-Signing-Libraries")])
def test_a_library_that_the_record_holds_no_version_of_is_refused(tmp_path, fact, field):
    text = record_text(LOADED)
    line = f"{field}: {LOADED[fact]}\n"
    assert text.count(line) == 1, text
    (tmp_path / "record").write_text(text.replace(line, f"{field}: {LOADED[fact]} libnone1\n"))
    with pytest.raises(Refusal) as refused:
        read_record(tmp_path / "record")
    assert str(refused.value) == f"{tmp_path / 'record'} is not the record of a lock build: " \
        f"its {field} names libnone1, which its Installed-Build-Depends does not"


# What is refused before any field is read.
UNREADABLE = {
    "empty": (b"", "it is empty"),
    "not UTF-8": (RECORD.read_bytes().replace(b"amd64", b"amd\xff64"), "it is not UTF-8"),
    "a terminal's escape": (b"Format: 1.0\nSource: lock\n\x1b[2J\n",
                                "line 3, \\x1b[2J, is no field of one paragraph"),
}


@pytest.mark.parametrize("data, message", UNREADABLE.values(), ids=UNREADABLE)
def test_what_is_no_paragraph_at_all_is_refused_in_one_line(tmp_path, data, message):
    (tmp_path / "record").write_bytes(data)
    with pytest.raises(Refusal) as refused:
        read_record(tmp_path / "record")
    assert str(refused.value) == f"{tmp_path / 'record'} is not the record of a lock build: " \
        f"{message}"


def test_a_rebuild_pins_the_packages_that_make_the_images_and_the_msi(tmp_path):
    (tmp_path / "record").write_text(record_text(BOOKWORM))
    assert signers_machine(tmp_path) == ("bookworm", [
        "binutils-mingw-w64-i686=2.40-2+10.4", "faketime=0.9.10-2.1",
        f"g++-mingw-w64-i686-win32={GCC}", f"gcc-mingw-w64-i686-win32={GCC}",
        f"gcc-mingw-w64-i686-win32-runtime={GCC}", "libfaketime=0.9.10-2.1",
        "libgcab-1.0-0=1.5-1", f"libmsi0={MSITOOLS}", "mingw-w64-common=10.0.0-3",
        "mingw-w64-i686-dev=10.0.0-3", f"msitools={MSITOOLS}", f"wixl={MSITOOLS}"])


def test_a_rebuild_pins_the_libraries_that_the_makers_of_the_images_and_the_msi_load(tmp_path):
    """Not those of osslsigncode alone, nor the Python's, which are taken at
    the mirror's versions as osslsigncode and Python are."""
    (tmp_path / "record").write_text(record_text(LOADED))
    release, pins = signers_machine(tmp_path)
    (tmp_path / "record").write_text(record_text(BOOKWORM))
    assert sorted(set(pins) - set(signers_machine(tmp_path)[1])) == \
        [f"libgsf-1-114={GSF}", f"zlib1g={ZLIB}"]


def test_an_unsigned_bill_leaves_out_the_signer_and_what_it_alone_loads():
    billed = bill_packages(LOADED, None)
    assert "osslsigncode" not in billed and "libssl3" not in billed
    assert (billed["libgsf-1-114"], billed["zlib1g"], billed["libexpat1"]) == (GSF, ZLIB, EXPAT)
    assert bill_packages(LOADED, LOADED)["libssl3"] == SSL


@pytest.mark.parametrize("record, message", [
    (None, "holds no record of the signer's (record)"),
    (without(BOOKWORM, DEBIAN), "record names no Debian release (no X-Debian-Release field), "
                                "so it cannot be rebuilt elsewhere: build it on the signer's "
                                "Debian release")], ids=["no record", "no Debian release"])
def test_a_record_that_cannot_be_rebuilt_elsewhere_is_refused(tmp_path, record, message):
    if record is not None:
        (tmp_path / "record").write_text(record_text(record))
    with pytest.raises(Refusal) as refused:
        signers_machine(tmp_path)
    assert str(refused.value) == f"{tmp_path}{'/' if record else ' '}{message}"


SIGNERS = FIXTURES / "records" / "signers"
HERE = "1765000000, 2025-12-06 05:46:40 UTC"
# The signer's record (BOOKWORM changed; None: there is none), this build's,
# the kind of file that did not fit, what differs and how, and what the build
# says of the signature that does not fit.
MISFITS = {
    "no record of the signer's": (
        None, BOOKWORM, IMAGE, "no record", "",
        f"there is no record of the signer's toolchain ({SIGNERS}) to compare with"),
    "the sources": (
        {SOURCES: "0" * 64}, BOOKWORM, IMAGE, "sources", "",
        "the sources have changed since it was signed"),
    "the sources before the Debian release": (
        {SOURCES: "0" * 64, DEBIAN: "trixie"}, BOOKWORM, MSI, "sources", "",
        "the sources have changed since it was signed"),
    "another Debian release": (
        {DEBIAN: "trixie"}, BOOKWORM, IMAGE, "debian",
        "Debian trixie for the signer, bookworm here",
        "it was built on another Debian release than the signer's (Debian trixie for the "
        "signer, bookworm here); scripts/rebuild rebuilds it in a root of the signer's"),
    "another compiler, for an image": (
        {"g++-mingw-w64-i686-win32": "0.0-signer"}, BOOKWORM, IMAGE, "packages",
        f"g++-mingw-w64-i686-win32 0.0-signer for the signer, {GCC} here",
        "this toolchain builds other bytes than the signer's: g++-mingw-w64-i686-win32 "
        f"0.0-signer for the signer, {GCC} here. Install the signer's versions (recorded in "
        f"{SIGNERS})"),
    "another wixl, for an image": (
        {"wixl": "0.0-signer"}, BOOKWORM, IMAGE, "packages", "1 other package differs",
        "this toolchain builds other bytes than the signer's: 1 other package differs."),
    "another wixl, for the MSI": (
        {"wixl": "0.0-signer"}, BOOKWORM, MSI, "packages",
        f"wixl 0.0-signer for the signer, {MSITOOLS} here",
        f"this toolchain builds other bytes than the signer's: wixl 0.0-signer for the "
        f"signer, {MSITOOLS} here."),
    "a compiler, CMake and Python": (
        {"g++-mingw-w64-i686-win32": "0.0-signer", "cmake": "0.0-signer",
         "python3": "0.0-signer"}, BOOKWORM, IMAGE, "packages",
        f"g++-mingw-w64-i686-win32 0.0-signer for the signer, {GCC} here; 2 other packages "
        "differ", "2 other packages differ."),
    "a package not installed here": (
        {}, without(BOOKWORM, "wixl"), MSI, "packages",
        f"wixl {MSITOOLS} for the signer, (not installed) here",
        f"wixl {MSITOOLS} for the signer, (not installed) here."),
    # The packages of what the makers load, as those of the makers.
    "another libgsf, for the MSI": (
        {**LOADED, "libgsf-1-114": "0.0-signer"}, LOADED, MSI, "packages",
        f"libgsf-1-114 0.0-signer for the signer, {GSF} here",
        f"this toolchain builds other bytes than the signer's: libgsf-1-114 0.0-signer for "
        f"the signer, {GSF} here."),
    "another libgsf, for an image": (
        {**LOADED, "libgsf-1-114": "0.0-signer"}, LOADED, IMAGE, "packages",
        "1 other package differs", "1 other package differs."),
    "another zlib, for an image": (
        {**LOADED, "zlib1g": "0.0-signer"}, LOADED, IMAGE, "packages",
        f"zlib1g 0.0-signer for the signer, {ZLIB} here",
        f"zlib1g 0.0-signer for the signer, {ZLIB} here."),
    "another libssl, for the MSI": (
        {**LOADED, "libssl3": "0.0-signer"}, LOADED, MSI, "packages", "1 other package differs",
        "1 other package differs."),
    "another expat, for the MSI": (
        {**LOADED, "libexpat1": "0.0-signer"}, LOADED, MSI, "packages",
        "1 other package differs", "1 other package differs."),
    # A record made before the lists: the signer's lists name the library.
    "another libgsf, here without the lists": (
        {**LOADED, "libgsf-1-114": "0.0-signer"},
        without(LOADED, *LIBRARIES.values()), MSI, "packages",
        f"libgsf-1-114 0.0-signer for the signer, {GSF} here",
        f"libgsf-1-114 0.0-signer for the signer, {GSF} here."),
    "another date, for the MSI": (
        {SOURCE_DATE: "1764913600"}, BOOKWORM, MSI, "date",
        f"1764913600, 2025-12-05 05:46:40 UTC for the signer, {HERE} here",
        "the source date that this file carries is not the signer's: 1764913600, "
        f"2025-12-05 05:46:40 UTC for the signer, {HERE} here"),
    "no date of the signer's, for the ZIP": (
        {SOURCE_DATE: None}, BOOKWORM, ZIP, "date", f"none recorded for the signer, {HERE} here",
        f"none recorded for the signer, {HERE} here"),
    # The images carry no date.
    "another date, for an image": (
        {SOURCE_DATE: "1764913600"}, BOOKWORM, IMAGE, "nothing", "",
        f"neither the sources nor the recorded toolchain differ from the signer's ({SIGNERS})"),
    # The facts that are no package's are no package that differs.
    "another version and architecture": (
        {VERSION: "0.9.0", ARCHITECTURE: "arm64"}, BOOKWORM, MSI, "nothing", "",
        "neither the sources nor the recorded toolchain differ"),
    "the same": ({}, BOOKWORM, MSI, "nothing", "",
                 "neither the sources nor the recorded toolchain differ"),
}


def signers_record(changes: dict | None) -> dict | None:
    if changes is None:
        return None
    return {name: value for name, value in {**BOOKWORM, **changes}.items() if value is not None}


@pytest.mark.parametrize("changes, ours, kind, found, detail, said", MISFITS.values(),
                         ids=MISFITS)
def test_what_differs_from_the_signers_record_is_explained(changes, ours, kind, found, detail,
                                                          said):
    signers = signers_record(changes)
    made = (MAKES_IMAGES, MAKES_MSI) if kind == MSI else (MAKES_IMAGES,)
    assert difference(ours, signers, kind != IMAGE, made) == (found, detail)
    assert said in explain_signature(ours, signers, SIGNERS, kind)


def test_only_packages_are_described_as_packages():
    """The release, the sources, the version, the architecture and the date
    are facts of their own."""
    signers = {**BOOKWORM, DEBIAN: "trixie", SOURCES: "0" * 64, VERSION: "0.9.0",
               ARCHITECTURE: "arm64", SOURCE_DATE: "1764913600"}
    assert describe_packages(BOOKWORM, signers, (MAKES_IMAGES, MAKES_MSI)) is None


# What scripts/verify says of a download that is not what was built here:
# the signer's record (BOOKWORM changed), whether the build here is unsigned
# on purpose, the kind of file, and what it says.
DOWNLOADS = {
    "the same toolchain": ({}, False, ZIP, "neither the sources nor the recorded toolchain "
                           "differ from the signer's"),
    "unsigned on purpose": ({}, True, ZIP, "the release built here is unsigned on purpose "
                            "(LOCK_UNSIGNED)"),
    "an image unsigned on purpose": ({}, True, IMAGE, "neither the sources nor the recorded "
                                     "toolchain differ from the signer's"),
    "another compiler": ({"g++-mingw-w64-i686-win32": "0.0-signer"}, False, IMAGE,
                         "this toolchain builds other bytes than the signer's: "
                         f"g++-mingw-w64-i686-win32 0.0-signer for the signer, {GCC} here"),
    "another Debian release": ({DEBIAN: "trixie"}, False, MSI,
                               "it was built on another Debian release than the signer's "
                               "(Debian trixie for the signer, bookworm here)"),
}


@pytest.mark.parametrize("changes, unsigned, kind, said", DOWNLOADS.values(), ids=DOWNLOADS)
def test_what_differs_from_a_download_is_explained(tmp_path, changes, unsigned, kind, said):
    (tmp_path / "record").write_text(record_text(BOOKWORM))
    signers = tmp_path / "signatures" / "1.0.0" / "record"
    signers.parent.mkdir(parents=True)
    signers.write_text(record_text(signers_record(changes)))
    assert explain_download(Build(tmp_path, "1.0.0", signers, unsigned), kind).startswith(said)


@pytest.mark.parametrize("changes, ours, kind, found", [case[:4] for case in MISFITS.values()],
                         ids=MISFITS)
def test_the_build_and_verify_say_what_differs_in_the_same_words(tmp_path, changes, ours, kind,
                                                                 found):
    """What differs is explained once: the build and scripts/verify each go
    on only with what to do about it."""
    (tmp_path / "record").write_text(record_text(ours))
    signers = tmp_path / "signatures" / "1.0.0" / "record"
    signers.parent.mkdir(parents=True)
    if changes is not None:
        signers.write_text(record_text(signers_record(changes)))
    outcome, said = mismatch(ours, signers_record(changes), signers, kind)
    assert outcome == found
    assert explain_signature(ours, signers_record(changes), signers, kind).startswith(said)
    assert explain_download(Build(tmp_path, "1.0.0", signers, False), kind).startswith(said)
