"""scripts/verify as the release manager's guide has a user run it: in a
clone of the project, whatever it has checked out, on the files downloaded.
Every file gets a verdict, on one line each, whatever its name and whatever
it holds: the published bytes pass, another certificate's signature, a file
that is none of the release's, a file that is no regular file, a version
that the clone has no tag of, and a machine that cannot build the signer's
bytes are each named as such, and never blamed on the download. Each
version is built from its tag, in a tree of its own that the next call
reuses, and files of two versions in one call each get theirs.

Signed with a throwaway authority made here, without a timestamp.

Covers: scripts/verify (scripts/trust/verify.py, download.py, verdicts.py,
tag.py, signed_by.py) and scripts/builder/mismatch.py's
explanations."""

import json
import os
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

import rebuilding
from builder.buildinfo import DEBIAN
from edits import edit_record, set_version
from rebuilding import as_nobody, users_folder  # noqa: F401 (a fixture)
from builder.shown import shown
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
    said = {shown(file): [] for file in files}
    for line in verifying.stdout.splitlines():
        name = next((name for name in said if line.startswith(f"{name}: ")), None)
        assert name is not None, f"a line of no file's: {line!r}"
        said[name].append(line[len(name) + 2:])
    assert all(said.values()), f"no verdict on some file: {verifying.stdout}"
    return said


def test_every_published_file_is_what_the_tag_builds(tag, published):
    verifying = script(tag, "verify", *published.values())
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    said = verdicts(verifying, published.values())
    assert "differ" not in verifying.stdout
    for name in (ZIP, f"lock-{VERSION}-win32.spdx.json", "SHA256SUMS"):
        assert said[shown(published[name])][0].startswith(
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
    lines = verdicts(verifying, [download])[shown(download)]
    assert "signed by /CN=lock test other signer, not timestamped" in lines[2]
    assert "its signature is not the one committed here for this version" in lines


@pytest.fixture(scope="module")
def expired_certificate(authority) -> Path:
    """Valid for two days from nine days ago: expired a week ago."""
    return authority.certificate("expired signer", "codeSigning", clock="-9d")


# An image signed without a timestamp, by a certificate valid now or one
# expired since it signed (at a clock of eight days ago): what its verdict
# says of when it stops verifying.
UNTIMESTAMPED = {
    "valid": ("other_certificate", [], "not timestamped: it stops verifying when its "
              "certificate expires, "),
    "expired since": ("expired_certificate", ["faketime", "-f", "-8d"], "not timestamped: it "
                      "stopped verifying when its certificate expired, "),
}


@pytest.mark.parametrize("certificate, clock, said", UNTIMESTAMPED.values(), ids=UNTIMESTAMPED)
def test_an_untimestamped_signature_says_whether_its_certificate_has_expired(
        request, tag, signed, authority, tmp_path, certificate, clock, said):
    download = tmp_path / "lock.exe"
    signing = subprocess.run(
        [*clock, "osslsigncode", "sign", "-pkcs12", request.getfixturevalue(certificate),
         "-readpass", authority.password_file, "-h", "sha256", "-n", "lock",
         "-in", signed / "build" / "release" / "unsigned" / "lock.exe", "-out", download],
        stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert signing.returncode == 0, signing.stdout + signing.stderr
    verifying = script(tag, "verify", download)
    lines = verdicts(verifying, [download])[shown(download)]
    assert any(said in line for line in lines), lines


@pytest.fixture(scope="module")
def older(tmp_path_factory) -> Path:
    """The release files of another version, built unsigned."""
    folder = tmp_path_factory.mktemp("older")
    copy = rebuilding.copy_sources(folder / "lock")
    set_version(copy, OLDER)
    build = rebuilding.build(copy, folder / "build", ["sums"],
                             {**os.environ, "SOURCE_DATE_EPOCH": "1700000000"})
    return build


def test_another_versions_files_are_not_checked_without_its_tag(tag, older):
    files = [older / name.replace(VERSION, OLDER) for name in RELEASE_FILES]
    verifying = script(tag, "verify", *files)
    assert verifying.returncode == 2, verifying.stdout + verifying.stderr
    for file, lines in verdicts(verifying, files).items():
        assert len(lines) == 1, lines
        assert re.fullmatch(rf"not checked: it is of lock {OLDER}, and this clone has "
                            rf"no tag v{OLDER} to build that version from: fetch the "
                            r"project's tags \(git fetch --tags\) and verify again",
                            lines[0]), lines


def test_files_of_two_versions_each_get_theirs_in_a_clone_of_neither(signed, older, tmp_path):
    """A clone of a later commit than either tag, of another version, where
    the older version was tagged too: each file is built from its own tag,
    the version that it names."""
    checkout = clone(signed, tmp_path / "lock")
    git(checkout, "checkout", "--quiet", "-b", "main")
    # The older version as the older fixture built it: unsigned, at its date.
    set_version(checkout, OLDER)
    git(checkout, "rm", "--quiet", "-r", "signatures")
    git(checkout, "commit", "--quiet", "--all", "-m", f"{OLDER}",
        env={"GIT_COMMITTER_DATE": "@1700000000 +0000"})
    git(checkout, "tag", f"v{OLDER}")
    # Then main moves on, past both, to a version of its own.
    git(checkout, "reset", "--quiet", "--hard", TAG)
    set_version(checkout, "2.0.0")
    git(checkout, "commit", "--quiet", "--all", "-m", "Towards 2.0.0")
    files = [*(signed / "build" / "release" / name for name in RELEASE_FILES),
             *(older / name.replace(VERSION, OLDER) for name in RELEASE_FILES)]
    verifying = script(checkout, "verify", *files)
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    said = verdicts(verifying, files)
    for name in (ZIP, f"lock-{VERSION}-win32.spdx.json", "SHA256SUMS"):
        for version in (VERSION, OLDER):
            file = (signed / "build" / "release" / name) if version == VERSION else \
                older / name.replace(VERSION, OLDER)
            assert said[shown(file)][0].startswith(
                f"the same bytes as the {name.replace(VERSION, version)} built here"), said
    for version in (VERSION, OLDER):
        assert f"building lock {version} from its tag, in {checkout}/build/verify/v{version}/" \
            "source" in verifying.stderr


def test_the_tree_of_a_tag_is_reused_and_made_anew_once_the_tag_moves(signed, published,
                                                                      tmp_path):
    checkout = clone(signed, tmp_path / "lock")
    files = [published["lock.exe"], published[ZIP]]
    first = script(checkout, "verify", *files)
    assert first.returncode == 0, first.stdout + first.stderr
    made = f"verify: making the sources of the tag {TAG} in {checkout}/build/verify/{TAG}"
    assert made in first.stderr
    again = script(checkout, "verify", *files)
    assert again.returncode == 0, again.stdout + again.stderr
    assert made not in again.stderr
    assert again.stdout == first.stdout
    # A tag moved to a commit that changed a released source, and what an
    # interrupted call left beside the tree: both replaced, and the release
    # that the tag now names refused to be built.
    source = checkout / "build" / "verify" / TAG / "source"
    (source / "left by an earlier commit").write_text("")
    (source.parent / ".source-interrupted").mkdir()
    readme = checkout / "src" / "README.txt.in"
    readme.write_text(readme.read_text() + "\nChanged after the signing.\n")
    git(checkout, "commit", "--quiet", "--all", "-m", "Retagged")
    git(checkout, "tag", "--force", TAG)
    moved = script(checkout, "verify", *files)
    assert made in moved.stderr
    assert moved.returncode == 2, moved.stdout + moved.stderr
    assert not (source / "left by an earlier commit").exists()
    assert sorted(path.name for path in source.parent.iterdir()) == ["commit", "source"]
    # Said as it is to someone who verifies the tag, who can neither raise
    # the version nor check out another tag.
    commit = git(checkout, "rev-parse", "HEAD").stdout.strip()
    for lines in verdicts(moved, files).values():
        assert lines == [f"not checked: the tag {TAG} no longer holds the signed sources: it "
                         f"names commit {commit}, whose sources are not those recorded when "
                         f"lock {VERSION} was signed ({source}/signatures/{VERSION}/record), so "
                         "the release cannot be checked against them"], lines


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
    "a folder": (lambda path, published: path.mkdir(), "cannot be read: is a folder, not a regular file"),
    # Neither waited on nor read: a FIFO that no one writes, a device without end.
    "a FIFO": (lambda path, published: os.mkfifo(path),
               "cannot be read: is a named pipe (FIFO), not a regular file"),
    "a device": (lambda path, published: path.symlink_to("/dev/zero"),
                 "cannot be read: is a device, not a regular file"),
}


def test_each_file_gets_its_verdict_on_lines_of_its_own(tag, published, tmp_path):
    files = []
    for name, (make, _) in ODD_FILES.items():
        files.append(tmp_path / name)
        make(files[-1], published)
    verifying = script(tag, "verify", *files)
    said = verdicts(verifying, files)
    for file, (_, message) in zip(files, ODD_FILES.values()):
        assert any(line.startswith(message) for line in said[shown(file)]), \
            (file, said[shown(file)])
    assert verifying.returncode == 1
    assert "Traceback" not in verifying.stderr


def listing(published, edit) -> bytes:
    """The published SHA256SUMS, its lines as `edit` gives them back."""
    lines = published["SHA256SUMS"].read_text().splitlines(keepends=True)
    return "".join(edit(lines)).encode()


# SHA256SUMS downloads that list the right digests but differ all the same:
# how each is made, and the lines of verify's verdict that say why.
SUMS_DOWNLOADS = {
    "CR LF": (lambda lines: [line.replace("\n", "\r\n") for line in lines],
              [f"line {number} ends in CR LF, where the one built here ends each line in LF "
               "alone" for number in (1, 2, 3)]),
    "a name listed again": (lambda lines: [*lines, lines[0]],
                            [f"line 4 lists {ZIP} again, as line 1 does"]),
    "a path out of its folder": (lambda lines: [*lines, lines[0].replace("  ", "  ../")],
                                 [f"line 4 names ../{ZIP}, a path that leads out of its "
                                  "folder"]),
    "an absolute path": (lambda lines: [*lines, lines[0].replace("  ", "  /tmp/")],
                         [f"line 4 names an absolute path, /tmp/{ZIP}, not a file beside it"]),
}


@pytest.mark.parametrize("edit, faults", SUMS_DOWNLOADS.values(), ids=SUMS_DOWNLOADS)
def test_a_sums_download_that_differs_says_which_line_and_why(tag, published, tmp_path, edit,
                                                              faults):
    download = tmp_path / "SHA256SUMS"
    download.write_bytes(listing(published, edit))
    verifying = script(tag, "verify", download)
    assert verifying.returncode == 1, verifying.stdout + verifying.stderr
    lines = verdicts(verifying, [download])[shown(download)]
    assert lines[1:-1] == faults, lines


# What a terminal takes for a command: a colour, clearing the screen, a
# window title ended by a bell.
ESCAPES = "\x1b[31m\x1b[2J\x1b]0;title\x07"


def zip_of_version(path: Path, published) -> None:
    with zipfile.ZipFile(path, "w") as package:
        package.writestr(f"lock-{VERSION}{ESCAPES}-win32/bin/lock.exe", "")


def sums_of_version(path: Path, published) -> None:
    path.write_text(f"{'0' * 64}  lock-{VERSION}{ESCAPES}-win32.zip\n")


def bill_of_version(path: Path, published) -> None:
    document = json.loads(published[f"lock-{VERSION}-win32.spdx.json"].read_text())
    for package in document["packages"]:
        if package.get("SPDXID") == "SPDXRef-Package-lock":
            package["versionInfo"] = f"{VERSION}{ESCAPES}"
    path.write_text(json.dumps(document))


def image_of_version(path: Path, published) -> None:
    """lock.exe with its version resource's ProductVersion, UTF-16 as
    every value there is, made as long of other characters."""
    data = published["lock.exe"].read_bytes()
    key = "ProductVersion\0".encode("utf-16-le")
    start = data.index(key) + len(key)
    start += data[start:].index(VERSION.encode("utf-16-le"))
    other = ("1" + ESCAPES)[:len(VERSION)].encode("utf-16-le")
    path.write_bytes(data[:start] + other + data[start + len(other):])


def attestations_named(path: Path, published) -> None:
    """Attestations without the SHA256SUMS beside them that they sign, which
    verify names as it looks for it there."""
    path.write_text("-----BEGIN PGP SIGNATURE-----\n\nnot one\n-----END PGP SIGNATURE-----\n")


# A name or a version read from inside a file, or an odd name of a file that
# verify reads beside another: how each is made, and what verify says, as
# its one line must show it.
ESCAPED_INSIDE = {
    "the ZIP's top folder": ("lock.zip", zip_of_version, VERSION + shown(ESCAPES)),
    "a SHA256SUMS name": ("SHA256SUMS", sums_of_version, VERSION + shown(ESCAPES)),
    "the bill's versionInfo": ("lock.spdx.json", bill_of_version, VERSION + shown(ESCAPES)),
    "the image's version resource": ("lock.exe", image_of_version,
                                     shown(("1" + ESCAPES)[:len(VERSION)])),
    "the path of an .asc": (f"SHA256SUMS{ESCAPES}.asc", attestations_named,
                            f"SHA256SUMS{shown(ESCAPES)}"),
}


@pytest.mark.parametrize("name, make, said", ESCAPED_INSIDE.values(), ids=ESCAPED_INSIDE)
def test_what_a_file_names_reaches_the_terminal_escaped(tag, published, tmp_path, name, make,
                                                         said):
    file = tmp_path / name
    make(file, published)
    verifying = script(tag, "verify", file)
    assert verifying.returncode != 0, verifying.stdout + verifying.stderr
    assert "\x1b" not in verifying.stdout + verifying.stderr
    assert "\x07" not in verifying.stdout + verifying.stderr
    lines = verdicts(verifying, [file])[shown(file)]
    assert any(said in line for line in lines), lines
    assert "Traceback" not in verifying.stderr


def test_attestations_checked_where_there_are_no_keys_say_where_the_keys_are(tag, published,
                                                                             tmp_path):
    # A clone of the tag: the keys are committed after it.
    asc = tmp_path / "SHA256SUMS.asc"
    attestations_named(asc, published)
    shutil.copyfile(published["SHA256SUMS"], tmp_path / "SHA256SUMS")
    verifying = script(tag, "verify", asc)
    assert verifying.returncode == 1, verifying.stdout + verifying.stderr
    assert verdicts(verifying, [asc])[shown(asc)][-1] == (
        "this checkout holds no keys in keys/: the release steps commit them after the tag, "
        "so check it in a clone of the main branch, or in this one once it has checked that "
        "out (git checkout main)")


def test_a_file_of_two_gibibytes_is_read_in_pieces(tag, tmp_path):
    # A ZIP's first bytes, then nothing: compared, never held whole.
    large = tmp_path / ZIP
    with open(large, "wb") as opened:
        opened.write(b"PK\x03\x04")
        opened.truncate(2 * 1024 ** 3 + 1)
    verifying = script(tag, "verify", large, wrapper=["prlimit", f"--data={1024 ** 3}"])
    assert verifying.returncode == 1, verifying.stdout + verifying.stderr
    lines = verdicts(verifying, [large])[shown(large)]
    assert lines[0].startswith(f"differs from the {ZIP} built here"), lines
    assert "Traceback" not in verifying.stderr


def retagged(checkout: Path, message: str) -> None:
    """What was changed in the clone committed, and the tag moved onto it:
    verify builds what the tag names, never what is checked out."""
    git(checkout, "commit", "--quiet", "--all", "-m", message)
    git(checkout, "tag", "--force", TAG)


def signed_on_the_other_debian(checkout: Path) -> None:
    edit_record(checkout / "signatures" / VERSION / "record", {DEBIAN: OTHER_DEBIAN})
    retagged(checkout, "Signed on the other Debian release")


def without_rebuild(checkout: Path) -> dict:
    git(checkout, "rm", "--quiet", "scripts/rebuild")
    retagged(checkout, "Without scripts/rebuild")
    return {}


def not_root(checkout: Path) -> dict:
    if not (checkout / "scripts" / "rebuild").exists():
        pytest.skip("this checkout has no scripts/rebuild to be refused")
    subprocess.run(["chown", "-R", "nobody:nogroup", checkout], check=True)
    return {"wrapper": as_nobody(checkout.parent)}


def downloads_of(folder: Path, published: dict) -> list[Path]:
    """The published files, copied where another user can read them."""
    (folder / "downloads").mkdir()
    return [Path(shutil.copy(file, folder / "downloads")) for file in published.values()]


# Where this machine cannot build the signer's bytes and scripts/rebuild
# cannot either: why, and what every file is told.
CANNOT_REBUILD = {
    "no scripts/rebuild": (without_rebuild, "and the tag has no scripts/rebuild"),
    "not root": (not_root, "and scripts/rebuild could not rebuild it: "),
}


@pytest.mark.parametrize("obstacle, reason", CANNOT_REBUILD.values(), ids=CANNOT_REBUILD)
def test_a_release_that_cannot_be_rebuilt_here_is_not_checked(signed, published, users_folder,
                                                              obstacle, reason):
    checkout = clone(signed, users_folder / "lock")
    signed_on_the_other_debian(checkout)
    options = obstacle(checkout)
    downloads = downloads_of(users_folder, published)
    verifying = script(checkout, "verify", *downloads, **options)
    assert verifying.returncode == 2, verifying.stdout + verifying.stderr
    assert f"lock {VERSION} was signed on Debian {OTHER_DEBIAN}, and this machine runs " \
        f"Debian {THIS_DEBIAN}: rebuilding it in a fresh Debian {OTHER_DEBIAN} root with " \
        "scripts/rebuild" in verifying.stderr
    for lines in verdicts(verifying, downloads).values():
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
    lines = verdicts(verifying, [published[ZIP]])[shown(published[ZIP])]
    assert lines[-1].startswith("it was built on another Debian release than the signer's "
                                f"(Debian {OTHER_DEBIAN} for the signer, {THIS_DEBIAN} here)")
    assert "date" not in verifying.stdout


def test_a_clone_that_cannot_be_written_leaves_every_file_not_checked(signed, published,
                                                                      users_folder):
    if os.geteuid() != 0:
        pytest.skip("another user's clone takes root to make")
    checkout = clone(signed, users_folder / "lock")
    downloads = downloads_of(users_folder, published)
    verifying = script(checkout, "verify", *downloads, wrapper=as_nobody(users_folder))
    assert verifying.returncode == 2, verifying.stdout + verifying.stderr
    for lines in verdicts(verifying, downloads).values():
        assert len(lines) == 1, lines
        assert lines[0].startswith(f"not checked: this clone cannot be written here "
                                   f"({checkout}/build: Permission denied), and verify builds "
                                   f"the tag {TAG} in it: verify in a clone of your own"), lines
    assert not (checkout / "build").exists()


# How verify is called without a file to check: its arguments, exit status,
# and the first line of what it says, on standard output or standard error.
USAGE = "usage: verify [--archive URL]... FILE..."
ARGUMENTS = {
    "--help": (["--help"], 0, "stdout", USAGE),
    "-h": (["-h"], 0, "stdout", USAGE),
    "nothing": ([], 2, "stderr", f"verify: the following arguments are required: FILE; {USAGE}"),
    "an archive and no file": (["--archive", "file:///var/tmp/archive/"], 2, "stderr",
                               f"verify: the following arguments are required: FILE; {USAGE}"),
    "--archive without its URL": (["lock.exe", "--archive"], 2, "stderr",
                                  f"verify: argument --archive: expected one argument; {USAGE}"),
    "unknown option": (["--all", "lock.exe"], 2, "stderr",
                       "verify: unrecognized arguments: --all (a name that begins with - is "
                       f"given after --); {USAGE}"),
}


@pytest.mark.parametrize("arguments, status, stream, first", ARGUMENTS.values(), ids=ARGUMENTS)
def test_verify_without_files_says_how_to_call_it_and_builds_nothing(signed, tmp_path, arguments,
                                                                     status, stream, first):
    checkout = clone(signed, tmp_path / "lock")
    verifying = script(checkout, "verify", *arguments)
    assert verifying.returncode == status, verifying.stdout + verifying.stderr
    assert getattr(verifying, stream).splitlines()[0] == first
    assert not (checkout / "build").exists()
