"""scripts/verify as the release manager's guide has a user run it: in a
clone of the release's tag, on the files downloaded. Every file gets a
verdict, on one line each, whatever its name: the published bytes pass,
another certificate's signature, another version's file, a file that is none
of the release's, and a machine that cannot build the signer's bytes are
each named as such, and never blamed on the download.

Signed with a throwaway authority made here, without a timestamp."""

import os
import re
import shutil
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

import rebuilding
from signing import (MSI, OTHER_DEBIAN, RELEASE_FILES, THIS_DEBIAN, VERSION, ZIP,  # noqa: F401
                     authority, copy_sources, git, osslsigncode, script)

TAG = f"v{VERSION}"
OLDER = "0.9.0"


@pytest.fixture(scope="module")
def signed(tmp_path_factory, authority) -> Path:
    """The release manager's checkout: signed, the signatures committed and
    the commit tagged; its build/release holds the files to publish."""
    checkout = copy_sources(tmp_path_factory.mktemp("signed") / "lock")
    signing = script(checkout, "sign", "--no-timestamp", authority.code_signing,
                     authority.password_file)
    assert signing.returncode == 0, signing.stdout + signing.stderr
    git(checkout, "add", f"signatures/{VERSION}")
    git(checkout, "commit", "--quiet", "-m", f"Signatures of {VERSION}")
    git(checkout, "tag", TAG)
    return checkout


@pytest.fixture(scope="module")
def published(signed) -> dict:
    return {name: signed / "build" / "release" / name for name in RELEASE_FILES}


def clone(signed: Path, destination: Path) -> Path:
    git(signed, "clone", "--quiet", "--branch", TAG, signed, destination)
    return destination


@pytest.fixture(scope="module")
def tag(tmp_path_factory, signed) -> Path:
    """A user's clone of the tag, where scripts/verify is run."""
    return clone(signed, tmp_path_factory.mktemp("user") / "lock")


def verdicts(verifying: subprocess.CompletedProcess, files) -> dict:
    """What scripts/verify said of each file, by the name as it shows it;
    every line of its output is one file's."""
    shown = {escaped(file): [] for file in files}
    for line in verifying.stdout.splitlines():
        name = next((name for name in shown if line.startswith(f"{name}: ")), None)
        assert name is not None, f"a line of no file's: {line!r}"
        shown[name].append(line[len(name) + 2:])
    assert all(shown.values()), f"no verdict on some file: {verifying.stdout}"
    return shown


def escaped(file: Path) -> str:
    return "".join(c if c.isprintable() and c != "\\" else c.encode("unicode_escape").decode()
                   for c in str(file))


def test_every_published_file_is_what_the_tag_builds(tag, published):
    verifying = script(tag, "verify", *published.values())
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    said = verdicts(verifying, published.values())
    assert "differ" not in verifying.stdout
    for name in (ZIP, f"lock-{VERSION}-win32.spdx.json", "SHA256SUMS"):
        assert said[escaped(published[name])][0].startswith(
            f"the same bytes as the {name} built here")


@pytest.fixture(scope="module")
def other_certificate(authority) -> Path:
    return authority.certificate("other signer", "codeSigning")


# The files re-signed with another certificate: what is signed anew.
RESIGNED = {"lock.exe": "unsigned/lock.exe", "lockw.exe": "unsigned/lockw.exe",
            MSI: f"unsigned/{MSI}"}


@pytest.mark.parametrize("name", RESIGNED)
def test_a_download_signed_with_another_certificate_fails(tag, signed, authority,
                                                         other_certificate, tmp_path, name):
    download = tmp_path / name
    signing = osslsigncode("sign", "-pkcs12", other_certificate, "-readpass",
                           authority.password_file, "-h", "sha256", "-n", "lock",
                           "-in", signed / "build" / "release" / RESIGNED[name],
                           "-out", download)
    assert signing.returncode == 0, signing.stdout + signing.stderr
    verifying = script(tag, "verify", download)
    assert verifying.returncode == 1, verifying.stdout + verifying.stderr
    lines = verdicts(verifying, [download])[escaped(download)]
    assert "signed by /CN=lock test other signer, not timestamped" in lines[2]
    assert "its signature is not the one committed here for this version" in lines


@pytest.fixture(scope="module")
def older(tmp_path_factory) -> Path:
    """The release files of another version, built unsigned."""
    folder = tmp_path_factory.mktemp("older")
    copy = rebuilding.copy_sources(folder / "lock")
    cmake_lists = copy / "CMakeLists.txt"
    cmake_lists.write_text(cmake_lists.read_text().replace(f"VERSION {VERSION}",
                                                           f"VERSION {OLDER}", 1))
    build = rebuilding.build(copy, folder / "build", ["sums"],
                             {**os.environ, "SOURCE_DATE_EPOCH": "1700000000"})
    return build


def test_another_versions_files_name_that_version(tag, older):
    files = [older / name.replace(VERSION, OLDER) for name in RELEASE_FILES]
    verifying = script(tag, "verify", *files)
    assert verifying.returncode == 2, verifying.stdout + verifying.stderr
    for file, lines in verdicts(verifying, files).items():
        assert len(lines) == 1, lines
        assert re.fullmatch(rf"is the .+ of lock {OLDER}, not of {VERSION}: verify it in a "
                            rf"checkout of its tag, v{OLDER}", lines[0]), lines


def another_package(path: Path) -> None:
    with zipfile.ZipFile(path, "w") as package:
        package.writestr("other-1.0/notes.txt", "Release notes\n")


# Files that are no release file, or cannot be read, under names that no
# line may split: how each is made, and what is said of it.
ODD_FILES = {
    "notes.txt": (lambda path, published: path.write_text("Release notes\n"),
                  "is none of the files of a lock release"),
    "another package.zip": (lambda path, published: another_package(path),
                            "is a ZIP, of another package: none of the files of a lock release"),
    "lock\n.exe": (lambda path, published: shutil.copyfile(published["lock.exe"], path),
                   "without its signature the same bytes as the lock.exe built here"),
    "tab\tand\rreturn.zip": (lambda path, published: shutil.copyfile(published[ZIP], path),
                             f"the same bytes as the {ZIP} built here"),
    b"not text \xff.msi".decode(errors="surrogateescape"):
        (lambda path, published: shutil.copyfile(published[MSI], path),
         f"with its signature on the one built here, the same bytes as the {MSI}"),
    "missing.exe": (lambda path, published: None, "cannot be read: No such file or directory"),
    "a folder": (lambda path, published: path.mkdir(), "cannot be read: Is a directory"),
}


def test_each_file_gets_its_verdict_on_lines_of_its_own(tag, published, tmp_path):
    files = []
    for name, (make, _) in ODD_FILES.items():
        files.append(tmp_path / name)
        make(files[-1], published)
    verifying = script(tag, "verify", *files)
    said = verdicts(verifying, files)
    for file, (_, message) in zip(files, ODD_FILES.values()):
        assert any(line.startswith(message) for line in said[escaped(file)]), \
            (file, said[escaped(file)])
    assert verifying.returncode == 1
    assert "Traceback" not in verifying.stderr


def test_a_file_of_two_gibibytes_is_read_in_pieces(tag, tmp_path):
    # A ZIP's first bytes, then nothing: compared, never held whole.
    large = tmp_path / ZIP
    with open(large, "wb") as opened:
        opened.write(b"PK\x03\x04")
        opened.truncate(2 * 1024 ** 3 + 1)
    verifying = script(tag, "verify", large, wrapper=["prlimit", f"--data={1024 ** 3}"])
    assert verifying.returncode == 1, verifying.stdout + verifying.stderr
    lines = verdicts(verifying, [large])[escaped(large)]
    assert lines[0].startswith(f"differs from the {ZIP} built here"), lines
    assert "Traceback" not in verifying.stderr


def signed_on_the_other_debian(checkout: Path) -> None:
    record = checkout / "signatures" / VERSION / "record"
    record.write_text(re.sub(r"^debian=.*$", f"debian={OTHER_DEBIAN}", record.read_text(),
                             flags=re.M))


def without_rebuild(checkout: Path) -> dict:
    (checkout / "scripts" / "rebuild").unlink(missing_ok=True)
    return {}


def not_root(checkout: Path) -> dict:
    if not (checkout / "scripts" / "rebuild").exists():
        pytest.skip("this checkout has no scripts/rebuild to be refused")
    subprocess.run(["chown", "-R", "nobody:nogroup", checkout], check=True)
    return {"wrapper": ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                        "env", "HOME=/nonexistent"]}


@pytest.fixture
def users_folder():
    """A folder that another user can reach, as the test's own are not, for
    a checkout of that user's; removed afterwards."""
    folder = Path(tempfile.mkdtemp(prefix="lock-verify-", dir="/var/tmp"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


# Where this machine cannot build the signer's bytes and scripts/rebuild
# cannot either: why, and what every file is told.
CANNOT_REBUILD = {
    "no scripts/rebuild": (without_rebuild, "and this checkout has no scripts/rebuild"),
    "not root": (not_root, "and scripts/rebuild could not rebuild it: "),
}


@pytest.mark.parametrize("obstacle, reason", CANNOT_REBUILD.values(), ids=CANNOT_REBUILD)
def test_a_release_that_cannot_be_rebuilt_here_is_not_checked(signed, published, users_folder,
                                                              obstacle, reason):
    checkout = clone(signed, users_folder / "lock")
    signed_on_the_other_debian(checkout)
    options = obstacle(checkout)
    verifying = script(checkout, "verify", *published.values(), **options)
    assert verifying.returncode == 2, verifying.stdout + verifying.stderr
    assert f"lock {VERSION} was signed on Debian {OTHER_DEBIAN}, and this machine runs " \
        f"Debian {THIS_DEBIAN}: rebuilding it in a fresh Debian {OTHER_DEBIAN} root with " \
        "scripts/rebuild" in verifying.stderr
    for lines in verdicts(verifying, published.values()).values():
        assert len(lines) == 1, lines
        assert lines[0].startswith(f"not checked: this machine cannot build the signer's "
                                   f"bytes (signed on Debian {OTHER_DEBIAN}, this is Debian "
                                   f"{THIS_DEBIAN}), {reason}"), lines
    assert "differ" not in verifying.stdout


def test_an_unsigned_build_on_purpose_names_the_debian_release_not_the_date(
        signed, published, tmp_path):
    checkout = clone(signed, tmp_path / "lock")
    signed_on_the_other_debian(checkout)
    verifying = script(checkout, "verify", published[ZIP],
                       env={**os.environ, "LOCK_UNSIGNED": "1"})
    assert verifying.returncode == 1, verifying.stdout + verifying.stderr
    lines = verdicts(verifying, [published[ZIP]])[escaped(published[ZIP])]
    assert lines[-1].startswith("it was built on another Debian release than the signer's "
                                f"(Debian {OTHER_DEBIAN} for the signer, {THIS_DEBIAN} here)")
    assert "date" not in verifying.stdout
