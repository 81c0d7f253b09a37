"""The bill of materials' namespace, as the build's own command writes the
bill: one bill, one namespace. Bills that say anything different have
different namespaces, and bills of the same content, made in other folders,
the same one.

Covers: scripts/builder/bill_of_materials.py, as `python3 -m builder bill`
runs it."""

import json
import subprocess
from pathlib import Path

import pytest

from conftest import FIXTURES
from builder.buildinfo import SOURCE_DATE, read_record, record_text

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
RECORD = FIXTURES / "records" / "bookworm.record"
LINKED = "crt2.o\tmingw-w64-i686-dev\tLicenseRef-MinGW-w64-public-domain\n"
BILL = "lock-1.0.0-win32.spdx.json"


def bill(folder: Path, record: dict | None = None, signed: bool = False,
         image: bytes = b"MZ image", version: str = "1.0.0") -> dict:
    """The bill that `builder bill` writes in the folder, of one image and
    one package, the build's record given (the fixture's where None), and
    the fixture's as the signer's where signed."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "record").write_text(record_text(record) if record else RECORD.read_text())
    (folder / "linked").write_text(LINKED)
    (folder / "lock.exe").write_bytes(image)
    (folder / "lock-1.0.0-win32.zip").write_bytes(b"PK package")
    subprocess.run(["/usr/bin/python3", "-E", "-s", "-B", "-m", "builder", "bill",
                    folder / BILL, folder / "record", RECORD if signed else "-",
                    folder / "linked", version, "Lock Developers", "Copyright Lock",
                    folder / "lock.exe", "--", folder / "lock-1.0.0-win32.zip"],
                   cwd=SCRIPTS, check=True)
    return json.loads((folder / BILL).read_text())


def another_source_date(folder: Path) -> dict:
    record = read_record(RECORD)
    return bill(folder, {**record, SOURCE_DATE: str(int(record[SOURCE_DATE]) + 1)})


# Bills that each say something other than the first, as a build makes them.
OTHER_BILLS = {
    "another source date": another_source_date,
    "the signer's packages": lambda folder: bill(folder, signed=True),
    "other bytes of an image": lambda folder: bill(folder, image=b"MZ signed image"),
    "another version": lambda folder: bill(folder, version="1.0.1"),
}


def without_namespace(document: dict) -> dict:
    return {key: value for key, value in document.items() if key != "documentNamespace"}


@pytest.mark.parametrize("other", OTHER_BILLS.values(), ids=OTHER_BILLS)
def test_bills_that_say_something_else_have_another_namespace(tmp_path, other):
    first, second = bill(tmp_path / "first"), other(tmp_path / "second")
    assert without_namespace(first) != without_namespace(second)
    assert first["documentNamespace"] != second["documentNamespace"]


def test_the_same_bill_made_elsewhere_has_the_same_namespace(tmp_path):
    first, again = bill(tmp_path / "first"), bill(tmp_path / "elsewhere" / "again")
    assert first == again
    assert first["documentNamespace"].startswith("urn:uuid:")
