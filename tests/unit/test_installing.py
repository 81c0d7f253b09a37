"""How the scripts install what is missing (scripts/front.sh), as root on a
machine whose apt is busy: they wait for apt's and dpkg's locks, saying once
what they wait for, for a bounded time, then say that the locks are still
held and stop; or they install once the locks are let go. apt is pointed at
a scratch folder of the test's own (APT_CONFIG), whose lock files the test
holds as apt does, and apt-get is stood in for: the machine's own apt is
neither locked nor changed.

Covers: scripts/front.sh's require_packages."""

import fcntl
import os
import subprocess
import time
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parents[2]
# Far shorter than a fresh machine's wait, which is minutes.
WAIT = 0.5


@pytest.fixture
def busy_apt(tmp_path):
    """apt's configuration and state in the scratch folder, and stand-ins
    for dpkg-query (nothing installed) and apt-get (which notes its
    arguments), first on PATH."""
    state, cache, dpkg = tmp_path / "state", tmp_path / "cache", tmp_path / "dpkg"
    for folder in (state / "lists", cache / "archives", dpkg):
        folder.mkdir(parents=True)
    (dpkg / "status").touch()
    config = tmp_path / "apt.conf"
    config.write_text(f'Dir::State "{state}/";\nDir::Cache "{cache}/";\n'
                      f'Dir::State::status "{dpkg}/status";\n')
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
    (tools / "apt-get").write_text(f'#!/bin/sh\necho "$*" >> "{tmp_path}/apt-get"\n')
    for tool in tools.iterdir():
        tool.chmod(0o755)
    return {"locks": {"lists": state / "lists" / "lock", "archives": cache / "archives" / "lock",
                      "dpkg frontend": dpkg / "lock-frontend"},
            "called": tmp_path / "apt-get",
            # As a user runs a script: the suite's LOCK_NO_INSTALL would stop it
            # before it installs.
            "env": {**{key: value for key, value in os.environ.items()
                       if key != "LOCK_NO_INSTALL"},
                    "APT_CONFIG": str(config), "LOCK_APT_WAIT": str(WAIT),
                    "PATH": f"{tools}:{os.environ['PATH']}"}}


def name_of(pid: int) -> str:
    return Path(f"/proc/{pid}/comm").read_text().strip()


def held(lock: Path) -> int:
    """The lock file, locked as apt-get and dpkg lock it (fcntl)."""
    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return fd


def installing(env: dict, **options) -> subprocess.Popen:
    return subprocess.Popen(["bash", "-c", "source scripts/front.sh; require_packages lock-absent"],
                            cwd=SOURCES, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)


root_alone = pytest.mark.skipif(os.geteuid() != 0, reason="the scripts install as root alone")


@root_alone
@pytest.mark.parametrize("lock", ["lists", "archives", "dpkg frontend"])
def test_a_held_lock_is_waited_for_then_said_in_a_line(busy_apt, lock):
    path = busy_apt["locks"][lock]
    fd = held(path)
    try:
        run = installing(busy_apt["env"])
        stdout, stderr = run.communicate(timeout=120)
    finally:
        os.close(fd)
    assert run.returncode == 1, stderr
    holder = f"{path} is held by process {os.getpid()} ({name_of(os.getpid())})"
    assert stderr.splitlines() == [
        f"bash: waiting for apt: {holder}, for up to {WAIT:g} s",
        f"bash: {holder} after {WAIT:g} s: try again once it has ended"]
    assert not busy_apt["called"].exists()


@root_alone
def test_a_lock_let_go_while_waited_for_is_installed_after(busy_apt):
    busy_apt["env"]["LOCK_APT_WAIT"] = "600"
    fd = held(busy_apt["locks"]["lists"])
    try:
        run = installing(busy_apt["env"])
        said = run.stderr.readline()
    finally:
        os.close(fd)
    stdout, stderr = run.communicate(timeout=120)
    assert said.startswith("bash: waiting for apt: "), said + stderr
    assert run.returncode == 0, stderr
    assert busy_apt["called"].read_text().splitlines() == [
        "update -q",
        "install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 lock-absent"]
