"""A committed signature attaches the same way on every machine: whether or
not it has a CA bundle, whichever osslsigncode Debian gives it, and however
long ago the certificate expired. What counts is only that the signature's
digest is the digest of the bytes just built."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from signing import Authority, copy_sources, release, script, sign, with_signatures_of

# Debian 12's own osslsigncode, which newer machines do not have.
OLD_OSSLSIGNCODE = "2.5-4"


@pytest.fixture(scope="module")
def authority(tmp_path_factory) -> Authority:
    return Authority(tmp_path_factory.mktemp("pki") / "authority")


def signed_release(folder: Path, authority: Authority, certificate: Path) -> Path:
    checkout = copy_sources(folder / "lock")
    sign(checkout, authority, certificate)
    return checkout


@pytest.fixture(scope="module")
def signed(tmp_path_factory, authority) -> Path:
    return signed_release(tmp_path_factory.mktemp("signed"), authority,
                          authority.code_signing)


@pytest.fixture(scope="module")
def signed_with_expired_certificate(tmp_path_factory, authority) -> Path:
    # Valid for two days, ten days ago.
    certificate = authority.certificate("expired", "codeSigning", clock="-10d")
    return signed_release(tmp_path_factory.mktemp("expired"), authority, certificate)


def installed_version(package: str) -> str:
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                          capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def old_osslsigncode(tmp_path_factory) -> Path:
    """The folder of Debian 12's osslsigncode 2.5: the machine's own where it
    has that one, else unpacked from its package, not installed."""
    if installed_version("osslsigncode") == OLD_OSSLSIGNCODE:
        return Path(shutil.which("osslsigncode")).parent
    folder = tmp_path_factory.mktemp("osslsigncode-2.5")
    download = subprocess.run(["apt-get", "download", f"osslsigncode={OLD_OSSLSIGNCODE}"],
                              cwd=folder, capture_output=True, text=True)
    if download.returncode != 0:
        pytest.skip(f"osslsigncode {OLD_OSSLSIGNCODE} is not in this machine's archive: "
                    f"{download.stderr.strip()}")
    package = next(folder.glob("osslsigncode_*.deb"))
    subprocess.run(["dpkg-deb", "-x", package, folder / "root"], check=True)
    programs = folder / "root" / "usr" / "bin"
    version = subprocess.run([programs / "osslsigncode", "--version"],
                             capture_output=True, text=True)
    if not version.stdout.startswith("osslsigncode 2.5"):
        pytest.skip(f"osslsigncode {OLD_OSSLSIGNCODE} does not run here: {version.stderr}")
    return programs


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
    programs = request.getfixturevalue("old_osslsigncode")
    return {"env": {**os.environ, "PATH": f"{programs}{os.pathsep}{os.environ['PATH']}"}}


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
