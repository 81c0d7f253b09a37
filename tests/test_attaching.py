"""A committed signature attaches the same way on every machine: whether or
not it has a CA bundle, whichever osslsigncode Debian gives it, and however
long ago the certificate expired. What counts is only that the signature's
digest is the digest of the bytes just built.

Covers: the build's attaching of committed signatures (CMakeLists.txt,
scripts/builder/attaching.py, record.py, regular_file.py), on releases that
scripts/sign signed."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from builder.buildinfo import RECORD, read_record
from signing import (MSI, OLD_OSSLSIGNCODE, attach_onto_copy, authority,  # noqa: F401
                     copy_sources, first_on_path, old_osslsigncode, release, script, sign,
                     with_signatures_of)

UNSIGNED_DIR = Path(os.environ["UNSIGNED_DIR"])


@pytest.fixture(scope="module")
def signed(tmp_path_factory, authority) -> Path:
    checkout = copy_sources(tmp_path_factory.mktemp("signed") / "lock")
    sign(checkout, authority, authority.code_signing)
    return checkout


@pytest.fixture(scope="module")
def signed_with_expired_certificate(tmp_path_factory, authority) -> Path:
    """A release signed nine days ago, while its certificate was valid (for
    two days, from ten days ago): signed by osslsigncode at that date, as
    another tool would, and imported in two rounds."""
    certificate = authority.certificate("expired", "codeSigning", clock="-10d")
    folder = tmp_path_factory.mktemp("expired")
    checkout = copy_sources(folder / "lock")
    # The images as the suite's build made them, which any build of these
    # sources makes; the MSI as importing the images built it, holding them.
    unsigned = {"lock.exe": UNSIGNED_DIR / "lock.exe", "lockw.exe": UNSIGNED_DIR / "lockw.exe",
                MSI: checkout / "build" / "release" / "unsigned" / MSI}

    def signed_then(name: str, description: str) -> Path:
        signing = subprocess.run(
            ["faketime", "-f", "-9d", "osslsigncode", "sign", "-pkcs12", certificate,
             "-readpass", authority.password_file, "-h", "sha256", "-n", description,
             "-in", unsigned[name], "-out", folder / name], capture_output=True, text=True)
        assert signing.returncode == 0, signing.stdout + signing.stderr
        return folder / name

    for files in ([("lock.exe", "lock"), ("lockw.exe", "lockw")], [(MSI, "lock")]):
        importing = script(checkout, "sign", "--import", "--no-timestamp",
                           *(signed_then(name, description) for name, description in files))
        assert importing.returncode == 0, importing.stdout + importing.stderr
    return checkout


@pytest.fixture(scope="module")
def old_osslsigncode_folder(tmp_path_factory) -> Path:
    return old_osslsigncode(tmp_path_factory.mktemp("osslsigncode-2.5"))


def no_ca_bundle(request) -> dict:
    """The build runs where /etc/ssl/certs is empty, as on a machine without
    the ca-certificates package, in a mount namespace of its own."""
    namespace = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True) \
        if os.geteuid() == 0 and shutil.which("unshare") else None
    if namespace is None or namespace.returncode != 0:
        pytest.skip("hiding the CA bundle needs root and a mount namespace: "
                    f"{namespace.stderr.strip() if namespace else 'not root'}")
    return {"wrapper": ["unshare", "--mount", "--", "sh", "-c",
                        'mount -t tmpfs none /etc/ssl/certs && exec "$0" "$@"']}


def debian_12_osslsigncode(request) -> dict:
    """Debian 12's osslsigncode first on PATH, and Debian's package database
    saying so, as on a machine that has it installed: the signer's had
    another one."""
    programs = request.getfixturevalue("old_osslsigncode_folder")
    database = request.getfixturevalue("tmp_path") / "database"
    database.mkdir()
    (database / "dpkg-query").write_text(
        "#!/bin/sh\n"
        f'/usr/bin/dpkg-query "$@" | sed -E "s/^(osslsigncode(:[a-z0-9]+)? .*) [^ ]+$/'
        f'\\1 {OLD_OSSLSIGNCODE}/"\n')
    (database / "dpkg-query").chmod(0o755)
    return {"env": first_on_path(programs, database)}


def nothing_else(request) -> dict:
    return {}


# How the signer's certificate stands, and how the rebuilding machine
# differs, where only attaching could tell.
CONDITIONS = {
    "no CA bundle": ("signed", no_ca_bundle),
    "a certificate expired since the signing": ("signed_with_expired_certificate",
                                                nothing_else),
}


@pytest.mark.parametrize("signer, machine", CONDITIONS.values(), ids=CONDITIONS.keys())
def test_the_signatures_attach_whatever_the_machine(request, tmp_path, signer, machine):
    signed = request.getfixturevalue(signer)
    build = signed / "build" / "release"
    for name in ("lock.exe", "lockw.exe", next(build.glob("*.msi")).name):
        attaching = attach_onto_copy(signed, name, next((signed / "signatures").glob("*")),
                                     tmp_path / name, **machine(request))
        assert attaching.returncode == 0, attaching.stdout + attaching.stderr
        assert (tmp_path / name / name).read_bytes() == (build / name).read_bytes()
        assert (build / name).read_bytes() != (build / "unsigned" / name).read_bytes()


def test_the_signatures_attach_with_debian_12s_osslsigncode(request, signed, tmp_path):
    """A build whose osslsigncode is another than the signer's records its
    own, and releases the signer's files all the same."""
    checkout = with_signatures_of(signed, tmp_path / "lock")
    building = script(checkout, "build", **debian_12_osslsigncode(request))
    assert building.returncode == 0, building.stdout + building.stderr
    assert read_record(checkout / "build" / "release" / RECORD)["osslsigncode"] == \
        OLD_OSSLSIGNCODE
    # The bill and SHA256SUMS too: they name the signer's packages, not these.
    assert release(checkout) == release(signed)
    build = checkout / "build" / "release"
    for name in ("lock.exe", "lockw.exe", next(build.glob("*.msi")).name):
        assert (build / name).read_bytes() != (build / "unsigned" / name).read_bytes()


def replaced(make):
    """The committed file replaced by what `make` makes at its path."""
    def replace(path: Path) -> None:
        path.unlink()
        make(path)
    return replace


# What may stand in a committed file's place in signatures/<version>/, and
# what the build says of it after its path: at once, before anything is
# built, neither waited on (openssl would wait on a named pipe for a writer)
# nor read.
NOT_FILES = {
    "a named pipe as a signature": ("lockw.exe.sig", replaced(os.mkfifo),
                                    "is a named pipe (FIFO), not a regular file"),
    "a named pipe as the record": (RECORD, replaced(os.mkfifo),
                                   "is a named pipe (FIFO), not a regular file"),
    "a device as a signature": ("lock.exe.sig", replaced(lambda path: path.symlink_to("/dev/zero")),
                                "is a device, not a regular file"),
    "a folder as the MSI's signature": (f"{MSI}.sig", replaced(Path.mkdir),
                                        "is a folder, not a regular file"),
}


@pytest.mark.parametrize("name, make, what", NOT_FILES.values(), ids=NOT_FILES)
def test_a_committed_file_that_is_no_regular_file_stops_the_build_at_once(signed, tmp_path,
                                                                          name, make, what):
    checkout = with_signatures_of(signed, tmp_path / "lock")
    path = next((checkout / "signatures").glob("*")) / name
    make(path)
    building = script(checkout, "build")
    assert building.returncode == 1, building.stdout + building.stderr
    said = [line for line in building.stderr.splitlines()
            if not line.startswith(("make", "gmake"))]
    assert said == [f"builder: {path} {what}"]
    assert not (checkout / "build" / "release" / "lock.exe").exists()
