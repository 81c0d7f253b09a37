"""A committed signature attaches the same way on every machine: whether or
not it has a CA bundle, whichever osslsigncode Debian gives it, and however
long ago the certificate expired. What counts is only that the signature's
digest is the digest of the bytes just built."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from signing import (MSI, authority, copy_sources, first_on_path,  # noqa: F401
                     old_osslsigncode, release, script, sign, with_signatures_of)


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
    unsigned = checkout / "build" / "release" / "unsigned"

    def signed_then(name: str, description: str) -> Path:
        signing = subprocess.run(
            ["faketime", "-f", "-9d", "osslsigncode", "sign", "-pkcs12", certificate,
             "-readpass", authority.password_file, "-h", "sha256", "-n", description,
             "-in", unsigned / name, "-out", folder / name], capture_output=True, text=True)
        assert signing.returncode == 0, signing.stdout + signing.stderr
        return folder / name

    assert script(checkout, "build").returncode == 0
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
    return {"env": first_on_path(request.getfixturevalue("old_osslsigncode_folder"))}


def nothing_else(request) -> dict:
    return {}


# How the signer's certificate stands, and how the rebuilding machine differs.
CONDITIONS = {
    "no CA bundle": ("signed", no_ca_bundle),
    "Debian 12's osslsigncode 2.5": ("signed", debian_12_osslsigncode),
    "a certificate expired since the signing": ("signed_with_expired_certificate",
                                                nothing_else),
}


@pytest.mark.parametrize("signer, machine", CONDITIONS.values(), ids=CONDITIONS.keys())
def test_the_signatures_attach_whatever_the_machine(request, tmp_path, signer, machine):
    signed = request.getfixturevalue(signer)
    checkout = with_signatures_of(signed, tmp_path / "lock")
    building = script(checkout, "build", **machine(request))
    assert building.returncode == 0, building.stdout + building.stderr
    assert release(checkout) == release(signed)
    build = checkout / "build" / "release"
    for name in ("lock.exe", "lockw.exe", next(build.glob("*.msi")).name):
        assert (build / name).read_bytes() != (build / "unsigned" / name).read_bytes()
