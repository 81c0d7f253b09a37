"""SHA256SUMS in every form that sha256sum -c reads, written, read and
recognised by the one module that knows its grammar: the plain form, the
binary form (`*`), the BSD form of --tag, upper-case digests, comments,
blank lines, CR LF line ends and escaped names; and what is no SHA256SUMS."""

import hashlib

import pytest

from refusal import Refusal
from release_files import SUMS, kind_of, packaged_version
from sums import read_sums, write_sums

ZIP_DIGEST = hashlib.sha256(b"zip").hexdigest()
MSI_DIGEST = hashlib.sha256(b"msi").hexdigest()
ZIP, MSI = "lock-1.0.0-win32.zip", "lock-1.0.0-win32.msi"
LISTED = {ZIP: ZIP_DIGEST, MSI: MSI_DIGEST}

# Each form, and the bytes of a SHA256SUMS in it that lists the ZIP and the MSI.
FORMS = {
    "plain": f"{ZIP_DIGEST}  {ZIP}\n{MSI_DIGEST}  {MSI}\n",
    "binary": f"{ZIP_DIGEST} *{ZIP}\n{MSI_DIGEST} *{MSI}\n",
    "tagged": f"SHA256 ({ZIP}) = {ZIP_DIGEST}\nSHA256 ({MSI}) = {MSI_DIGEST}\n",
    "upper-case": f"{ZIP_DIGEST.upper()}  {ZIP}\n{MSI_DIGEST.upper()}  {MSI}\n",
    "comments and blank lines": f"# lock 1.0.0\n\n{ZIP_DIGEST}  {ZIP}\n  \n"
                                f"# the installer\n{MSI_DIGEST}  {MSI}\n",
    "CR LF": f"{ZIP_DIGEST}  {ZIP}\r\n{MSI_DIGEST}  {MSI}\r\n",
    "no last line break": f"{ZIP_DIGEST}  {ZIP}\n{MSI_DIGEST}  {MSI}",
    "mixed": f"SHA256 ({ZIP}) = {ZIP_DIGEST.upper()}\n{MSI_DIGEST} *{MSI}\n",
}


@pytest.mark.parametrize("text", FORMS.values(), ids=FORMS)
def test_every_form_is_read_and_recognised(tmp_path, text):
    sums = tmp_path / "SHA256SUMS"
    sums.write_text(text, newline="")
    assert read_sums(sums) == LISTED
    assert kind_of(sums) == SUMS


def test_an_escaped_name_is_read_as_it_was_named(tmp_path):
    sums = tmp_path / "SHA256SUMS"
    sums.write_text(f"\\{ZIP_DIGEST}  odd\\nname\\\\.zip\n")
    assert read_sums(sums) == {"odd\nname\\.zip": ZIP_DIGEST}
    assert kind_of(sums) == SUMS


def test_what_is_written_is_read_back(tmp_path):
    files = []
    for name, data in ((ZIP, b"zip"), (MSI, b"msi")):
        (tmp_path / name).write_bytes(data)
        files.append(tmp_path / name)
    write_sums(tmp_path / "SHA256SUMS", files)
    assert read_sums(tmp_path / "SHA256SUMS") == LISTED
    assert kind_of(tmp_path / "SHA256SUMS") == SUMS


# What is no SHA256SUMS, though it may look like one at a glance.
NOT_SUMS = {
    "a digest too short": f"{ZIP_DIGEST[:-1]}  {ZIP}\n".encode(),
    "one space and no star": f"{ZIP_DIGEST} {ZIP}\n".encode(),
    "another digest's tag": f"MD5 ({ZIP}) = {ZIP_DIGEST}\n".encode(),
    "comments alone": b"# nothing\n\n",
    "text": b"lock 1.0.0\n",
    "an attestation": b"-----BEGIN PGP SIGNATURE-----\n\nabc\n-----END PGP SIGNATURE-----\n",
}


@pytest.mark.parametrize("data", NOT_SUMS.values(), ids=NOT_SUMS)
def test_what_is_no_sums_is_not_taken_for_one(tmp_path, data):
    sums = tmp_path / "SHA256SUMS"
    sums.write_bytes(data)
    assert kind_of(sums) != SUMS


REFUSED = {
    "a line in no form": (f"{ZIP_DIGEST}  {ZIP}\nnot a digest  lock.exe\n".encode(),
                          "line 2, is no line that sha256sum -c reads"),
    "a name twice": (f"{ZIP_DIGEST}  {ZIP}\n{MSI_DIGEST}  {ZIP}\n".encode(),
                     f"lists {ZIP} twice"),
    "a name not UTF-8": (f"{ZIP_DIGEST}  ".encode() + b"lock-\xff.zip\n", "not UTF-8"),
}


@pytest.mark.parametrize("data, reason", REFUSED.values(), ids=REFUSED)
def test_a_sums_that_cannot_be_read_whole_is_refused(tmp_path, data, reason):
    sums = tmp_path / "SHA256SUMS"
    sums.write_bytes(data)
    with pytest.raises(Refusal, match=reason):
        read_sums(sums)


# The release's names, and the version that each gives.
NAMES = {"lock-1.0.0-win32": "1.0.0", ZIP: "1.0.0", MSI: "1.0.0",
         "lock-1.2.3-rc1-win32.spdx.json": "1.2.3-rc1", "lock.exe": None,
         "other-1.0.0-win32.zip": None, "lock-1.0.0-win64.zip": None}


@pytest.mark.parametrize("name, version", NAMES.items(), ids=NAMES)
def test_the_version_that_a_package_name_gives(name, version):
    assert packaged_version(name) == version
