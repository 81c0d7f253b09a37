"""Releases: signed once with scripts/sign, the signatures kept as files in
the sources and attached by every build, so that any clean copy rebuilds the
signed images and the ZIP byte for byte; and scripts/verify, which checks a
download against the checkout.

Everything is signed with a throwaway certificate authority and code-signing
certificate made here; nothing secret comes from the repository.

Covers: scripts/sign (scripts/trust/sign.py, keys.py, certificate.py,
secret_file.py, timestamp_probe.py, tools.py, scratch.py), the
build's attaching and its refusals (CMakeLists.txt,
scripts/builder/attaching.py, mismatch.py, record.py, sources_digest.py) and
scripts/verify on the signed release (scripts/trust/verify.py, verdicts.py,
tag.py)."""

import errno
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from builder.buildinfo import RECORD, SOURCE_DATE, SOURCES, read_record
from conftest import PROGRAMS
from debian.deb822 import BuildInfo

from edits import edit, edit_record
from builder.shown import shown
from timestamp_authority import TIMEOUT as SERVED, EndlessServer, TimestampAuthority
from trust.timestamp_probe import TIMEOUT as PROBE_TIMEOUT
from hanging import hanging_tool, processes_with
from signing import (BILL, CERTIFICATE_FAILURES, DOWNLOADS, MSI, OTHER_DEBIAN,  # noqa: F401
                     RELEASE_FILES, SECRET_FILES, THIS_DEBIAN, TIMEOUT, VERSION,
                     assert_kept_secret, attach_onto_copy, authority, copy_sources, follow, git,
                     osslsigncode, recorder, release, release_steps, script, secret_file,
                     timestamps, tree, with_signatures_of)

UNSIGNED_DIR = Path(os.environ["UNSIGNED_DIR"])
TAG = f"v{VERSION}"
SIGNATURES = Path("signatures") / VERSION


@pytest.fixture(scope="module")
def signed(tmp_path_factory, authority, timestamps):
    """The release manager's checkout, after the first steps of the guide's
    checklist, its command lines typed as they stand: scripts/sign, the
    signatures committed, the commit tagged, both pushed to the project's
    repository (a bare one here). The commit is dated a day after the one
    signed, as it would be when the signing takes its time. Returns the
    checkout, what scripts/sign said, and every command line that openssl
    and osslsigncode were given."""
    folder = tmp_path_factory.mktemp("signed")
    checkout = copy_sources(folder / "lock")
    forge = folder / "forge.git"
    git(folder, "init", "--quiet", "--bare", forge)
    git(checkout, "remote", "remove", "origin", check=False)
    git(checkout, "remote", "add", "origin", forge)

    env, command_lines = recorder(folder / "recorder")
    later = int(git(checkout, "log", "-1", "--format=%ct").stdout) + 86400
    env.update({"GIT_COMMITTER_DATE": f"@{later} +0000", "GIT_AUTHOR_DATE": f"@{later} +0000"})
    lines = release_steps(1, 2, 3)
    assert [line.split()[:2] for line in lines] == \
        [["scripts/sign", "KEY"], ["git", "add"], ["git", "tag"], ["git", "push"]]
    signing = follow(checkout, lines, {"KEY": authority.code_signing,
                                       "SECRET-FILE": authority.password_file,
                                       "http://timestamp.example/": timestamps.url,
                                       "1.0.0": VERSION}, env)[0]
    assert git(checkout, "tag", "--points-at", "HEAD").stdout.split() == [TAG]
    return checkout, signing, command_lines.read_text()


def forge(signed) -> Path:
    return signed[0].parent / "forge.git"


def build_script(checkout: Path) -> Path:
    building = script(checkout, "build")
    assert building.returncode == 0, building.stdout + building.stderr
    return checkout


@pytest.fixture(scope="module")
def rebuilt(tmp_path_factory, signed):
    """A clone of the tag, at another path, built later, with every file of
    it dated later too."""
    checkout = tmp_path_factory.mktemp("rebuilt") / "other place" / "lock"
    git(signed[0], "clone", "--quiet", "--branch", TAG, forge(signed), checkout)
    # Later, by more than the two seconds that a ZIP's times can tell apart.
    time.sleep(2.5)
    later = time.time() + 3600
    for path in checkout.rglob("*"):
        os.utime(path, (later, later), follow_symlinks=False)
    return build_script(checkout)


@pytest.fixture(scope="module")
def archived(tmp_path_factory, signed):
    """What a forge offers as the source code of the tag: git archive's tree."""
    tree = tmp_path_factory.mktemp("archived") / "lock"
    tree.mkdir()
    tar = subprocess.run(["git", "-C", forge(signed), "archive", TAG], check=True,
                         capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", tree], input=tar, check=True)
    return build_script(tree)


def test_signatures_are_written_for_both_programs_with_the_record(signed):
    checkout = signed[0]
    folder = checkout / "signatures" / VERSION
    assert sorted(path.name for path in folder.iterdir()) == \
        sorted(["lock.exe.sig", "lockw.exe.sig", f"{MSI}.sig", "record"])
    assert all(path.read_text().startswith("-----BEGIN PKCS7-----")
               for path in folder.glob("*.sig"))


def test_the_signers_record_is_what_every_build_records(signed, rebuilt):
    committed = (signed[0] / "signatures" / VERSION / "record").read_text()
    assert committed == (rebuilt / "build" / "release" / "record").read_text()
    # A .buildinfo, as Debian's own tools read one.
    buildinfo = BuildInfo(committed)
    assert (buildinfo["Format"], buildinfo["Source"], buildinfo["Version"],
            buildinfo["Build-Origin"], buildinfo["X-Debian-Release"]) == \
        ("1.0", "lock", VERSION, "Debian", THIS_DEBIAN)
    assert re.fullmatch(r"[0-9a-f]{64}", buildinfo["X-Lock-Sources"])
    installed = [(relation[0]["name"], relation[0]["version"])
                 for relation in buildinfo.relations["installed-build-depends"]]
    assert installed == sorted(installed)
    compiler = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "g++-mingw-w64-i686-win32"],
                              capture_output=True, text=True, check=True).stdout
    assert ("g++-mingw-w64-i686-win32", ("=", compiler)) in installed
    environment = buildinfo.get_environment()
    assert list(environment) == ["SOURCE_DATE_EPOCH"]
    assert environment["SOURCE_DATE_EPOCH"].isdigit()


# Each signed file, and the description that its signature carries.
SIGNED_FILES = {**{f"{name}.exe": name for name in PROGRAMS}, MSI: "lock"}


@pytest.mark.parametrize("name, description", SIGNED_FILES.items(), ids=SIGNED_FILES)
def test_signed_file_verifies_against_the_authority(signed, authority, name, description):
    released = signed[0] / "build" / "release" / name
    check = osslsigncode("verify", "-CAfile", authority.ca, "-TSA-CAfile", authority.ca,
                         "-in", released)
    assert check.returncode == 0, check.stdout + check.stderr
    assert re.search(r"^Message digest algorithm\s*: SHA256$", check.stdout, re.M)
    assert f"Text description: {description}\n" in check.stdout
    assert "Timestamp Server Signature verification: ok" in check.stdout


def test_a_timestamped_signature_outlives_its_certificate(signed, authority, tmp_path):
    # Three days on, the signing certificate (two days) has expired.
    later = str(int(time.time()) + 3 * 86400)
    timestamped = signed[0] / "build" / "release" / "lock.exe"
    untimestamped = tmp_path / "lock.exe"
    assert osslsigncode("sign", "-pkcs12", authority.code_signing,
                        "-readpass", authority.password_file, "-h", "sha256",
                        "-in", UNSIGNED_DIR / "lock.exe", "-out", untimestamped).returncode == 0
    verdicts = [osslsigncode("verify", "-CAfile", authority.ca, "-TSA-CAfile", authority.ca,
                             "-time", later, "-in", file) for file in (timestamped, untimestamped)]
    assert verdicts[0].returncode == 0, verdicts[0].stdout
    assert verdicts[1].returncode != 0
    assert "certificate has expired" in verdicts[1].stdout + verdicts[1].stderr


def test_the_signed_msi_holds_the_signed_images(signed, tmp_path):
    build = signed[0] / "build" / "release"
    subprocess.run(["msiextract", "-C", tmp_path, build / MSI], check=True,
                   capture_output=True)
    installed = {path.name: path.read_bytes() for path in tmp_path.rglob("*.exe")}
    assert installed == {f"{name}.exe": (build / f"{name}.exe").read_bytes()
                         for name in PROGRAMS}
    assert all(data != (UNSIGNED_DIR / name).read_bytes() for name, data in installed.items())


@pytest.mark.parametrize("program", PROGRAMS)
def test_removing_the_signature_gives_back_the_unsigned_image(signed, tmp_path, program):
    image = signed[0] / "build" / "release" / f"{program}.exe"
    unsigned = tmp_path / f"{program}.exe"
    assert osslsigncode("remove-signature", "-in", image, "-out", unsigned).returncode == 0
    # The same sources: the same bytes as the image that the suite tested.
    assert unsigned.read_bytes() == (UNSIGNED_DIR / f"{program}.exe").read_bytes()
    assert unsigned.read_bytes() != image.read_bytes()


def test_the_password_is_in_no_output_command_line_or_file(signed, authority):
    checkout, signing, command_lines = signed
    # The certificate is read by openssl, every file signed by osslsigncode.
    assert re.search(r"/openssl pkcs12 .*-passin fd:\d+", command_lines)
    assert_kept_secret(authority.password, checkout, signing, command_lines, signed=3)


def test_signing_says_what_it_signed_and_nothing_of_unsigned_files(signed):
    _, signing, _ = signed
    said = signing.stdout + signing.stderr
    assert f"Signatures and the record written to {SIGNATURES}/" in said
    assert "LOCK_UNSIGNED" not in said and "unsigned" not in signing.stderr
    assert "warning" not in signing.stderr


@pytest.mark.parametrize("tree", ["rebuilt", "archived"])
def test_the_tag_rebuilds_the_signed_release_from_a_clone_and_an_archive(
        request, signed, tree):
    checkout = request.getfixturevalue(tree)
    assert release(checkout) == release(signed[0])
    # Every signature attached: no file is the unsigned one.
    for name in ("lock.exe", "lockw.exe", MSI):
        assert (checkout / "build" / "release" / name).read_bytes() != \
            (checkout / "build" / "release" / "unsigned" / name).read_bytes()
    digests = subprocess.run(["sha256sum", "--check", "SHA256SUMS"],
                             cwd=checkout / "build" / "release", capture_output=True)
    assert digests.returncode == 0


def test_the_image_facts_hold_for_the_signed_images(rebuilt):
    facts = subprocess.run(["ctest", "--test-dir", rebuilt / "build" / "release",
                            "--tests-regex", "^image$", "--output-on-failure"],
                           capture_output=True, text=True, timeout=TIMEOUT)
    assert facts.returncode == 0, facts.stdout
    assert "0 tests failed out of 1" in facts.stdout


def record_of(checkout: Path) -> dict:
    return read_record(checkout / "build" / "release" / RECORD)


@pytest.fixture(scope="module")
def foreign_signature(tmp_path_factory, authority) -> Path:
    """A signature, by the same signer, of a lock.exe with one byte changed."""
    folder = tmp_path_factory.mktemp("foreign")
    data = bytearray((UNSIGNED_DIR / "lock.exe").read_bytes())
    data[len(data) // 3] ^= 0x01
    (folder / "changed.exe").write_bytes(data)
    signing = osslsigncode("sign", "-pkcs12", authority.code_signing,
                           "-readpass", authority.password_file, "-h", "sha256",
                           "-in", folder / "changed.exe", "-out", folder / "signed.exe")
    assert signing.returncode == 0, signing.stdout + signing.stderr
    assert osslsigncode("extract-signature", "-pem", "-in", folder / "signed.exe",
                        "-out", folder / "lock.exe.sig").returncode == 0
    return folder / "lock.exe.sig"


def change_versions(checkout: Path, versions: dict) -> None:
    edit_record(checkout / "signatures" / VERSION / "record", versions)


def change_compiler_version(checkout: Path) -> dict:
    """A signer whose compiler, CMake and Python were other versions."""
    change_versions(checkout, {"g++-mingw-w64-i686-win32": "0.0-signer",
                               "cmake": "0.0-signer", "python3": "0.0-signer"})
    return {}


def change_compilers_library(checkout: Path) -> dict:
    """A signer whose zlib, which the compilers and binutils load, was
    another version, and nothing else."""
    change_versions(checkout, {"zlib1g": "0.0-signer"})
    return {}


def change_msi_library(checkout: Path) -> dict:
    """A signer whose libgsf, which writes the MSI's storage, was another
    version, and a build of a later commit, whose date the MSI carries."""
    record = checkout / "signatures" / VERSION / "record"
    signed_date = int(read_record(record)[SOURCE_DATE])
    edit_record(record, {"libgsf-1-114": "0.0-signer"}, removed=(SOURCE_DATE,))
    return {"SOURCE_DATE_EPOCH": str(signed_date + 86400)}


def change_date(checkout: Path) -> dict:
    """A signer's record that names no date, as older ones did, and a build
    of a later commit."""
    record = checkout / "signatures" / VERSION / "record"
    signed_date = int(read_record(record)[SOURCE_DATE])
    edit_record(record, removed=(SOURCE_DATE,))
    return {"SOURCE_DATE_EPOCH": str(signed_date + 86400)}


def truncate_signature(checkout: Path) -> dict:
    signature = checkout / "signatures" / VERSION / "lock.exe.sig"
    signature.write_text(signature.read_text()[:200])
    return {}


# Why lock.exe's committed signature, replaced by one of other bytes, does
# not fit: what else is changed in a copy of the signed release's
# signatures, and what attaching must say, and not say.
MISFITS_OF_OTHER_BYTES = {
    "the toolchain differs": (change_compiler_version,
                              ["this toolchain builds other bytes than the signer's: "
                               "g++-mingw-w64-i686-win32 0.0-signer for the signer, {g++} "
                               "here; 2 other packages differ"],
                              "cmake 0.0-signer"),
    # A library that a maker of the file loads is named as the maker is; one
    # that only the MSI's makers load is counted for an image.
    "a library of the compilers differs": (change_compilers_library,
                                           ["this toolchain builds other bytes than the "
                                            "signer's: zlib1g 0.0-signer for the signer, "
                                            "{zlib} here."], "other package"),
    "neither differs": (None, ["neither the sources nor the recorded toolchain differ",
                               "something else on this machine changed the build"],
                        "sources have changed"),
}
# Why the MSI's committed signature does not fit a build of a later date,
# which makes other bytes of it: what is changed in a copy of the signed
# release, and what the build must say, and not say.
MISFITS_OF_ANOTHER_DATE = {
    "a library of the MSI's makers differs": (change_msi_library,
                                              ["this toolchain builds other bytes than the "
                                               "signer's: libgsf-1-114 0.0-signer for the "
                                               "signer, {gsf} here."], "source date"),
    "only the date differs": (change_date,
                              ["the source date that this file carries is not the signer's: "
                               "none recorded for the signer, {date} here"],
                              "something else on this machine"),
}


def assert_says_why_it_does_not_fit(rebuilt, said, signature: Path, messages, not_said,
                                    date="0") -> None:
    assert f"{signature.name[:-4]}: the signature {signature} belongs to other bytes" in said
    values = {"g++": record_of(rebuilt)["g++-mingw-w64-i686-win32"],
              "zlib": record_of(rebuilt)["zlib1g"], "gsf": record_of(rebuilt)["libgsf-1-114"],
              "date": f"{date}, {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(int(date)))}"}
    for message in messages:
        assert message.format(**values) in said
    assert not_said not in said
    assert "LOCK_UNSIGNED=1" in said


@pytest.mark.parametrize("change, messages, not_said", MISFITS_OF_OTHER_BYTES.values(),
                         ids=MISFITS_OF_OTHER_BYTES.keys())
def test_a_signature_of_other_bytes_is_not_attached_and_attaching_says_why(
        rebuilt, foreign_signature, tmp_path, change, messages, not_said):
    """Attached, as the build does, onto a copy of the lock.exe that the
    tag built."""
    copy = tmp_path / "lock"
    signatures = shutil.copytree(rebuilt / SIGNATURES, copy / SIGNATURES)
    shutil.copyfile(foreign_signature, signatures / "lock.exe.sig")
    if change:
        change(copy)
    attaching = attach_onto_copy(rebuilt, "lock.exe", signatures, tmp_path / "built")
    assert attaching.returncode == 1, attaching.stdout + attaching.stderr
    assert_says_why_it_does_not_fit(rebuilt, attaching.stderr, signatures / "lock.exe.sig",
                                    messages, not_said)
    assert not (tmp_path / "built" / "lock.exe").exists()


@pytest.mark.parametrize("change, messages, not_said", MISFITS_OF_ANOTHER_DATE.values(),
                         ids=MISFITS_OF_ANOTHER_DATE.keys())
def test_a_signature_that_does_not_fit_stops_the_build_and_says_why(
        rebuilt, tmp_path, change, messages, not_said):
    checkout = with_signatures_of(rebuilt, tmp_path / "lock")
    env = change(checkout)
    building = script(checkout, "build", env={**os.environ, **env})
    assert building.returncode != 0
    assert_says_why_it_does_not_fit(rebuilt, building.stdout + building.stderr,
                                    checkout / SIGNATURES / f"{MSI}.sig", messages, not_said,
                                    env["SOURCE_DATE_EPOCH"])
    assert not (checkout / "build" / "release" / MSI).exists()


# A released source changed and committed after the signing, at the same
# version, as a maintainer would change the program; which other paths
# count as released sources is tests/unit/test_sources_digest.py's to say.
CHANGED_SOURCES = {
    "src/": lambda checkout: edit(checkout / "src" / "main.cpp", "return 1;", "return 2;"),
}


@pytest.mark.parametrize("change", CHANGED_SOURCES.values(), ids=CHANGED_SOURCES)
def test_a_released_source_changed_after_the_signing_stops_the_build(
        signed, published, tmp_path, change):
    checkout = tmp_path / "lock"
    git(signed[0], "clone", "--quiet", "--branch", TAG, forge(signed), checkout)
    change(checkout)
    git(checkout, "commit", "--quiet", "--all", "-m", "A change after the signing")

    building = script(checkout, "build")
    assert building.returncode != 0
    record = checkout / "signatures" / VERSION / "record"
    assert f"builder: the sources have changed since {VERSION} was signed ({record}): " \
        f"raise the version in CMakeLists.txt for a new release, or check out the tag " \
        f"{TAG}." in building.stderr
    assert not (checkout / "build" / "release" / "lock.exe").exists()

    # What is checked out changes no verdict: verify builds the tag.
    verifying = script(checkout, "verify", *published)
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    assert "differ" not in verifying.stdout

    unsigned = script(checkout, "build", env={**os.environ, "LOCK_UNSIGNED": "1"})
    assert unsigned.returncode == 0, unsigned.stdout + unsigned.stderr


# A change committed after the signing, at the same version, to what makes
# no released byte, as a maintainer would make it: to the trust half, and
# to what a rebuild pins. The other paths outside the released sources are
# tests/unit/test_sources_digest.py's.
UNRELEASED_CHANGES = {
    "scripts/trust/": lambda checkout: edit(checkout / "scripts" / "trust" / "verify.py",
                                            "\nimport contextlib\n",
                                            "\n# A change after the signing.\nimport contextlib\n"),
    # One more package pinned, as a maintainer pins one: its line of the table.
    "what a rebuild pins": lambda checkout: edit(
        checkout / "scripts" / "builder" / "packages.txt",
        re.compile(r"^(cmake +\S+ +yes +)no ", re.M), r"\1yes "),
}


@pytest.mark.parametrize("change", UNRELEASED_CHANGES.values(), ids=UNRELEASED_CHANGES)
def test_a_change_to_what_makes_no_released_byte_builds_the_same_release(
        signed, tmp_path, change):
    """scripts/trust makes no released byte: a commit that changes it, at
    the same version, still builds the signed release, the committed
    signatures attached, byte for byte."""
    checkout = tmp_path / "lock"
    git(signed[0], "clone", "--quiet", "--branch", TAG, forge(signed), checkout)
    change(checkout)
    git(checkout, "commit", "--quiet", "--all", "-m", "A change to what makes no released byte")

    building = script(checkout, "build")
    assert building.returncode == 0, building.stdout + building.stderr
    assert "Releasing lock.exe, with its signature" in building.stdout
    assert release(checkout) == release(signed[0])
    assert read_record(checkout / "build" / "release" / RECORD)[SOURCES] == \
        read_record(checkout / "signatures" / VERSION / RECORD)[SOURCES]


@pytest.fixture(scope="module")
def published(signed) -> list:
    return [signed[0] / "build" / "release" / name for name in RELEASE_FILES]


def test_a_release_signed_on_another_debian_release_stops_the_build_in_three_lines(
        rebuilt, tmp_path):
    checkout = with_signatures_of(rebuilt, tmp_path / "lock")
    change_versions(checkout, {"debian": OTHER_DEBIAN})
    building = script(checkout, "build")
    assert building.returncode != 0
    said = [line for line in building.stderr.splitlines() if not line.startswith(
        ("make", "gmake"))]
    record = checkout / "signatures" / VERSION / "record"
    assert said == [
        f"builder: lock {VERSION} was signed on Debian {OTHER_DEBIAN} ({record}),",
        f"and this machine runs Debian {THIS_DEBIAN}, whose packages build other bytes.",
        f"scripts/rebuild rebuilds it in a fresh Debian {OTHER_DEBIAN} root with the signer's "
        "packages."]
    assert not (checkout / "build" / "release" / "record").exists()


def test_the_signed_releases_bill_lists_the_signed_files(rebuilt):
    build = rebuilt / "build" / "release"
    bill = json.loads((build / BILL).read_text())
    listed = {file["fileName"]: {checksum["algorithm"]: checksum["checksumValue"]
                                 for checksum in file["checksums"]} for file in bill["files"]}
    assert listed == {f"./{name}": {"SHA1": hashlib.sha1((build / name).read_bytes()).hexdigest(),
                                    "SHA256": hashlib.sha256((build / name).read_bytes())
                                    .hexdigest()}
                      for name in DOWNLOADS}
    for name in ("lock.exe", "lockw.exe", MSI):
        assert listed[f"./{name}"]["SHA256"] != \
            hashlib.sha256((build / "unsigned" / name).read_bytes()).hexdigest()


def test_a_file_that_is_no_signature_is_named_as_such(rebuilt, tmp_path):
    copy = tmp_path / "lock"
    signatures = shutil.copytree(rebuilt / SIGNATURES, copy / SIGNATURES)
    truncate_signature(copy)
    attaching = attach_onto_copy(rebuilt, "lock.exe", signatures, tmp_path / "built")
    assert attaching.returncode == 1, attaching.stdout + attaching.stderr
    assert f"lock.exe: {signatures / 'lock.exe.sig'} is not a signature" in attaching.stderr
    assert "belongs to other bytes" not in attaching.stderr
    assert "LOCK_UNSIGNED=1" in attaching.stderr
    assert not (tmp_path / "built" / "lock.exe").exists()


def test_the_unsigned_switch_builds_the_unsigned_release_and_says_so(
        rebuilt, foreign_signature, tmp_path):
    checkout = with_signatures_of(rebuilt, tmp_path / "lock")
    shutil.copyfile(foreign_signature, checkout / "signatures" / VERSION / "lock.exe.sig")
    building = script(checkout, "build", env={**os.environ, "LOCK_UNSIGNED": "1"})
    assert building.returncode == 0, building.stderr
    assert "LOCK_UNSIGNED is set" in building.stderr
    assert "unsigned on purpose" in building.stdout
    build = checkout / "build" / "release"
    for program in PROGRAMS:
        assert (build / f"{program}.exe").read_bytes() == \
            (UNSIGNED_DIR / f"{program}.exe").read_bytes()


ESCAPED = "expired \x1b[2J"
# Certificates made when first asked for: their usage, and the date from
# which they are valid for two days.
MORE_CERTIFICATES = {"expired": ("codeSigning", "-10d"), "future": ("codeSigning", "+10d"),
                     # For servers, whatever its name says.
                     "Code Signing server": ("serverAuth", None),
                     # Its name, in its file's and in its subject, a terminal's escape.
                     ESCAPED: ("codeSigning", "-10d")}


def certificate_of(authority, name: str) -> Path:
    """The authority's certificate by name."""
    if name in MORE_CERTIFICATES:
        made = authority.folder / f"{name}.p12"
        usage, clock = MORE_CERTIFICATES[name]
        return made if made.exists() else authority.certificate(name, usage, clock=clock)
    return getattr(authority, name)


FAILED_SIGNINGS = {
    # certificate, password, timestamp server: what scripts/sign says
    "wrong password": ("code_signing", "wrong", "--no-timestamp", "wrong password"),
    **{name: (label, "right", "--no-timestamp", message.format(subject=f"/CN=lock test {label}"))
       for name, (label, message) in CERTIFICATE_FAILURES.items()},
    "expired, its file and subject holding an escape": (
        ESCAPED, "right", "--no-timestamp",
        f"{shown(ESCAPED)}.p12 ({shown('/CN=lock test ' + ESCAPED)}) has expired"),
    "server certificate named for code signing": ("Code Signing server", "right",
                                                  "--no-timestamp", "is not for code signing"),
    # Nothing listens there: the address given must reach the signing.
    "timestamp server down": ("code_signing", "right", "http://127.0.0.1:9/",
                              "the timestamp server http://127.0.0.1:9/ does not answer"),
    "no timestamp server": ("code_signing", "right", None,
                            "no timestamp server: give TIMESTAMP-URL or set LOCK_TIMESTAMP_URL"),
}


@pytest.mark.parametrize("certificate, password, timestamp, message",
                         FAILED_SIGNINGS.values(), ids=FAILED_SIGNINGS.keys())
def test_failed_signing_leaves_no_signature(authority, tmp_path, certificate, password,
                                            timestamp, message):
    checkout = copy_sources(tmp_path / "lock")
    password_file = authority.password_file
    if password == "wrong":
        password_file = secret_file(tmp_path / "wrong password", secrets.token_hex(16) + "\n")
    arguments = [certificate_of(authority, certificate), password_file]
    if timestamp == "--no-timestamp":
        arguments.insert(0, timestamp)
    elif timestamp:
        arguments.append(timestamp)
    env, command_lines = recorder(tmp_path / "recorder")
    env.pop("LOCK_TIMESTAMP_URL", None)
    signing = script(checkout, "sign", *arguments, env=env)
    assert signing.returncode == 1
    assert signing.stderr.startswith("sign: ") and message in signing.stderr, signing.stderr
    assert len(signing.stderr.strip().splitlines()) == 1, signing.stderr
    assert signing.stderr[:-1].isprintable(), signing.stderr
    # Nothing signed, and no advice about osslsigncode's own options.
    assert '"-t"' not in signing.stderr
    assert not (checkout / "signatures").exists()
    assert_kept_secret(password_file.read_text().strip(), checkout, signing,
                       command_lines.read_text(), signed=0)


def test_a_timestamp_server_that_fails_mid_signing_leaves_no_signature(authority, tmp_path):
    # It answers the first request, the check before signing, and no other.
    server = TimestampAuthority(tmp_path / "tsa", authority, answers=1)
    try:
        checkout = copy_sources(tmp_path / "lock")
        signing = script(checkout, "sign", authority.code_signing, authority.password_file,
                         server.url)
    finally:
        server.stop()
    assert signing.returncode == 1
    assert signing.stderr.startswith("sign: signing lock.exe failed; osslsigncode said: ")
    assert len(signing.stderr.strip().splitlines()) == 1, signing.stderr
    # osslsigncode's advice names an option that scripts/sign does not have.
    assert '"-t"' not in signing.stderr
    assert not (checkout / "signatures").exists()


# Timestamp servers that are no URL of one: refused before anything is
# built or any key used, as arguments are.
NOT_URLS = {
    "not a URL": "not a url",
    "a line feed": "http://127.0.0.1:9/\nsecond",
    "an escape": "http://127.0.0.1:9/\x1b[2J",
    "a file": "file:///dev/zero",
    "no server": "http:///",
    "a port that is no number": "http://127.0.0.1:port/",
}


@pytest.mark.parametrize("url", NOT_URLS.values(), ids=NOT_URLS)
@pytest.mark.parametrize("given", ["argument", "LOCK_TIMESTAMP_URL"])
def test_a_timestamp_server_that_is_no_url_is_refused_in_one_line(authority, tmp_path, url,
                                                                  given):
    checkout = copy_sources(tmp_path / "lock")
    env, command_lines = recorder(tmp_path / "recorder")
    env["LOCK_TIMESTAMP_URL"] = url if given == "LOCK_TIMESTAMP_URL" else "http://127.0.0.1:9/"
    arguments = [authority.code_signing, authority.password_file, *([url] if given == "argument"
                                                                    else [])]
    signing = script(checkout, "sign", *arguments, env=env)
    assert signing.returncode == 2, signing.stdout + signing.stderr
    assert signing.stderr.startswith(f"sign: the timestamp server {shown(url)} is not an "
                                     "http:// or https:// URL of a server; usage: "), \
        signing.stderr
    assert len(signing.stderr.splitlines()) == 1 and signing.stderr[:-1].isprintable()
    assert command_lines.read_text() == ""
    assert not (checkout / "build").exists()


# Timestamp servers whose answer never ends, and how scripts/sign leaves
# each: the server's piece and its pace, how long it goes on sending, and
# what scripts/sign says. Each would keep a reader without that bound until
# the server's own end, where it would get no reply.
ENDLESS_ANSWERS = {
    # Fast, and slow enough that a reader without a bound on the size is not
    # fed gigabytes before the server's own end.
    "larger than any reply": (b"\0" * 65536, 0.01, SERVED,
                              "sends more than 1048576 bytes, which no time-stamp reply is"),
    # A byte now and then, which a timeout of each read alone would wait on
    # for as long as it goes on: the bound on the whole exchange, a minute,
    # waited here as a user waits it.
    "a byte now and then": (b"\0", 0.5, 5 * PROBE_TIMEOUT,
                            f"does not answer within {PROBE_TIMEOUT} seconds"),
}


@pytest.mark.parametrize("piece, pace, lasting, message", ENDLESS_ANSWERS.values(),
                         ids=ENDLESS_ANSWERS)
def test_a_timestamp_server_whose_answer_never_ends_is_left_at_its_bound(
        authority, tmp_path, piece, pace, lasting, message):
    server = EndlessServer(piece, pace, lasting=lasting)
    try:
        checkout = copy_sources(tmp_path / "lock")
        env, command_lines = recorder(tmp_path / "recorder")
        signing = script(checkout, "sign", authority.code_signing, authority.password_file,
                         server.url, env=env)
    finally:
        server.stop()
    assert signing.returncode == 1, signing.stdout + signing.stderr
    assert signing.stderr == f"sign: the timestamp server {server.url} {message}\n"
    assert not (checkout / "signatures").exists()
    assert_kept_secret(authority.password, checkout, signing, command_lines.read_text(),
                       signed=0)


def read_only(checkout: Path) -> list[str]:
    """The wrapper that runs a command with the checkout read-only, in a
    mount namespace of its own; skips the test where it cannot be had."""
    wrapper = ["unshare", "--mount", "--", "sh", "-c",
               'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && shift && '
               'exec "$@"', "sh", str(checkout)]
    tried = subprocess.run([*wrapper, "true"], capture_output=True, text=True) \
        if os.geteuid() == 0 and shutil.which("unshare") else None
    if tried is None or tried.returncode != 0:
        pytest.skip("a read-only checkout needs root and a mount namespace: "
                    f"{tried.stderr.strip() if tried else 'not root'}")
    return wrapper


def test_a_checkout_that_cannot_be_written_is_found_before_the_key_is_used(authority,
                                                                            tmp_path):
    checkout = copy_sources(tmp_path / "lock")
    env, command_lines = recorder(tmp_path / "recorder")
    signing = script(checkout, "sign", "--no-timestamp", authority.code_signing,
                     authority.password_file, env=env, wrapper=read_only(checkout))
    assert signing.returncode == 1, signing.stdout + signing.stderr
    assert signing.stderr == (f"sign: cannot write in {checkout}/ (Read-only file system), "
                              "where the signatures go: sign in a checkout that you can "
                              "write\n")
    # Neither the password nor the key was used.
    assert "pkcs12" not in command_lines.read_text()
    assert_kept_secret(authority.password, checkout, signing, command_lines.read_text(),
                       signed=0)


def sign_in(checkout: Path, authority, password_file: Path,
            env=None) -> subprocess.CompletedProcess:
    """scripts/sign of the checkout with the authority's code-signing
    certificate, untimestamped, with the password in the file given."""
    return script(checkout, "sign", "--no-timestamp", authority.code_signing, password_file,
                  env=env)


@pytest.mark.parametrize("make, message", SECRET_FILES.values(), ids=SECRET_FILES.keys())
def test_a_password_file_is_read_one_way(authority, tmp_path, make, message):
    checkout = copy_sources(tmp_path / "lock")
    password_file = make(authority.folder, authority.password)
    env, command_lines = recorder(tmp_path / "recorder")
    signing = sign_in(checkout, authority, password_file, env)
    if message is None:
        assert signing.returncode == 0, signing.stdout + signing.stderr
        assert (checkout / SIGNATURES / "lock.exe.sig").exists()
        assert_kept_secret(authority.password, checkout, signing, command_lines.read_text(),
                           signed=3)
        return
    assert signing.returncode == 1
    assert signing.stderr == f"sign: {password_file} {message}\n"
    # Refused before any tool ran: nothing built, nothing asked of openssl.
    assert command_lines.read_text() == ""
    assert not (checkout / "build").exists()


def line_within(stream, seconds: float) -> str:
    """The next line of the stream, which must come within the time given."""
    said = []
    reader = threading.Thread(target=lambda: said.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    assert said, f"nothing said within {seconds} s"
    return said[0]


def test_a_named_pipe_as_the_secret_file_is_waited_on_saying_so(authority, tmp_path):
    """At once, before any tool runs; and a writer that writes nothing ends
    the wait, refused as any empty file is."""
    checkout = copy_sources(tmp_path / "lock")
    pipe = tmp_path / "secret"
    os.mkfifo(pipe, 0o600)
    env = {key: value for key, value in os.environ.items() if key != "PYTHONDONTWRITEBYTECODE"}
    signing = subprocess.Popen([checkout / "scripts" / "sign", "--no-timestamp",
                                authority.code_signing, pipe], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert line_within(signing.stderr, TIMEOUT) == \
            f"sign: waiting for a writer of the named pipe {pipe}, the secret file\n"
        # A writer that writes nothing, once sign reads: opened without
        # blocking, so that a sign that has ended is not waited on for good.
        while signing.poll() is None:
            try:
                os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
                break
            except OSError as error:  # ENXIO: no reader yet
                assert error.errno == errno.ENXIO, error
                time.sleep(0.05)
        stdout, stderr = signing.communicate(timeout=TIMEOUT)
    finally:
        signing.kill()
        signing.wait()
    assert (signing.returncode, stderr) == (1, f"sign: {pipe} is empty\n"), stdout
    assert not (checkout / "build").exists()


# Where the secret file is, and its mode: the warning that scripts/sign
# gives on stderr (None: none).
SECRET_PLACES = {
    "readable by others": ("outside", 0o644, "is readable by others (mode 644): chmod 600 it"),
    "readable by the group": ("outside", 0o640, "is readable by others (mode 640)"),
    "inside the checkout": ("inside", 0o600,
                            "is inside the checkout, where git add could take it"),
    "private and elsewhere": ("outside", 0o600, None),
}


@pytest.mark.parametrize("place, mode, warning", SECRET_PLACES.values(), ids=SECRET_PLACES.keys())
def test_a_secret_file_that_others_could_read_is_warned_of(
        authority, tmp_path, place, mode, warning):
    checkout = copy_sources(tmp_path / "lock")
    folder = checkout if place == "inside" else tmp_path
    password_file = secret_file(folder / "password.txt", authority.password + "\n", mode)
    # A changed README stops the signing at once, after the warnings.
    (checkout / "src" / "README.txt.in").write_text("changed\n")
    signing = sign_in(checkout, authority, password_file)
    assert signing.returncode == 1
    assert "the released sources differ from the commit (src/README.txt.in)" in signing.stderr
    assert authority.password not in signing.stdout + signing.stderr
    if warning is None:
        assert "warning" not in signing.stderr
    else:
        assert f"sign: warning: {password_file} {warning}" in signing.stderr


def change_readme(checkout: Path) -> str:
    (checkout / "src" / "README.txt.in").write_text("Another README\n")
    return "src/README.txt.in"


def add_source(checkout: Path) -> str:
    (checkout / "src" / "extra.cpp").write_text("int extra;\n")
    return "src/extra.cpp"


def change_installer(checkout: Path) -> str:
    wxs = checkout / "installer" / "lock.wxs"
    wxs.write_text(wxs.read_text() + "\n")
    return "installer/lock.wxs"


@pytest.mark.parametrize("change", [change_readme, add_source, change_installer])
def test_released_sources_that_differ_from_the_commit_are_not_signed(
        authority, tmp_path, change):
    checkout = copy_sources(tmp_path / "lock")
    changed = change(checkout)
    signing = sign_in(checkout, authority, authority.password_file)
    assert signing.returncode == 1
    assert f"sign: the released sources differ from the commit ({changed})" in signing.stderr
    assert not (checkout / "signatures").exists()
    assert not (checkout / "build").exists()


def committed_release(signed, folder: Path) -> Path:
    """A copy of the signed release with its signatures committed."""
    checkout = with_signatures_of(signed[0], folder / "lock")
    git(checkout, "add", "signatures")
    git(checkout, "commit", "--quiet", "-m", f"Signatures of {VERSION}")
    return checkout


def released(signed, *names) -> list[Path]:
    return [signed[0] / "build" / "release" / name for name in names]


# Signing, or importing, over the signatures committed for the version,
# with an attestation of it committed besides where said: the arguments,
# and the committed files named, where they are in the version's folder.
OVER_COMMITTED = {
    "signing": (lambda signed, authority: ["--no-timestamp", authority.code_signing,
                                           authority.password_file], False,
                f"({MSI}.sig, lock.exe.sig, lockw.exe.sig, record)"),
    "signing an attested version": (lambda signed, authority: [
        "--no-timestamp", authority.code_signing, authority.password_file], True,
        f"(attestations/{'A' * 40}.asc, {MSI}.sig, lock.exe.sig, lockw.exe.sig, record)"),
    "importing the images": (lambda signed, authority: ["--import",
                                                        *released(signed, *DOWNLOADS[:2])],
                             False, f"({MSI}.sig, lock.exe.sig, lockw.exe.sig, record)"),
    "importing the MSI": (lambda signed, authority: ["--import", *released(signed, MSI)],
                          False, f"({MSI}.sig)"),
}


@pytest.mark.parametrize("arguments, attested, named", OVER_COMMITTED.values(),
                         ids=OVER_COMMITTED.keys())
def test_committed_signatures_are_never_replaced(signed, authority, tmp_path, arguments,
                                                 attested, named):
    checkout = committed_release(signed, tmp_path)
    if attested:
        attestation = checkout / SIGNATURES / "attestations" / f"{'A' * 40}.asc"
        attestation.parent.mkdir()
        attestation.write_text("an attestation\n")
        git(checkout, "add", "signatures")
        git(checkout, "commit", "--quiet", "-m", f"Attestation of {VERSION}")
    before = tree(checkout / "signatures")
    signing = script(checkout, "sign", *arguments(signed, authority))
    assert signing.returncode == 1
    assert f"sign: the signatures of this version are committed in {SIGNATURES}/ {named}" \
        in signing.stderr
    assert f"remove them first (git rm -r {SIGNATURES}) to sign anew" in signing.stderr
    assert tree(checkout / "signatures") == before


def test_signing_again_before_the_commit_replaces_the_signatures_whole(
        signed, authority, tmp_path):
    # The signatures of an earlier signing, not committed yet.
    checkout = with_signatures_of(signed[0], tmp_path / "lock")
    before = tree(checkout / SIGNATURES)
    signing = sign_in(checkout, authority, authority.password_file)
    assert signing.returncode == 0, signing.stdout + signing.stderr
    assert "LOCK_UNSIGNED" not in signing.stdout + signing.stderr
    after = tree(checkout / SIGNATURES)
    assert sorted(after) == sorted(before)
    # Signed anew, at another time, of the same bytes and sources.
    assert all(after[name] != before[name] for name in after if name.endswith(".sig"))
    assert read_record(checkout / SIGNATURES / RECORD)["sources"] == \
        read_record(signed[0] / SIGNATURES / RECORD)["sources"]
    assert sorted(path.name for path in (checkout / "signatures").iterdir()) == [VERSION]


def left_by_faketime(pid: str) -> list[str]:
    """What faketime left in /dev/shm, if the process was faketime: objects
    named by its process id, which a later faketime of that id trips on."""
    return [path.name for path in Path("/dev/shm").glob(f"*faketime_*_{pid}")]


# Where scripts/sign is stopped, by which signal, and whether again and
# again until it ends, as an impatient Ctrl-C does.
INTERRUPTS = {
    "SIGTERM while lockw.exe is signed": ("osslsigncode", "sign*lockw.exe", signal.SIGTERM, False),
    "SIGINT while the MSI is made": ("wixl", "", signal.SIGINT, False),
    "SIGTERM while the MSI is signed": ("osslsigncode", "sign*.msi", signal.SIGTERM, False),
    "SIGINT while the MSI is signed": ("osslsigncode", "sign*.msi", signal.SIGINT, False),
    "SIGINT again and again while the MSI is signed": ("osslsigncode", "sign*.msi",
                                                       signal.SIGINT, True),
}


@pytest.mark.parametrize("tool, pattern, number, again", INTERRUPTS.values(),
                         ids=INTERRUPTS.keys())
def test_an_interrupted_signing_leaves_the_signatures_as_they_were(
        signed, authority, tmp_path, tool, pattern, number, again):
    # The signatures of an earlier signing, not committed: a new one may
    # replace them, but only whole.
    checkout = with_signatures_of(signed[0], tmp_path / "lock")
    before = tree(checkout / "signatures")
    hanging = tmp_path / "hanging"
    hanging_tool(hanging, tool, pattern)
    marker = f"LOCK_TEST_RUN={secrets.token_hex(8)}"
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = {**os.environ, "PATH": f"{hanging}{os.pathsep}{os.environ['PATH']}",
           marker.split("=")[0]: marker.split("=")[1], "TMPDIR": str(scratch)}
    run = subprocess.Popen([checkout / "scripts" / "sign", "--no-timestamp",
                            authority.code_signing, authority.password_file],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    deadline = time.monotonic() + TIMEOUT
    while not (hanging / "reached").exists() and run.poll() is None:
        assert time.monotonic() < deadline, f"{tool} was never reached"
        time.sleep(0.2)
    assert run.poll() is None, run.communicate()
    run.send_signal(number)
    while again and run.poll() is None:
        time.sleep(0.01)
        run.send_signal(number)
    stdout, stderr = run.communicate(timeout=TIMEOUT)
    assert run.returncode == 128 + number, stdout + stderr
    assert f"sign: interrupted ({number.name}); {SIGNATURES}/ left as it was" in stderr
    assert "Traceback" not in stderr, stderr
    assert tree(checkout / "signatures") == before
    assert sorted(path.name for path in (checkout / "signatures").iterdir()) == [VERSION]
    assert processes_with(marker) == []
    assert list(scratch.iterdir()) == []
    # wixl's parent is faketime, which leaves objects behind when ended.
    assert left_by_faketime((hanging / "reached").read_text().strip()) == []


def test_a_signing_killed_outright_leaves_its_scratch_to_the_next_run(signed, authority,
                                                                     tmp_path):
    """SIGKILL while lockw.exe is signed: its work ends all the same, and the
    scratch folder that it could not remove is removed by the next run,
    which says so, whatever that run comes to (here a key that is not
    there)."""
    checkout = with_signatures_of(signed[0], tmp_path / "lock")
    hanging = tmp_path / "hanging"
    hanging_tool(hanging, "osslsigncode", "sign*lockw.exe")
    marker = f"LOCK_TEST_RUN={secrets.token_hex(8)}"
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = {**os.environ, marker.split("=")[0]: marker.split("=")[1], "TMPDIR": str(scratch)}
    run = subprocess.Popen([checkout / "scripts" / "sign", "--no-timestamp",
                            authority.code_signing, authority.password_file],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True,
                           env={**env, "PATH": f"{hanging}{os.pathsep}{os.environ['PATH']}"})
    deadline = time.monotonic() + TIMEOUT
    while not (hanging / "reached").exists() and run.poll() is None:
        assert time.monotonic() < deadline, "osslsigncode was never reached"
        time.sleep(0.2)
    run.kill()
    run.wait()
    left = list(scratch.iterdir())
    assert [folder.name.startswith("lock-sign-") for folder in left] == [True]
    while processes_with(marker):
        assert time.monotonic() < deadline, processes_with(marker)
        time.sleep(0.2)
    again = script(checkout, "sign", "--no-timestamp", tmp_path / "absent.p12",
                   authority.password_file, env=env)
    assert again.returncode == 1, again.stderr
    assert f"sign: removed {left[0]}, which an earlier run left\n" in again.stderr
    assert list(scratch.iterdir()) == []


def test_verify_accepts_the_release(signed, rebuilt):
    downloads = [signed[0] / "build" / "release" / name for name in DOWNLOADS]
    verifying = script(rebuilt, "verify", *downloads)
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    for program in PROGRAMS:
        assert f"{program}.exe: without its signature the same bytes as the {program}.exe" \
            in verifying.stdout
    assert f"{MSI}: with its signature on the one built here, the same bytes as the {MSI}" \
        in verifying.stdout
    assert verifying.stdout.count("its signature's digest fits it") == 3
    assert verifying.stdout.count("its signature is the one committed here") == 3
    assert verifying.stdout.count("signed by /CN=lock test signer, timestamped ") == 3


@pytest.mark.parametrize("name", RELEASE_FILES)
def test_verify_refuses_a_file_with_one_byte_changed(signed, rebuilt, tmp_path, name):
    data = bytearray((signed[0] / "build" / "release" / name).read_bytes())
    # In the code of an image, an entry of the ZIP, the MSI, a digest of the
    # bill, the second line of SHA256SUMS.
    data[len(data) // 3] ^= 0x01
    download = tmp_path / name
    download.write_bytes(data)
    verifying = script(rebuilt, "verify", download)
    assert verifying.returncode == 1, verifying.stdout + verifying.stderr
    assert "differs" in verifying.stdout or "does not fit" in verifying.stdout


def test_verify_says_what_differs_when_the_download_differs(signed, rebuilt, tmp_path):
    # The same sources and toolchain as the signer's: the download is at fault.
    data = bytearray((signed[0] / "build" / "release" / "lock.exe").read_bytes())
    data[len(data) // 3] ^= 0x01
    download = tmp_path / "lock.exe"
    download.write_bytes(data)
    verifying = script(rebuilt, "verify", download)
    assert "so it is the download that differs from the release" in verifying.stdout

    # Another toolchain here than the signer's: it says which package.
    checkout = with_signatures_of(rebuilt, tmp_path / "lock")
    change_compiler_version(checkout)
    git(checkout, "add", "signatures")
    git(checkout, "commit", "--quiet", "-m", f"Signatures of {VERSION}")
    git(checkout, "tag", TAG)
    verifying = script(checkout, "verify", download)
    assert verifying.returncode != 0
    assert "this toolchain builds other bytes than the signer's: " \
        "g++-mingw-w64-i686-win32 0.0-signer for the signer" in verifying.stdout


def test_verify_reports_a_missing_file_and_checks_the_others(signed, rebuilt, tmp_path):
    good = [signed[0] / "build" / "release" / name for name in ("lock.exe", MSI)]
    missing = tmp_path / "no such folder" / "lockw.exe"
    verifying = script(rebuilt, "verify", good[0], missing, good[1])
    assert verifying.returncode == 2, verifying.stdout + verifying.stderr
    assert f"{missing}: cannot be read: No such file or directory" in verifying.stdout
    assert "Traceback" not in verifying.stderr
    assert verifying.stdout.count("its signature is the one committed here") == 2


def test_the_scripts_leave_the_checkouts_as_they_were(signed, rebuilt):
    # After signing, building and verifying, run as a user runs them: with
    # nothing written beside the sources, compiled modules included.
    for checkout in (signed[0], rebuilt):
        assert git(checkout, "status", "--porcelain", "--ignored").stdout == "!! build/\n"
