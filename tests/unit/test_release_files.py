"""Each kind of release file told by its first bytes, from tiny committed
fixtures of each (fixtures/kinds/: the first bytes of a PE image, a ZIP of
one entry, the header of a compound file such as an MSI is, a bill;
fixtures/sums/, a SHA256SUMS in each form that sha256sum -c reads; the
attestations of fixtures/), and what is none of them.

Covers: scripts/builder/release_files.py."""

import pytest

from conftest import FIXTURES
from builder.release_files import ATTESTATIONS, BILL, IMAGE, MSI, SUMS, ZIP, kind_of, packaged_version
from test_sums import READ, REFUSED

KINDS = FIXTURES / "kinds"

# Each fixture, and the kind that it is; None where it is of none.
FILES = {
    "image.exe": IMAGE,
    "package.zip": ZIP,
    "installer.msi": MSI,
    "bill.spdx.json": BILL,
    **{f"../sums/{name}.SHA256SUMS": SUMS for name in READ},
    "../two-signatures.asc": ATTESTATIONS,
    # Cut short, it is still told by its first line; it is the check of it
    # that finds it broken.
    "../cut-short.asc": ATTESTATIONS,
    "text.txt": None,
    "empty": None,
    "other.json": None,
    "comments-only": None,
    # A digest without a name.
    "digest-alone": None,
    "gzip.gz": None,
}
# The SHA256SUMS whose first line that is no comment sha256sum does not
# read; the others are refused on a later line, and recognised by their first.
NOT_SUMS = {"indented-comment": SUMS, "blanks-alone": SUMS, "mixed-forms": SUMS,
            "two-digests": SUMS, "unknown-escape": None, "short-digest": None,
            "blank-after-the-digest": None, "no-blank": None,
            "tag-without-parenthesis": None}


@pytest.mark.parametrize("name, kind", FILES.items(), ids=FILES)
def test_each_kind_is_told_by_its_first_bytes(name, kind):
    assert kind_of(KINDS / name) == kind


@pytest.mark.parametrize("name, kind", NOT_SUMS.items(), ids=NOT_SUMS)
def test_a_sha256sums_is_told_by_its_first_line(name, kind):
    assert kind_of(FIXTURES / "sums" / f"{name}.SHA256SUMS") == kind


def test_each_refused_sha256sums_is_in_the_table():
    assert set(NOT_SUMS) == set(REFUSED)


def test_a_file_that_cannot_be_read_raises(tmp_path):
    with pytest.raises(OSError):
        kind_of(tmp_path / "missing")


# The release's names, and the version that each gives.
NAMES = {"lock-1.0.0-win32": "1.0.0", "lock-1.0.0-win32.zip": "1.0.0",
         "lock-1.0.0-win32.msi": "1.0.0", "lock-1.2.3-rc1-win32.spdx.json": "1.2.3-rc1",
         "lock.exe": None, "other-1.0.0-win32.zip": None, "lock-1.0.0-win64.zip": None}


@pytest.mark.parametrize("name, version", NAMES.items(), ids=NAMES)
def test_the_version_that_a_package_name_gives(name, version):
    assert packaged_version(name) == version
