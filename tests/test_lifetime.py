"""The life of a release, in the order of the release manager's guide: signed
in a fresh root of the other Debian release than this machine's
(tests/sign-on), its signatures committed, the commit tagged and pushed;
attested after the tag by the release manager and by a rebuilder, each with
scripts/attest --rebuild and a throwaway key, the attestations and keys
committed to the main branch and pushed, and SHA256SUMS.asc published again;
the mirror moved on meanwhile from the signer's Python, which makes no byte;
then a user's fresh `git clone` of the main branch on this machine runs
scripts/verify on all seven published files, as the guide has it
(`scripts/verify ~/Downloads/*`), and a damaged SHA256SUMS.asc is refused.

Covers: tests/sign-on, scripts/attest --rebuild, the build's SHA256SUMS.asc
and scripts/verify together, in the steps of docs/releasing.md."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from signing import OTHER_DEBIAN, VERSION, copy_sources, git
from test_attest import GnuPG, second_block_damaged
from test_rebuild import PYTHON, run, skip_without_roots

TAG = f"v{VERSION}"
ATTESTATIONS = Path("signatures") / VERSION / "attestations"

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="making a root takes root (mmdebstrap, chroot)")


def ran(command: list, cwd: Path, env: dict | None = None) -> subprocess.CompletedProcess:
    done = run(command, env, cwd)
    assert done.returncode == 0, f"{command}:\n{done.stdout}{done.stderr}"
    return done


@pytest.fixture(scope="module")
def keys():
    homes = {"manager": GnuPG("Release Manager"), "rebuilder": GnuPG("Some Rebuilder")}
    yield homes
    for home in homes.values():
        home.stop()


def test_a_release_stays_checkable_from_a_clone_of_main(tmp_path, keys):
    skip_without_roots()
    fresh = {"LOCK_FRESH_DIR": str(tmp_path)}
    # The release manager, on the other Debian release: signed, committed,
    # tagged, pushed; with a Python that the mirror no longer has by the
    # time anyone rebuilds, as its security updates see to within weeks.
    signer = copy_sources(tmp_path / "signer" / "lock")
    ran([signer / "tests" / "sign-on", "--moved-on", PYTHON[OTHER_DEBIAN], OTHER_DEBIAN,
         tmp_path / "published"], signer)
    forge = tmp_path / "published" / "lock.git"
    downloads = tmp_path / "published" / "downloads"

    # The last release step, after the tag: the release manager attests and
    # commits the attestation and the key to the main branch.
    manager = tmp_path / "manager" / "lock"
    git(tmp_path, "clone", "--quiet", forge, manager)
    ran([manager / "scripts" / "attest", "--rebuild"], manager,
        {**keys["manager"].env, **fresh})
    git(manager, "add", "keys", ATTESTATIONS)
    git(manager, "commit", "--quiet", "-m", f"Attestation of {VERSION}")
    git(manager, "push", "--quiet", "origin", "HEAD")

    # A rebuilder attests from a clone of the tag, and sends both files; the
    # project commits them.
    rebuilder = tmp_path / "rebuilder" / "lock"
    git(tmp_path, "clone", "--quiet", forge, rebuilder)
    git(rebuilder, "checkout", "--quiet", TAG)
    ran([rebuilder / "scripts" / "attest", "--rebuild"], rebuilder,
        {**keys["rebuilder"].env, **fresh})
    fingerprint = keys["rebuilder"].fingerprint
    for path in (ATTESTATIONS / f"{fingerprint}.asc", Path("keys") / f"{fingerprint}.asc"):
        shutil.copyfile(rebuilder / path, manager / path)
    git(manager, "add", "keys", ATTESTATIONS)
    git(manager, "commit", "--quiet", "-m", f"Attestation of {VERSION} by a rebuilder")
    git(manager, "push", "--quiet", "origin", "HEAD")

    # SHA256SUMS.asc published again, as a build of the main branch makes it:
    # here, of another Debian release than the signer's, by scripts/rebuild.
    ran([manager / "scripts" / "rebuild"], manager, fresh)
    shutil.copyfile(manager / "build" / "release" / "SHA256SUMS.asc",
                    downloads / "SHA256SUMS.asc")
    files = sorted(downloads.iterdir())
    assert len(files) == 7, files

    # A user, later, on this machine: git clone, then verify every download.
    user = tmp_path / "user's place" / "lock"
    git(tmp_path, "clone", "--quiet", forge, user)
    verifying = run([user / "scripts" / "verify", *files], fresh, user)
    # What the user read, kept with the run's other files.
    (tmp_path / "verify.txt").write_text(verifying.stdout + verifying.stderr)
    assert verifying.returncode == 0, verifying.stdout + verifying.stderr
    for file in files:
        assert f"{file}: " in verifying.stdout, verifying.stdout
    assert "differs" not in verifying.stdout
    assert f"{downloads / 'SHA256SUMS.asc'}: 2 of the project's 2 keys in keys/ vouch for " \
        "SHA256SUMS" in verifying.stdout

    # One character of the second attestation changed: refused, whatever
    # the first says.
    broken = tmp_path / "broken"
    broken.mkdir()
    shutil.copyfile(downloads / "SHA256SUMS", broken / "SHA256SUMS")
    published = (downloads / "SHA256SUMS.asc").read_text()
    (broken / "SHA256SUMS.asc").write_text(second_block_damaged(published))
    refusing = run([user / "scripts" / "verify", broken / "SHA256SUMS.asc"], fresh, user)
    (tmp_path / "verify-damaged.txt").write_text(refusing.stdout + refusing.stderr)
    assert refusing.returncode == 1, refusing.stdout + refusing.stderr
    assert ": BAD: " in refusing.stdout, refusing.stdout

    # The release manager's checkout of the main branch, its version signed,
    # tagged and attested: scripts/bench rebuild signs its own release of it
    # in a throwaway clone, and times a user's steps to verify's verdicts.
    # Its steps make two roots and build in each: no time limit of its own,
    # the suite's watchdog's alone.
    benched = subprocess.run([manager / "scripts" / "bench", "rebuild"], cwd=manager,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             env={**os.environ, **fresh})
    (tmp_path / "bench.txt").write_text(benched.stdout + benched.stderr)
    assert benched.returncode == 0, benched.stdout + benched.stderr
    assert "total, clone to verify's last line" in benched.stdout, benched.stdout
