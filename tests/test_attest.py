"""Attestations: the release manager and a rebuilder each sign the same
SHA256SUMS with an OpenPGP key of their own (scripts/attest); every build
gathers the committed attestations into SHA256SUMS.asc, which gpgv accepts
with a keyring made from keys/, and scripts/verify says whose each is.

Every key is a throwaway one, made here in a GnuPG home of its own without a
passphrase; nothing of the machine's own keyrings is read.

Covers: scripts/attest (scripts/trust/vouching.py), the build's SHA256SUMS.asc
(scripts/builder/attestation_check.py, armour.py) and scripts/verify's word on
attestations (scripts/trust/attested_sums.py, verify.py)."""

import os
import re
import secrets
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from builder.armour import LARGEST
from rebuilding import SOURCE_DIR
from builder.shown import shown
from edits import set_version
from hanging import hanging_tool, processes_with
from signing import (BILL, MSI, RELEASE_FILES, VERSION, ZIP, authority, follow,  # noqa: F401
                     git, release_steps, script, timestamps)
# A release signed on the other Debian release, a fixture; and whether roots can be made here.
from test_rebuild import signed_elsewhere, why_no_roots  # noqa: F401
from test_release import TAG, forge, signed  # noqa: F401 (the signed release, a fixture)

SUMS = "SHA256SUMS"
ASC = "SHA256SUMS.asc"
ATTESTATIONS = Path("signatures") / VERSION / "attestations"
# Making a fresh root and building in it, downloads included, on a busy machine.
REBUILD_TIMEOUT = 900


def gnupg_home() -> Path:
    """A private GnuPG home. In the system's temporary folder, whose path is
    short: gpg's agent puts its sockets in the home, and a socket's path
    cannot be longer than about 100 characters."""
    return Path(tempfile.mkdtemp(prefix="lock-gnupg-"))


# The moment that the days ago of the keys' clocks are counted from, fixed,
# so that each moment said is known to the second.
NOW = int(time.time())


def clock(days_ago: int) -> list[str]:
    """gpg's options to run as that many days ago, its clock stopped there."""
    return [f"--faked-system-time={NOW - days_ago * 86400}!"] if days_ago else []


def day(days_ago: int) -> str:
    """That many days ago, as the verdicts say a moment: in UTC, to the second."""
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(NOW - days_ago * 86400))


def retirement(days_ago: int) -> str:
    """That many days ago, as keys/<FINGERPRINT>.retired holds it."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(NOW - days_ago * 86400)) + "\n"


class GnuPG:
    """A private GnuPG home holding one signing key, with no passphrase. Made
    `days_ago` days ago where asked, and expiring `expires` after that; its
    e-mail address made of its name unless given."""

    def __init__(self, name: str, expires: str = "0", days_ago: int = 0, email: str = ""):
        folder = gnupg_home()
        self.home = folder
        email = email or f"{name.lower().replace(' ', '.')}@lock.invalid"
        self.user_id = f"{name} <{email}>"
        self.clock = clock(days_ago)
        parameters = folder / "parameters"
        parameters.write_text(
            "%no-protection\nKey-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\n"
            f"Name-Real: {name}\nName-Email: {email}\nExpire-Date: {expires}\n%commit\n")
        self.gpg(*self.clock, "--gen-key", parameters)
        listing = self.gpg("--with-colons", "--list-secret-keys").stdout
        self.fingerprint = next(line.split(":")[9] for line in listing.splitlines()
                                if line.startswith("fpr:"))

    @property
    def env(self) -> dict:
        return {**os.environ, "GNUPGHOME": str(self.home)}

    def gpg(self, *args, check=True) -> subprocess.CompletedProcess:
        return subprocess.run(["gpg", "--batch", *map(str, args)], env=self.env, check=check,
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def public_key(self) -> str:
        return self.gpg("--armor", "--export", self.fingerprint).stdout

    def secret_key(self) -> str:
        return self.gpg("--armor", "--export-secret-keys", self.fingerprint).stdout

    def sign(self, data: bytes, folder: Path, days_ago: int | None = None, *options) -> str:
        """An armoured detached signature over the data, made at the key's
        own time, or that many days ago, with gpg's options given."""
        (folder / "data").write_bytes(data)
        self.gpg(*(self.clock if days_ago is None else clock(days_ago)), *options, "--yes",
                 "--armor", "--detach-sign", "--output", folder / "data.asc", folder / "data")
        return (folder / "data.asc").read_text()

    def set_expiry(self, expires: str, days_ago: int = 0) -> None:
        """The key's expiry set anew, as its owner renews it, `expires` after
        the day that many days ago."""
        self.gpg(*clock(days_ago), "--quick-set-expire", self.fingerprint, expires)

    def revoke(self) -> None:
        """Imports the revocation certificate that gpg made with the key."""
        certificate = self.home / "openpgp-revocs.d" / f"{self.fingerprint}.rev"
        # gpg puts a colon before its armour, against importing it by mistake.
        (self.home / "revocation.asc").write_text(
            certificate.read_text().replace(":-----BEGIN", "-----BEGIN"))
        self.gpg("--import", self.home / "revocation.asc")

    def stop(self) -> None:
        subprocess.run(["gpgconf", "--kill", "all"], env=self.env, capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)


@pytest.fixture(scope="module")
def keys():
    """The release manager's, a rebuilder's, and one of a stranger to the
    project, each in a home of its own."""
    homes = {role: GnuPG(name) for role, name in
             [("manager", "Release Manager"), ("rebuilder", "Some Rebuilder"),
              ("stranger", "A Stranger")]}
    yield homes
    for home in homes.values():
        home.stop()


def attest(checkout: Path, home: GnuPG, *args) -> subprocess.CompletedProcess:
    return script(checkout, "attest", *args, env=home.env)


@pytest.fixture(scope="module")
def attested(signed, keys):
    """The release manager's checkout after the next steps of the guide's
    checklist, after those of the signed fixture, typed as they stand:
    scripts/attest, the attestation and the key committed, and pushed."""
    checkout = signed[0]
    lines = release_steps(4, 5)
    assert [line.split()[:2] for line in lines] == \
        [["scripts/attest"], ["git", "add"], ["git", "push"]]
    attesting = follow(checkout, lines, {"1.0.0": VERSION}, keys["manager"].env)[0]
    return checkout, attesting


def clone_of_the_tag(folder: Path, signed) -> Path:
    checkout = folder / "lock"
    git(signed[0], "clone", "--quiet", "--branch", TAG, forge(signed), checkout)
    return checkout


@pytest.fixture(scope="module")
def rebuilder(tmp_path_factory, signed, keys):
    """A rebuilder's clone of the tag, elsewhere, built and attested here."""
    checkout = clone_of_the_tag(tmp_path_factory.mktemp("rebuilder"), signed)
    attesting = attest(checkout, keys["rebuilder"])
    assert attesting.returncode == 0, attesting.stdout + attesting.stderr
    return checkout, attesting


@pytest.fixture(scope="module")
def both(tmp_path_factory, signed, attested, rebuilder, keys):
    """The project's repository once the rebuilder's attestation and key have
    been committed, cloned again and built."""
    checkout = tmp_path_factory.mktemp("both") / "lock"
    branch = git(attested[0], "branch", "--show-current").stdout.strip()
    git(attested[0], "clone", "--quiet", "--branch", branch, forge(signed), checkout)
    fingerprint = keys["rebuilder"].fingerprint
    for path in (ATTESTATIONS / f"{fingerprint}.asc", Path("keys") / f"{fingerprint}.asc"):
        (checkout / path).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(rebuilder[0] / path, checkout / path)
    git(checkout, "add", "keys", ATTESTATIONS)
    git(checkout, "commit", "-m", f"Attestation of {VERSION} by a rebuilder")
    building = script(checkout, "build")
    assert building.returncode == 0, building.stdout + building.stderr
    return checkout


def built(checkout: Path, name: str) -> Path:
    return checkout / "build" / "release" / name


def test_the_release_manager_attests_and_commits_the_attestation(attested, keys):
    checkout, attesting = attested
    fingerprint = keys["manager"].fingerprint
    attestation = checkout / ATTESTATIONS / f"{fingerprint}.asc"
    assert f"written to {ATTESTATIONS / fingerprint}.asc" in attesting.stdout
    assert "Commit it: git add" in attesting.stdout
    # The key was not the project's yet: its public half is written for review.
    assert (checkout / "keys" / f"{fingerprint}.asc").read_text() == \
        keys["manager"].public_key()
    assert attestation.read_text().startswith("-----BEGIN PGP SIGNATURE-----")
    assert git(checkout, "status", "--porcelain").stdout == ""
    assert built(checkout, ASC).read_text() == attestation.read_text()


def test_the_rebuilder_attests_the_same_bytes_from_a_clone_of_the_tag(attested, rebuilder):
    assert built(rebuilder[0], SUMS).read_bytes() == built(attested[0], SUMS).read_bytes()


def unsigned_build(checkout: Path) -> None:
    """The release's files built unsigned on purpose, whose SHA256SUMS is
    not the release's."""
    building = script(checkout, "build", env={**os.environ, "LOCK_UNSIGNED": "1"})
    assert building.returncode == 0, building.stdout + building.stderr


def later_commits_build(checkout: Path) -> None:
    """A later commit, of other released bytes, built; then the tag checked
    out again."""
    readme = checkout / "README.md"
    readme.write_text(readme.read_text() + "\nChanged after the tag.\n")
    git(checkout, "commit", "--quiet", "--all", "-m", "After the tag")
    building = script(checkout, "build", env={**os.environ, "LOCK_UNSIGNED": "1"})
    assert building.returncode == 0, building.stdout + building.stderr
    git(checkout, "checkout", "--quiet", TAG)


# What a rebuilder's clone of the tag holds in build/release before
# scripts/attest: a SHA256SUMS that is not the release's.
STALE_BUILDS = {"unsigned on purpose": unsigned_build, "of a later commit": later_commits_build}


@pytest.mark.parametrize("stale", STALE_BUILDS.values(), ids=STALE_BUILDS)
def test_attest_builds_the_release_whatever_was_built_before(tmp_path, signed, attested, keys,
                                                             stale):
    checkout = clone_of_the_tag(tmp_path, signed)
    stale(checkout)
    published = built(attested[0], SUMS).read_bytes()
    assert built(checkout, SUMS).read_bytes() != published
    attesting = attest(checkout, keys["rebuilder"])
    assert attesting.returncode == 0, attesting.stdout + attesting.stderr
    assert built(checkout, SUMS).read_bytes() == published
    (tmp_path / SUMS).write_bytes(published)
    checking = keys["rebuilder"].gpg(
        "--verify", checkout / ATTESTATIONS / f"{keys['rebuilder'].fingerprint}.asc",
        tmp_path / SUMS, check=False)
    assert checking.returncode == 0, checking.stderr


def test_a_rebuilder_attests_from_a_fresh_machine(request, tmp_path, keys):
    """A release signed on the other Debian release, attested here from a
    fresh root of that release (scripts/attest --rebuild)."""
    if why_no_roots():
        pytest.skip(f"no fresh machine: {why_no_roots()}")
    released = request.getfixturevalue("signed_elsewhere")
    checkout = tmp_path / "rebuilder" / "lock"
    git(tmp_path, "clone", "--quiet", "--branch", TAG, released / "lock.git", checkout)
    here = attest(checkout, keys["rebuilder"])
    assert here.returncode != 0
    assert "attest it with --rebuild, which builds it as the signer did" in here.stderr, \
        here.stdout + here.stderr
    attesting = subprocess.run([checkout / "scripts" / "attest", "--rebuild"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=REBUILD_TIMEOUT, env=keys["rebuilder"].env)
    assert attesting.returncode == 0, attesting.stdout + attesting.stderr
    assert "rebuild: built in" in attesting.stdout, attesting.stdout
    # What it attests is what the release manager published, on the other
    # Debian release.
    assert built(checkout, SUMS).read_bytes() == (released / "downloads" / SUMS).read_bytes()
    assert built(checkout, ASC).read_text() == \
        (checkout / ATTESTATIONS / f"{keys['rebuilder'].fingerprint}.asc").read_text()


# What attest writes that a kill may cut short: the key's public half in
# keys/, and the attestation.
WRITTEN = {"the key": lambda fingerprint: Path("keys") / f"{fingerprint}.asc",
           "the attestation": lambda fingerprint: ATTESTATIONS / f"{fingerprint}.asc"}


@pytest.mark.parametrize("file", WRITTEN.values(), ids=WRITTEN)
def test_attest_killed_as_it_writes_leaves_nothing_cut_short(tmp_path, signed, keys, file,
                                                             monkeypatch):
    """SIGKILL the moment that attest first writes to the file, or to the
    one beside its folder that it renames to it: the file is left as it was
    or whole, the build takes what is there, and attest, run again,
    finishes the job, and removes the scratch folder that the killed run
    left in TMPDIR, saying so."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    checkout = clone_of_the_tag(tmp_path, signed)
    home = keys["stranger"]
    target = checkout / file(home.fingerprint)
    target.parent.mkdir(parents=True, exist_ok=True)
    staged = target.parent.parent / f".{target.parent.name}-{target.name}.new"
    killing = ("strace", "-f", "-o", "/dev/null", "-P", target, "-P", staged,
               "-e", "trace=write,sendfile,copy_file_range",
               "-e", "inject=write,sendfile,copy_file_range:signal=KILL")
    # Built first, so that strace follows attest alone, not the compilers.
    building = script(checkout, "build")
    assert building.returncode == 0, building.stdout + building.stderr
    killed = script(checkout, "attest", env=home.env, wrapper=killing)
    assert killed.returncode != 0, killed.stdout + killed.stderr
    assert not target.exists() or target.read_text().endswith("-----\n")
    left = [folder for folder in scratch.iterdir() if folder.name.startswith("lock-attestation-")]
    building = script(checkout, "build")
    assert building.returncode == 0, building.stdout + building.stderr
    attesting = attest(checkout, home)
    assert attesting.returncode == 0, attesting.stdout + attesting.stderr
    for folder in left:
        assert f"attest: removed {folder}, which an earlier run left\n" in attesting.stderr
    assert list(scratch.iterdir()) == [], attesting.stderr
    assert (checkout / "keys" / f"{home.fingerprint}.asc").read_text() == home.public_key()
    assert built(checkout, ASC).read_text() == \
        (checkout / ATTESTATIONS / f"{home.fingerprint}.asc").read_text()


def test_attest_interrupted_while_building_says_so(tmp_path, signed, keys):
    """Ctrl-C, to the whole process group as a terminal sends it, while
    attest builds: an interrupt, said as one, not a failed build."""
    checkout = clone_of_the_tag(tmp_path, signed)
    env = {key: value for key, value in keys["stranger"].env.items()
           if key != "PYTHONDONTWRITEBYTECODE"}
    started = subprocess.Popen([checkout / "scripts" / "attest"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env, start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 600
    while not (checkout / "build" / "release" / "unsigned").exists() and started.poll() is None:
        assert time.monotonic() < deadline, "attest never began building"
        time.sleep(0.1)
    os.killpg(started.pid, signal.SIGINT)
    stdout, stderr = started.communicate(timeout=300)
    assert started.returncode == 130, stdout + stderr
    assert stderr.endswith("attest: interrupted (SIGINT)\n"), stderr
    assert "failed" not in stderr, stderr


def test_attest_killed_outright_while_gpg_signs_leaves_no_gpg_running(tmp_path, signed, keys):
    """SIGKILL while gpg signs: gpg stays in the terminal's group, where it
    may ask for a passphrase, and is ended all the same. With a TMPDIR of
    its own, which holds the scratch folder that the killed run leaves."""
    checkout = clone_of_the_tag(tmp_path, signed)
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    folder = tmp_path / "hanging"
    marker = f"LOCK_TEST_GPG={secrets.token_hex(8)}"
    hanging_tool(folder, "gpg", "--detach-sign",
                 hanging=f'echo $$ > "{folder}/signing"; exec env {marker} sleep 600')
    env = {key: value for key, value in keys["stranger"].env.items()
           if key != "PYTHONDONTWRITEBYTECODE"}
    env.update(PATH=f"{folder}{os.pathsep}{env['PATH']}", TMPDIR=str(scratch))
    started = subprocess.Popen([checkout / "scripts" / "attest"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                               start_new_session=True)
    deadline = time.monotonic() + 600
    while not processes_with(marker) and started.poll() is None:
        assert time.monotonic() < deadline, "attest never reached gpg's signing"
        time.sleep(0.1)
    assert started.poll() is None, "attest ended before gpg signed"
    started.kill()
    started.wait(30)
    deadline = time.monotonic() + 60
    while processes_with(marker) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = processes_with(marker)
    if left:
        os.kill(int((folder / "signing").read_text()), signal.SIGKILL)
    assert left == [], "gpg ran on after attest was killed"


def guides_commands(heading: str, language: str) -> str:
    """The commands of the release manager's guide in the first block of
    the language after the heading."""
    guide = (SOURCE_DIR / "docs" / "releasing.md").read_text()
    section = guide[guide.index(f"\n{heading}\n"):]
    return section.split(f"```{language}\n", 1)[1].split("```", 1)[0]


def test_sha256sums_asc_holds_both_attestations_and_gpg_alone_accepts_it(both, keys, tmp_path):
    fingerprints = sorted(keys[role].fingerprint for role in ("manager", "rebuilder"))
    assert built(both, ASC).read_text() == "".join(
        (both / ATTESTATIONS / f"{fingerprint}.asc").read_text() for fingerprint in fingerprints)
    # The guide's commands for a user with gpg and without the project's
    # scripts, in a folder of the downloads and the project's keys/.
    downloads = tmp_path / "downloads"
    shutil.copytree(both / "keys", downloads / "keys")
    for name in (*RELEASE_FILES, ASC):
        shutil.copyfile(built(both, name), downloads / name)
    home = gnupg_home()
    env = {**os.environ, "GNUPGHOME": str(home), "LC_ALL": "C"}
    checking = subprocess.run(["sh", "-e", "-c", guides_commands("### With gpg alone, on "
                                                                 "Windows or anywhere", "sh")],
                              cwd=downloads, env=env, capture_output=True, text=True)
    subprocess.run(["gpgconf", "--kill", "all"], env=env, capture_output=True)
    shutil.rmtree(home)
    assert checking.returncode == 0, checking.stdout + checking.stderr
    for role in ("manager", "rebuilder"):
        # Once from gpg, once from gpgv.
        assert checking.stderr.count(f'Good signature from "{keys[role].user_id}"') == 2, \
            checking.stderr
    assert [line for line in checking.stdout.splitlines() if line.endswith(": OK")] == \
        [f"{name}: OK" for name in (ZIP, MSI, BILL)]


def test_verify_names_both_keys_and_counts_them(both, keys):
    verifying = script(both, "verify", built(both, ASC))
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    for role in ("manager", "rebuilder"):
        assert f"{built(both, ASC)}: good signature by {keys[role].user_id} " \
            f"({keys[role].fingerprint}) over {built(both, SUMS)} (lock {VERSION})" \
            in verifying.stdout
    assert f"{built(both, ASC)}: 2 of the project's 2 keys in keys/ vouch for SHA256SUMS " \
        f"(lock {VERSION})" \
        in verifying.stdout


# The release after this one, as far as its attestations go: a SHA256SUMS of
# its own names, signed by the release manager and the rebuilder.
NEXT = ".".join([*VERSION.split(".")[:-1], str(int(VERSION.split(".")[-1]) + 1)])

# Two releases' SHA256SUMS and SHA256SUMS.asc in the downloads, each path of
# one of the two versions, as a user keeps them, each given to verify in this
# order; and the SHA256SUMS over which each SHA256SUMS.asc is checked: that
# of its own version, in its own folder where it is there.
TWO_RELEASES = {
    "a folder each": ({f"{VERSION}/{SUMS}": VERSION, f"{VERSION}/{ASC}": VERSION,
                       f"{NEXT}/{SUMS}": NEXT, f"{NEXT}/{ASC}": NEXT},
                      {f"{VERSION}/{ASC}": f"{VERSION}/{SUMS}", f"{NEXT}/{ASC}": f"{NEXT}/{SUMS}"}),
    "renamed by a browser": ({SUMS: VERSION, ASC: VERSION, f"{SUMS} (1)": NEXT,
                              f"{SUMS} (1).asc": NEXT},
                             {ASC: SUMS, f"{SUMS} (1).asc": f"{SUMS} (1)"}),
    "the .asc renamed, and not its SHA256SUMS": ({f"{SUMS} (1).asc": NEXT, SUMS: NEXT},
                                                  {f"{SUMS} (1).asc": SUMS}),
    "the .asc alone, and both SHA256SUMS from elsewhere": (
        {f"{VERSION}/{SUMS}": VERSION, f"{NEXT}/{SUMS}": NEXT, f"signatures/{ASC}": NEXT},
        {f"signatures/{ASC}": f"{NEXT}/{SUMS}"}),
}


# What the next release's attestations are signed over where they vouch for
# nothing: other bytes than its SHA256SUMS.
NOTHING = "attestations of the next release over other bytes"


def lay_out(both, keys, folder: Path, files: dict[str, str]) -> Path:
    """The downloads: each file named, of its version (or NOTHING), in a
    folder of downloads that it returns."""
    published = built(both, SUMS).read_bytes()
    sums = {VERSION: published, NEXT: published.replace(VERSION.encode(), NEXT.encode())}
    signers = sorted((keys["manager"], keys["rebuilder"]), key=lambda key: key.fingerprint)
    signatures = {VERSION: built(both, ASC).read_text(),
                  NEXT: "".join(key.sign(sums[NEXT], folder) for key in signers),
                  NOTHING: "".join(key.sign(sums[NEXT] + b"\n", folder) for key in signers)}
    downloads = folder / "downloads"
    for name, version in files.items():
        (downloads / name).parent.mkdir(parents=True, exist_ok=True)
        if name.endswith(".asc"):
            (downloads / name).write_text(signatures[version])
        else:
            (downloads / name).write_bytes(sums[version])
    return downloads


@pytest.mark.parametrize("files, checked_as", TWO_RELEASES.values(), ids=TWO_RELEASES)
def test_each_releases_attestations_are_checked_against_its_own_sums(both, keys, tmp_path,
                                                                     files, checked_as):
    downloads = lay_out(both, keys, tmp_path, files)
    signers = sorted((keys["manager"], keys["rebuilder"]), key=lambda key: key.fingerprint)
    verifying = script(both, "verify", *(downloads / name for name in files))
    # This clone has no tag of the next version to check its SHA256SUMS with.
    assert verifying.returncode == 2, verifying.stdout + verifying.stderr
    assert ": BAD: " not in verifying.stdout, verifying.stdout
    for asc, over in checked_as.items():
        of = f"lock {files[asc]}"
        lines = [line for line in verifying.stdout.splitlines()
                 if line.startswith(f"{downloads / asc}: ")]
        assert lines == [*(f"{downloads / asc}: good signature by {key.user_id} "
                           f"({key.fingerprint}) over {downloads / over} ({of})"
                           for key in signers),
                         f"{downloads / asc}: 2 of the project's 2 keys in keys/ vouch for "
                         f"{Path(over).name} ({of})"], verifying.stdout


# Two releases' files where the next one's SHA256SUMS.asc vouches for nothing,
# so that each SHA256SUMS that it is checked against is named: the files laid
# out, those given to verify, and each SHA256SUMS that it must be checked
# against and no other, with its version. A SHA256SUMS beside it, given or
# not, is its own; else one given in its folder; else any given.
VOUCHING_FOR_NOTHING = {
    "a folder each": (
        {f"{VERSION}/{SUMS}": VERSION, f"{VERSION}/{ASC}": VERSION, f"{NEXT}/{SUMS}": NEXT,
         f"{NEXT}/{ASC}": NOTHING}, None, [(f"{NEXT}/{SUMS}", NEXT)]),
    "a folder each, its SHA256SUMS beside it and not given": (
        {f"{VERSION}/{SUMS}": VERSION, f"{NEXT}/{SUMS}": NEXT, f"{NEXT}/{ASC}": NOTHING},
        [f"{VERSION}/{SUMS}", f"{NEXT}/{ASC}"], [(f"{NEXT}/{SUMS}", NEXT)]),
    "renamed by a browser, in one folder": (
        {SUMS: VERSION, ASC: VERSION, f"{SUMS} (1)": NEXT, f"{SUMS} (1).asc": NOTHING}, None,
        [(f"{SUMS} (1)", NEXT)]),
    "renamed, of no SHA256SUMS, beside one given and another elsewhere": (
        {f"{VERSION}/{SUMS}": VERSION, f"{NEXT}/{SUMS} (1)": NEXT,
         f"{NEXT}/{SUMS} (2).asc": NOTHING}, None, [(f"{NEXT}/{SUMS} (1)", NEXT)]),
    "alone, both SHA256SUMS given elsewhere": (
        {f"{VERSION}/{SUMS}": VERSION, f"{NEXT}/{SUMS}": NEXT, f"signatures/{ASC}": NOTHING},
        None, [(f"{VERSION}/{SUMS}", VERSION), (f"{NEXT}/{SUMS}", NEXT)]),
}


@pytest.mark.parametrize("files, given, checked_against", VOUCHING_FOR_NOTHING.values(),
                         ids=VOUCHING_FOR_NOTHING)
def test_attestations_that_vouch_for_nothing_name_each_sums_of_their_own_release(
        both, keys, tmp_path, files, given, checked_against):
    downloads = lay_out(both, keys, tmp_path, files)
    given = given or list(files)
    verifying = script(both, "verify", *(downloads / name for name in given))
    assert verifying.returncode == 1, verifying.stdout + verifying.stderr
    (asc,) = [name for name, version in files.items() if version == NOTHING]
    said = [line.removeprefix(f"{downloads / asc}: ") for line in verifying.stdout.splitlines()
            if line.startswith(f"{downloads / asc}: ")]
    assert [line for line in said if line.startswith("does not vouch for ")] == \
        [f"does not vouch for {downloads / sums} (lock {version})"
         for sums, version in checked_against], verifying.stdout
    # The good attestations given vouch for theirs, and are named nowhere else.
    assert verifying.stdout.count("does not vouch for ") == len(checked_against), \
        verifying.stdout


def change_sums(sums: bytes, keys, folder, published: str) -> tuple[bytes, str]:
    return sums.replace(b"  ", b"  x", 1), published


def stranger_alone(sums: bytes, keys, folder, published: str) -> tuple[bytes, str]:
    return sums, keys["stranger"].sign(sums, folder)


def stranger_too(sums: bytes, keys, folder, published: str) -> tuple[bytes, str]:
    return sums, published + keys["stranger"].sign(sums, folder)


def second_block(published: str) -> int:
    """The line where the second signature of SHA256SUMS.asc begins."""
    return published.split("\n").index("-----BEGIN PGP SIGNATURE-----", 1) + 1


def second_block_damaged(published: str) -> str:
    """A character of the second signature's base64 changed, as a damaged
    download or a careless edit leaves it."""
    lines = published.split("\n")
    line = lines[second_block(published) + 1]
    lines[second_block(published) + 1] = ("B" if line[0] == "A" else "A") + line[1:]
    return "\n".join(lines)


def one_character_changed(sums: bytes, keys, folder, published: str) -> tuple[bytes, str]:
    return sums, second_block_damaged(published)


def cut_short(sums: bytes, keys, folder, published: str) -> tuple[bytes, str]:
    assert len(published.split("-----END PGP SIGNATURE-----")[0]) < 300 < len(published)
    return sums, published[:300]


def garbage_after(sums: bytes, keys, folder, published: str) -> tuple[bytes, str]:
    return sums, published + "garbage\n"


def too_large(sums: bytes, keys, folder, published: str) -> tuple[bytes, str]:
    return sums, published + "\n" * LARGEST


def one_key_twice(sums: bytes, keys, folder, published: str) -> tuple[bytes, str]:
    return sums, published + keys["manager"].sign(sums, folder)


def without_its_sums(sums: bytes, keys, folder, published: str) -> tuple[None, str]:
    """SHA256SUMS.asc downloaded alone: nothing to check it against."""
    return None, published


# A download changed, or signed otherwise: what verify must say, and its status.
# {first} and {second} are the keys of the two attestations, in the order of
# SHA256SUMS.asc, {line} where the second begins.
DOWNLOADS = {
    "SHA256SUMS changed": (change_sums, 1, [
        "BAD: the signature by {manager} is not over these bytes of SHA256SUMS",
        "BAD: the signature by {rebuilder} is not over these bytes of SHA256SUMS",
        "0 of the project's 2 keys in keys/ vouch for SHA256SUMS ({of}), and a signature is bad"]),
    "only a stranger's": (stranger_alone, 1, [
        "made by the key {stranger}, which is not in keys/, over SHA256SUMS ({of}): not one of "
        "the project's keys",
        "0 of the project's 2 keys",
        "this clone's keys/ may be older than the release, whose keys are committed after its "
        "tag: pull the main branch (git pull) and verify again"]),
    "a stranger's besides": (stranger_too, 0, [
        "made by the key {stranger}, which is not in keys/, over SHA256SUMS ({of}): not one of "
        "the project's keys",
        "2 of the project's 2 keys"]),
    # Whatever the other signature says, the file is bad.
    "one character changed in one signature": (one_character_changed, 1, [
        "good signature by {first} over",
        "BAD: the signature at line {line} cannot be read: CRC error",
        "1 of the project's 2 keys in keys/ vouch for SHA256SUMS ({of}), and a signature is bad"]),
    "cut to 300 bytes": (cut_short, 1, [
        "good signature by {first} over",
        "BAD: the signature begun at line {line} is not ended: the file is cut short",
        "1 of the project's 2 keys in keys/ vouch for SHA256SUMS ({of}), and a signature is bad"]),
    "garbage after the last signature": (garbage_after, 1, [
        "good signature by {first} over", "good signature by {second} over",
        "BAD: line {end} is outside any signature",
        "2 of the project's 2 keys in keys/ vouch for SHA256SUMS ({of}), and a signature is "
        "bad"]),
    # Counted once a key, however many of its signatures.
    "the release manager's signature twice": (one_key_twice, 0, [
        "good signature by {manager} over", "2 of the project's 2 keys in keys/ vouch for "
        "SHA256SUMS ({of})"]),
    "without its SHA256SUMS": (without_its_sums, 2, [
        "not checked: {sums} cannot be read: give the SHA256SUMS that SHA256SUMS.asc signs, or "
        "put it beside it"]),
    # Not read, so not checked.
    "larger than any attestations": (too_large, 2, [
        "is {large:,} bytes, more than the {largest:,} that it may hold, and was not read"]),
}


@pytest.mark.parametrize("change, status, messages", DOWNLOADS.values(), ids=DOWNLOADS)
def test_verify_refuses_a_changed_or_foreign_download(both, keys, tmp_path, change, status,
                                                       messages):
    sums, signatures = change(built(both, SUMS).read_bytes(), keys, tmp_path,
                              built(both, ASC).read_text())
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    if sums is not None:
        (downloads / SUMS).write_bytes(sums)
    (downloads / ASC).write_text(signatures)
    verifying = script(both, "verify", downloads / ASC)
    assert verifying.returncode == status, verifying.stdout + verifying.stderr
    published = built(both, ASC).read_text()
    first, second = sorted((keys["manager"], keys["rebuilder"]), key=lambda key: key.fingerprint)
    names = {"manager": f"{keys['manager'].user_id} ({keys['manager'].fingerprint})",
             "rebuilder": f"{keys['rebuilder'].user_id} ({keys['rebuilder'].fingerprint})",
             "stranger": keys["stranger"].fingerprint,
             "first": f"{first.user_id} ({first.fingerprint})",
             "second": f"{second.user_id} ({second.fingerprint})",
             "line": second_block(published), "end": published.count("\n") + 1,
             "large": len(signatures), "largest": LARGEST, "of": f"lock {VERSION}",
             "sums": downloads / SUMS}
    for message in messages:
        assert f"{downloads / ASC}: {message.format(**names)}" in verifying.stdout, \
            verifying.stdout
    # One line for the file that is not read at all.
    if change in (too_large, without_its_sums):
        assert verifying.stdout.count(f"{downloads / ASC}: ") == 1, verifying.stdout


@pytest.fixture(scope="module")
def broken(tmp_path_factory, both):
    """A clone of the project's repository with both attestations, built
    once; each case below breaks it, builds again, and puts it back."""
    checkout = tmp_path_factory.mktemp("broken") / "lock"
    git(both, "clone", "--quiet", both, checkout)
    building = script(checkout, "build")
    assert building.returncode == 0, building.stdout + building.stderr
    return checkout


@pytest.fixture(scope="module")
def aged(both, tmp_path_factory):
    """Keys that time or their owners changed after each attested the
    SHA256SUMS built, each with its attestation, made while the key was
    valid unless said: by name, the key as keys/ holds it now, and the
    attestation."""
    folder = tmp_path_factory.mktemp("aged")
    sums = built(both, SUMS).read_bytes()
    homes = {}
    # Made ten days ago, and signed then; expired two days after.
    homes["expired since"] = GnuPG("Expired Since", expires="2d", days_ago=10)
    signatures = {"expired since": homes["expired since"].sign(sums, folder)}
    # The same, then renewed by its owner today.
    homes["renewed"] = GnuPG("Renewed Key", expires="2d", days_ago=10)
    signatures["renewed"] = homes["renewed"].sign(sums, folder)
    homes["renewed"].set_expiry("1y")
    # Made ten days ago, signed five days ago, and by then expired: its
    # expiry set, nine days ago, to a day after.
    homes["late"] = GnuPG("Late Signer", days_ago=10)
    signatures["late"] = homes["late"].sign(sums, folder, days_ago=5)
    homes["late"].set_expiry("1d", days_ago=9)
    # Signed five days ago, to expire a day after, as its signer set it to.
    homes["signature expired"] = GnuPG("Short Signature", days_ago=10)
    signatures["signature expired"] = homes["signature expired"].sign(
        sums, folder, 5, "--default-sig-expire", "1d")
    homes["revoked since"] = GnuPG("Revoked Since")
    signatures["revoked since"] = homes["revoked since"].sign(sums, folder)
    homes["revoked since"].revoke()
    # Signed ten days ago, and retired by the project five days ago.
    homes["retired since"] = GnuPG("Retired Since", days_ago=10)
    signatures["retired since"] = homes["retired since"].sign(sums, folder)
    # Retired eight days ago, and signed five days ago.
    homes["signed after its retirement"] = GnuPG("Retired Signer", days_ago=10)
    signatures["signed after its retirement"] = homes["signed after its retirement"].sign(
        sums, folder, days_ago=5)
    yield {name: (home, signatures[name]) for name, home in homes.items()}
    for home in homes.values():
        home.stop()


def whose(key: GnuPG) -> str:
    return f"{key.user_id} ({key.fingerprint})"


# When the project retired the keys of the cases that it retired, in days ago.
RETIRED = {"retired since": 5, "signed after its retirement": 8}


def write_key(checkout: Path, case: str, key: GnuPG) -> None:
    """The key in the checkout's keys/, as the project holds it now: retired
    where the case is of a retirement."""
    (checkout / key_file(key)).write_text(key.public_key())
    if case in RETIRED:
        (checkout / "keys" / f"{key.fingerprint}.retired").write_text(
            retirement(RETIRED[case]))


# A SHA256SUMS.asc of one attestation by a key in keys/ that time or its
# owner changed since (and the published attestations too, where said):
# verify's status, and what it says, {sums} being the SHA256SUMS over which.
AGED = {
    "expired since": (False, 0, [
        "good signature by {name} over {sums} ({of}), made on {ten_days_ago}, by a key that "
        "expired since on {eight_days_ago}",
        "1 of the project's 3 keys in keys/ vouch for SHA256SUMS ({of})"]),
    "renewed": (False, 0, [
        "good signature by {name} over {sums} ({of})",
        "1 of the project's 3 keys in keys/ vouch for SHA256SUMS ({of})"]),
    # Never made while its key was valid.
    "late": (False, 1, [
        "BAD: made by {name} on {five_days_ago} over SHA256SUMS ({of}), after its key expired on "
        "{eight_days_ago}",
        "0 of the project's 3 keys in keys/ vouch for SHA256SUMS ({of}), and a signature is "
        "bad"]),
    # These two count for nothing: alone, the file vouches for nothing;
    # beside the project's good ones, the file vouches by them.
    "signature expired": (False, 1, [
        "the signature by {name} over SHA256SUMS ({of}), made on {five_days_ago}, expired on "
        "{four_days_ago}, as its signer set it to: it does not vouch",
        "0 of the project's 3 keys in keys/ vouch for SHA256SUMS ({of})",
        "does not vouch for {sums} ({of})"]),
    # A revoked key is the project's no more, and is not counted among its keys.
    "revoked since": (False, 1, [
        "made by {name} over SHA256SUMS ({of}), whose key has been revoked: it does not vouch",
        "0 of the project's 2 keys in keys/ vouch for SHA256SUMS ({of})",
        "does not vouch for {sums} ({of})"]),
    "revoked since, beside the published": (True, 0, [
        "made by {name} over SHA256SUMS ({of}), whose key has been revoked: it does not vouch",
        "2 of the project's 2 keys in keys/ vouch for SHA256SUMS ({of})"]),
    # Retired five days ago: what it signed ten days ago vouches still, and
    # is counted beside the keys in use.
    "retired since": (False, 0, [
        "good signature by {name} over {sums} ({of}), made on {ten_days_ago}, before the "
        "project retired its key on {five_days_ago}",
        "0 of the project's 2 keys in keys/ vouch for SHA256SUMS ({of}), and 1 retired"]),
    # Retired eight days ago, and signed five days ago: counts for nothing.
    "signed after its retirement": (False, 1, [
        "made by {name} on {five_days_ago} over SHA256SUMS ({of}), after the project retired "
        "its key on {eight_days_ago}: it does not vouch",
        "0 of the project's 2 keys in keys/ vouch for SHA256SUMS ({of})",
        "does not vouch for {sums} ({of})"]),
}


@pytest.mark.parametrize("case, besides, status, messages",
                         [(case, *rest) for case, rest in AGED.items()], ids=AGED)
def test_verify_judges_a_signature_by_the_keys_state_when_it_was_made(
        broken, aged, tmp_path, case, besides, status, messages):
    key, signature = aged[case.removesuffix(", beside the published")]
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    shutil.copyfile(built(broken, SUMS), downloads / SUMS)
    (downloads / ASC).write_text((built(broken, ASC).read_text() if besides else "") + signature)
    try:
        write_key(broken, case, key)
        verifying = script(broken, "verify", downloads / ASC)
    finally:
        git(broken, "clean", "--quiet", "--force", "--", "keys")
    assert verifying.returncode == status, verifying.stdout + verifying.stderr
    values = {"name": whose(key), "sums": downloads / SUMS, "of": f"lock {VERSION}",
              "ten_days_ago": day(10), "eight_days_ago": day(8), "five_days_ago": day(5),
              "four_days_ago": day(4)}
    for message in messages:
        assert f"{downloads / ASC}: {message.format(**values)}\n" in verifying.stdout, \
            verifying.stdout
    if status == 0 or case in ("signature expired", "revoked since",
                               "signed after its retirement"):
        assert ": BAD: " not in verifying.stdout


# What the build notes in its closing list of an attestation committed with
# its key, which time or its owner changed since; and whether the attestation
# is in SHA256SUMS.asc.
LATER_ON = {
    "expired since": ("  SHA256SUMS.asc: attested by {name}, made on {ten_days_ago}, by a key "
                      "that expired since on {eight_days_ago}; it vouches still\n", True),
    "renewed": ("", True),
    "signature expired": ("  SHA256SUMS.asc: left out {attestation}: the signature by {name} "
                          "over SHA256SUMS, made on {five_days_ago}, expired on "
                          "{four_days_ago}, as its signer set it to; it does not vouch\n", False),
    # A revocation committed stops no build.
    "revoked since": ("  SHA256SUMS.asc: left out {attestation}: made by {name} over "
                      "SHA256SUMS, whose key has been revoked; it does not vouch\n", False),
    "retired since": ("  SHA256SUMS.asc: attested by {name}, made on {ten_days_ago}, before the "
                      "project retired its key on {five_days_ago}; it vouches still\n", True),
    "signed after its retirement": ("  SHA256SUMS.asc: left out {attestation}: made by {name} "
                                    "on {five_days_ago} over SHA256SUMS, after the project "
                                    "retired its key on {eight_days_ago}; it does not vouch\n",
                                    False),
}


@pytest.mark.parametrize("case, noted, gathered", [(case, *rest) for case, rest in
                                                   LATER_ON.items()], ids=LATER_ON)
def test_nothing_that_time_alone_changes_stops_the_build(broken, keys, aged, case, noted,
                                                         gathered):
    """The build gathers the attestation with the others where it vouches
    still, and says in its closing list what time has changed."""
    key, signature = aged[case]
    try:
        write_key(broken, case, key)
        (broken / attestation_of(key)).write_text(signature)
        building = script(broken, "build")
    finally:
        git(broken, "clean", "--quiet", "--force", "--", "keys", ATTESTATIONS)
    assert building.returncode == 0, building.stdout + building.stderr
    fingerprints = sorted([*([key.fingerprint] if gathered else []),
                           *(keys[role].fingerprint for role in ("manager", "rebuilder"))])
    assert built(broken, ASC).read_text() == "".join(
        signature if fingerprint == key.fingerprint else
        (broken / ATTESTATIONS / f"{fingerprint}.asc").read_text()
        for fingerprint in fingerprints)
    # The closing list, last: the release files, then SHA256SUMS.asc, and
    # what is noted of it.
    closing = building.stdout.split(f"\n{built(broken, ASC)}\n")
    assert len(closing) == 2 and closing[1] == noted.format(
        name=whose(key), attestation=broken / attestation_of(key), ten_days_ago=day(10),
        eight_days_ago=day(8), five_days_ago=day(5), four_days_ago=day(4)), building.stdout


@pytest.fixture(scope="module")
def odd_key():
    """A key whose user ID holds an escape sequence, which a terminal would
    act on."""
    home = GnuPG("Odd\x1b[31mName", email="odd@lock.invalid")
    yield home
    home.stop()


def key_file(key: GnuPG) -> Path:
    return Path("keys") / f"{key.fingerprint}.asc"


def attestation_of(key: GnuPG) -> Path:
    return ATTESTATIONS / f"{key.fingerprint}.asc"


# Each bad input: the files written into the checkout, from the keys and the
# SHA256SUMS built, and the file and the reason that the build and verify
# name.
def not_a_public_key(keys, sums, folder, **_):
    file = key_file(keys["stranger"])
    return {file: keys["stranger"].sign(sums, folder)}, file, \
        "is not an ASCII-armoured OpenPGP public key"


def a_secret_key(keys, sums, folder, **_):
    file = key_file(keys["manager"])
    return {file: keys["manager"].secret_key()}, file, "holds a secret key"


def not_a_signature(keys, sums, folder, **_):
    file = attestation_of(keys["manager"])
    return {file: keys["manager"].public_key()}, file, \
        "is not an ASCII-armoured OpenPGP signature"


def over_other_bytes(keys, sums, folder, **_):
    file = attestation_of(keys["manager"])
    return {file: keys["manager"].sign(sums + b"\n", folder)}, file, \
        f"the signature by {keys['manager'].user_id} ({keys['manager'].fingerprint}) is " \
        "not over these bytes of SHA256SUMS"


def by_a_stranger(keys, sums, folder, **_):
    file = attestation_of(keys["stranger"])
    return {file: keys["stranger"].sign(sums, folder)}, file, \
        f"made by the key {keys['stranger'].fingerprint}, which is not in keys/"


def made_after_its_key_expired(keys, sums, folder, aged, **_):
    key, signature = aged["late"]
    file = attestation_of(key)
    return {key_file(key): key.public_key(), file: signature}, file, \
        f"made by {whose(key)} on {day(5)} over SHA256SUMS, after its key expired on {day(8)}"


def a_bad_retirement(keys, sums, folder, **_):
    file = Path("keys") / f"{keys['manager'].fingerprint}.retired"
    return {file: "last Tuesday\n"}, file, \
        "says when its key was retired, as one line in UTC such as 1970-01-01T00:00:00Z"


def retiring_a_key_not_kept(keys, sums, folder, **_):
    file = Path("keys") / f"{keys['stranger'].fingerprint}.retired"
    return {file: retirement(1)}, file, \
        f"retires a key that is not in keys/: a retired key is kept, as " \
        f"{keys['stranger'].fingerprint}.asc beside it"


def named_for_another_key(keys, sums, folder, **_):
    file = attestation_of(keys["rebuilder"])
    return {file: keys["manager"].sign(sums, folder)}, file, \
        f"made by {keys['manager'].user_id} ({keys['manager'].fingerprint}), not by the key " \
        "it is named for"


def fifo(path: Path) -> None:
    os.mkfifo(path)


def device(path: Path) -> None:
    os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # /dev/null's


# Where it is not a regular file, what it is instead.
NOT_FILES = {fifo: "a named pipe (FIFO)", device: "a device", os.mkdir: "a folder"}


def not_a_file(make, where):
    """keys/ or the attestations holding something else than a file, named
    as a key or an attestation would be."""
    def bad_input(keys, sums, folder, **_):
        file = (key_file if where == "keys" else attestation_of)(keys["stranger"])
        return {file: make}, file, f"is {NOT_FILES[make]}, not a regular file"
    return bad_input


def linked_from_outside(keys, sums, folder, **_):
    """A key of keys/ that is a link to a file outside the tree, which the
    tree's reviews never saw, with an attestation by that key."""
    outside = folder / "stranger.asc"
    outside.write_text(keys["stranger"].public_key())
    file = key_file(keys["stranger"])
    return {file: lambda path: path.symlink_to(outside),
            attestation_of(keys["stranger"]): keys["stranger"].sign(sums, folder)}, file, \
        f"is a symbolic link to {outside}, not a regular file"


def odd_user_id(keys, sums, folder, odd_key, **_):
    file = attestation_of(odd_key)
    return {key_file(odd_key): odd_key.public_key(),
            file: odd_key.sign(sums + b"\n", folder)}, file, \
        f"the signature by {shown(odd_key.user_id)} ({odd_key.fingerprint}) is not over " \
        "these bytes of SHA256SUMS"


def odd_file_name(keys, sums, folder, **_):
    file = Path("keys") / "\x1b[31m.asc"
    return {file: keys["stranger"].public_key()}, file, \
        f"holds the key {keys['stranger'].fingerprint}, and must be named " \
        f"{keys['stranger'].fingerprint}.asc"


BAD_INPUTS = {
    "keys/ file not a public key": not_a_public_key,
    "keys/ file with a secret key": a_secret_key,
    "attestation not a signature": not_a_signature,
    "attestation over other bytes": over_other_bytes,
    "attestation by a key not in keys/": by_a_stranger,
    "attestation made after its key expired": made_after_its_key_expired,
    "retirement that is no moment": a_bad_retirement,
    "retirement of a key not in keys/": retiring_a_key_not_kept,
    "attestation named for another key": named_for_another_key,
    "keys/ entry a FIFO": not_a_file(fifo, "keys"),
    "keys/ entry a device": not_a_file(device, "keys"),
    "keys/ entry a folder": not_a_file(os.mkdir, "keys"),
    "keys/ entry a link to a key outside the tree": linked_from_outside,
    "attestation a FIFO": not_a_file(fifo, "attestations"),
    "attestation a folder": not_a_file(os.mkdir, "attestations"),
    "key whose user ID holds an escape sequence": odd_user_id,
    "keys/ file whose name holds an escape sequence": odd_file_name,
}


def remove(path: Path) -> None:
    """What a case made, which git checkout and clean leave alone where it
    is a FIFO, a device or an empty folder."""
    if path.is_dir() and not path.is_symlink():
        path.rmdir()
    else:
        path.unlink(missing_ok=True)


@pytest.mark.parametrize("bad_input", BAD_INPUTS.values(), ids=BAD_INPUTS)
def test_a_bad_key_or_attestation_stops_the_build_in_one_line(
        broken, keys, aged, odd_key, tmp_path, bad_input):
    sums = built(broken, SUMS).read_bytes()
    files, named, reason = bad_input(keys, sums, tmp_path, aged=aged,
                                     odd_key=odd_key)
    try:
        for path, text in files.items():
            if callable(text):
                text(broken / path)
            else:
                (broken / path).write_text(text)
        building = script(broken, "build")
        said = building.stdout + building.stderr
        assert building.returncode != 0
        lines = [line for line in said.splitlines() if line.startswith("builder: ")]
        assert len(lines) == 1 and \
            lines[0].startswith(f"builder: {shown(broken / named)}: {reason}"), said
        assert not built(broken, ASC).exists()
        assert "Traceback" not in said
        assert "\x1b" not in said
    finally:
        for path in files:
            remove(broken / path)
        git(broken, "checkout", "--quiet", "--", ".")
        git(broken, "clean", "--quiet", "-d", "--force", "--", "keys", ATTESTATIONS)


def hide(program: str) -> list:
    """A wrapper that runs a command where /usr/bin/PROGRAM cannot be run, in
    a mount namespace of its own, as on a machine without it."""
    path = f"/usr/bin/{program}"
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip(f"hiding {program} needs root and unshare")
    wrapper = ["unshare", "--mount", "sh", "-c",
               f'mount --bind /dev/null {path} && exec "$@"', f"hide-{program}"]
    probe = subprocess.run([*wrapper, "sh", "-c", f"! {path} --version"], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        pytest.skip(f"{program} cannot be hidden in a mount namespace here: "
                    f"{probe.stderr.strip()}")
    return wrapper


def test_a_machine_without_gpgs_agent_builds_and_verifies_the_attestations(broken, keys):
    """gpg-agent, which scripts/build does not install, can be neither found
    nor started: the build of a release whose attestations are committed
    still checks them and makes SHA256SUMS.asc, and scripts/verify says
    whose they are."""
    wrapper = hide("gpg-agent") if Path("/usr/bin/gpg-agent").exists() else []
    built(broken, ASC).unlink(missing_ok=True)
    building = script(broken, "build", wrapper=wrapper)
    assert building.returncode == 0, building.stdout + building.stderr
    assert built(broken, ASC).read_text() == "".join(
        (broken / ATTESTATIONS / f"{fingerprint}.asc").read_text() for fingerprint in
        sorted(keys[role].fingerprint for role in ("manager", "rebuilder")))
    verifying = script(broken, "verify", built(broken, ASC), wrapper=wrapper)
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    assert f"{built(broken, ASC)}: 2 of the project's 2 keys in keys/ vouch for SHA256SUMS" \
        in verifying.stdout


def untagged(checkout: Path) -> dict:
    git(checkout, "checkout", "--quiet", "--detach", "HEAD")
    git(checkout, "commit", "--quiet", "--allow-empty", "-m", "after the tag")
    return {}


def changed(checkout: Path) -> dict:
    readme = checkout / "README.md"
    readme.write_text(readme.read_text() + "\nChanged after the tag.\n")
    return {}


def another_users(checkout: Path):
    """The clone handed to another user, and back afterwards."""
    if os.geteuid() != 0:
        pytest.skip("another user's clone takes root to make")
    owner = checkout.stat()
    subprocess.run(["chown", "-R", "nobody:nogroup", checkout], check=True)
    return lambda: subprocess.run(["chown", "-R", f"{owner.st_uid}:{owner.st_gid}", checkout],
                                  check=True)


# What scripts/attest refuses, in the rebuilder's clone of the tag: the
# change made, the arguments, whose home, and what it must say.
REFUSED_ATTESTATIONS = {
    "no secret key": (None, [], "empty", "no secret key in gpg's keyring ({home}): import yours"),
    "no such key": (None, ["--key", "nobody@lock.invalid"], "rebuilder",
                    "no secret key nobody@lock.invalid in gpg's keyring"),
    "without gpg": ("hide", [], "rebuilder", "gpg not found: install the Debian package gnupg"),
    "not the tag": (untagged, [], "rebuilder", f"HEAD is not the tag {TAG}"),
    "changed since the tag": (changed, [], "rebuilder", f"files of {TAG} are changed here"),
    "another user's clone": (another_users, [], "rebuilder",
                             "is another user's clone, which git works in only once told to "
                             "trust it: attest in a clone of your own, or run git config "
                             "--global --add safe.directory "),
}


@pytest.mark.parametrize("change, args, home, message", REFUSED_ATTESTATIONS.values(),
                         ids=REFUSED_ATTESTATIONS)
def test_attest_says_what_to_do(rebuilder, keys, tmp_path, change, args, home, message):
    checkout = rebuilder[0]
    if home == "empty":
        gnupg = gnupg_home()
        env = {**os.environ, "GNUPGHOME": str(gnupg)}
    else:
        gnupg = keys[home].home
        env = keys[home].env
    wrapper = hide("gpg") if change == "hide" else ()
    before = sorted(path.name for path in (checkout / ATTESTATIONS).iterdir())
    undo = None
    try:
        if callable(change):
            undo = change(checkout)
        attesting = script(checkout, "attest", *args, env=env, wrapper=wrapper)
    finally:
        if callable(undo):
            undo()
        git(checkout, "checkout", "--quiet", "--force", TAG)
        if home == "empty":
            subprocess.run(["gpgconf", "--kill", "all"], env=env, capture_output=True)
            shutil.rmtree(gnupg)
    assert attesting.returncode != 0
    assert message.format(home=gnupg) in attesting.stderr, attesting.stdout + attesting.stderr
    assert len(attesting.stderr.strip().splitlines()) == 1, attesting.stderr
    assert sorted(path.name for path in (checkout / ATTESTATIONS).iterdir()) == before


def guides_lines(heading: str) -> list[str]:
    """The command lines of the guide's sh block under the heading."""
    return [line.strip() for line in guides_commands(heading, "sh").splitlines() if line.strip()]


@pytest.fixture(scope="module")
def late():
    """A rebuilder whose key, made ten days ago, expired eight days ago."""
    home = GnuPG("Late Rebuilder", expires="2d", days_ago=10)
    yield home
    home.stop()


def test_keys_over_a_projects_life_as_the_guide_has_them(both, keys, late, tmp_path):
    """A key renewed after the tag, then revoked; another retired; and the
    release's SHA256SUMS.asc published again from a main branch that has
    moved on to the next version: each by the guide's commands, in its
    order, in a checkout of the main branch, and each rebuilder attesting
    from a clone of the tag."""
    project = tmp_path / "project" / "lock"
    git(both, "clone", "--quiet", both, project)
    # The late rebuilder's key was taken before the release, and has expired since.
    (project / key_file(late)).write_text(late.public_key())
    git(project, "add", "keys")
    git(project, "commit", "--quiet", "-m", "A rebuilder's key")
    rebuilder = tmp_path / "rebuilder" / "lock"
    git(tmp_path, "clone", "--quiet", "--branch", TAG, project, rebuilder)
    fingerprint = {"FINGERPRINT": late.fingerprint}

    # Expired: told when, and how to renew it; nothing written.
    expired = attest(rebuilder, late)
    assert expired.returncode == 1, expired.stdout + expired.stderr
    assert f"attest: your key {late.fingerprint} expired on {day(8)}: renew it (gpg " \
        f"--quick-set-expire {late.fingerprint} 2y)" in expired.stderr, expired.stderr
    assert git(rebuilder, "status", "--porcelain").stdout == ""

    # Renewed, and not yet committed: the renewed key is written beside the
    # attestation, for its owner to send with it.
    renewing = guides_lines("### Renewing a key")
    follow(project, renewing[:1], fingerprint, late.env)
    sent = attest(rebuilder, late)
    assert sent.returncode == 0, sent.stdout + sent.stderr
    assert f"Send it to the project, whose reviewers commit it to the main branch: " \
        f"{attestation_of(late)} {key_file(late)} (this checkout is of the tag, on no " \
        "branch)\n" in sent.stdout, sent.stdout
    assert (rebuilder / key_file(late)).read_text() != (project / key_file(late)).read_text()
    git(rebuilder, "clean", "--quiet", "--force", "--", "keys", "signatures")

    # The renewal committed to the main branch after the tag; the tag's
    # keys/ still holds the key as it was, and does not judge.
    follow(project, renewing[1:], fingerprint, late.env)
    git(rebuilder, "fetch", "--quiet")
    renewed = attest(rebuilder, late)
    assert renewed.returncode == 0, renewed.stdout + renewed.stderr
    attestation = attestation_of(late)
    assert f"Send it to the project, whose reviewers commit it to the main branch: " \
        f"{attestation} (this checkout is of the tag, on no branch)\n" in renewed.stdout, \
        renewed.stdout
    assert "Commit it:" not in renewed.stdout
    shutil.copyfile(rebuilder / attestation, project / attestation)
    git(project, "add", ATTESTATIONS)
    git(project, "commit", "--quiet", "-m", "A late attestation")
    building = script(project, "build")
    assert building.returncode == 0, building.stdout + building.stderr
    assert built(project, ASC).read_text().count("-----BEGIN PGP SIGNATURE-----") == 3

    # Revoked, with an attestation of the main branch's version: the build
    # goes on, leaves it out and says so; verify counts it for nothing.
    follow(project, guides_lines("### Revoking a key"), fingerprint, late.env)
    building = script(project, "build")
    assert building.returncode == 0, building.stdout + building.stderr
    assert f"  SHA256SUMS.asc: left out {project / attestation}: made by {whose(late)} over " \
        "SHA256SUMS, whose key has been revoked; it does not vouch\n" in building.stdout, \
        building.stdout
    assert (project / attestation).read_text() not in built(project, ASC).read_text()
    verifying = script(project, "verify", built(project, ASC))
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    assert f"{built(project, ASC)}: 2 of the project's 2 keys in keys/ vouch for SHA256SUMS " \
        f"(lock {VERSION})\n" in verifying.stdout, verifying.stdout

    # The rebuilder leaves, and the project retires their key: what it
    # attested vouches still, and it attests nothing new.
    leaving = keys["rebuilder"]
    follow(project, guides_lines("### Retiring a key"), {"FINGERPRINT": leaving.fingerprint})
    building = script(project, "build")
    assert building.returncode == 0, building.stdout + building.stderr
    retired_on = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.strptime(
        (project / "keys" / f"{leaving.fingerprint}.retired").read_text().strip(),
        "%Y-%m-%dT%H:%M:%SZ"))
    noted = re.search(rf"^  SHA256SUMS\.asc: attested by {re.escape(whose(leaving))}, made on "
                      rf"(.*), before the project retired its key on {retired_on}; it vouches "
                      "still$", building.stdout, re.M)
    assert noted, building.stdout
    retired_made = noted[1]
    git(rebuilder, "fetch", "--quiet")
    git(rebuilder, "clean", "--quiet", "--force", "--", "signatures")
    refused = attest(rebuilder, leaving)
    assert refused.returncode == 1, refused.stdout + refused.stderr
    assert "after the project retired its key on " in refused.stderr and \
        "nothing was written" in refused.stderr, refused.stderr
    assert not (rebuilder / attestation_of(leaving)).exists()

    # The main branch moves on to the next version; the release's
    # SHA256SUMS.asc, published again, holds what vouches of all that was
    # committed since its tag.
    set_version(project, NEXT)
    git(project, "commit", "--quiet", "--all", "-m", f"Version {NEXT}")
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    shutil.copyfile(built(both, SUMS), downloads / SUMS)
    republished = follow(project, guides_lines("### Publishing SHA256SUMS.asc of an older "
                                               "release"),
                         {"~/Downloads/SHA256SUMS": downloads / SUMS})[0]
    output = project / "build" / "republish" / VERSION / ASC
    # As a build's closing list: the file, then what was left out and what
    # vouches still, in the attestations' order, by fingerprint.
    closing = republished.stdout.split(f"\n{output}\n")
    assert len(closing) == 2 and closing[1].splitlines() == [line for _, line in sorted([
        (late.fingerprint, f"  SHA256SUMS.asc: left out {project / attestation}: made by "
                           f"{whose(late)} over SHA256SUMS, whose key has been revoked; it does "
                           "not vouch"),
        (leaving.fingerprint, f"  SHA256SUMS.asc: attested by {whose(leaving)}, made on "
                              f"{retired_made}, before the project retired its key on "
                              f"{retired_on}; it vouches still")])], republished.stdout
    assert output.read_text() == "".join(
        (project / ATTESTATIONS / f"{fingerprint}.asc").read_text()
        for fingerprint in sorted(keys[role].fingerprint for role in ("manager", "rebuilder")))
