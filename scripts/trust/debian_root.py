"""A fresh Debian root: made by mmdebstrap, run in by bubblewrap, and removed
with all in it at any exit. Whatever runs in it runs in mount and PID
namespaces of its own, so that a failure, Ctrl-C or SIGTERM leaves nothing
mounted, running or on disk (and SIGKILL nothing mounted or running: its
folder is left to the next run, which removes it)."""

import os
import shutil
import signal
import subprocess
import sys
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from builder import running, stopping
from builder.machine import debian_release
from builder.refusal import Refusal
from builder.stopping import STOPPING, Interrupted
from trust.scratch import remove_left, scratch_folder

SUITES = {"bookworm": 12, "trixie": 13}
# Where the checkout is in a root, as it sees it: in root's home, where a new
# user's first clone is, which no one else may enter, so that every case
# that runs something as another user is seen to place it where that user
# can reach.
CHECKOUT = "/root/lock"
# Where a root's command is killed should the tool that waits for it be
# killed outright, with no handler to end it: with it, its namespaces end.
KILLED_WITH_US = ["setpriv", "--pdeathsig", "KILL"]
# apt's messages in its own words, whatever the user's locale, so that a
# version that it lacks is found by them.
UNTRANSLATED = {"LC_ALL": "C.UTF-8", "LANGUAGE": "C.UTF-8"}


class UnknownSuite(Refusal):
    status = 2


def check_suite(suite: str) -> None:
    if suite not in SUITES:
        raise UnknownSuite(f"unknown suite '{suite}': " + " or ".join(
            f"{name} (Debian {number})" for name, number in SUITES.items()))


def fresh_dir() -> Path:
    """Where roots, and the bench's rebuilds, are made: LOCK_FRESH_DIR,
    else /var/tmp."""
    return Path(os.environ.get("LOCK_FRESH_DIR", "/var/tmp"))


def debian_named(suite: str) -> str:
    return f"Debian {SUITES[suite]} ({suite})"


def mirror_of(release: str) -> str | None:
    """The mirror that this machine's apt takes the release from, by its
    sources alone: a container's package lists are often empty."""
    listed = running.run(["apt-get", "indextargets", "--no-release-info", "--format",
                          "$(RELEASE) $(REPO_URI)", "Created-By: Packages"], check=True)
    return next((line.partition(" ")[2] for line in listed.stdout.splitlines()
                 if line.partition(" ")[0] == release), None)


def sources_of(suite: str) -> tuple[str, list[str]]:
    """The mirror, and the apt sources of SUITE, from the mirrors of this
    machine's own release and its security updates."""
    codename = debian_release()
    mirror, security = mirror_of(codename), mirror_of(f"{codename}-security")
    if mirror is None:
        raise Refusal(f"this machine's apt takes no packages of Debian {codename} from any "
                      "mirror")
    return mirror, [f"deb {mirror} {suite} main", f"deb {mirror} {suite}-updates main",
                    *([f"deb {security} {suite}-security main"] if security else [])]


def in_root(root: Path) -> list[str]:
    """The command that runs the command after it with ROOT as its root, in
    namespaces that end with it and with whatever started it. bubblewrap
    enters ROOT by pivot_root, not chroot, so that roots can be made in it
    in turn. /dev/shm is its own: faketime names its objects there by
    process id, which a root made beside it counts afresh too."""
    return ["bwrap", "--die-with-parent", "--unshare-pid", "--dev-bind", root,
            "/", "--proc", "/proc", "--dev", "/dev", "--perms", "1777", "--tmpfs", "/dev/shm",
            "--ro-bind", "/sys", "/sys", "--chdir", "/", "--clearenv", "--setenv", "HOME",
            "/root", "--setenv", "LANG", "C.UTF-8", "--setenv", "PATH",
            "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "--"]


def unmakeable() -> str | None:
    """Why this machine cannot make a root (a container without the
    privilege), by running /bin/true as in a root, with this machine's own
    root as the root: the same namespaces and mounts, nothing on disk."""
    tried = running.run([*KILLED_WITH_US, *in_root(Path("/")), "/bin/true"],
                        stderr=subprocess.STDOUT)
    if tried.returncode == 0:
        return None
    return (tried.stdout.splitlines() or ["bwrap failed"])[0]


@dataclass
class Root:
    """A root being made in `work`, its tree in `path`; `debs`: the cache of
    the suite's packages, kept between runs."""
    suite: str
    work: Path
    sources: list[str]

    @property
    def path(self) -> Path:
        return self.work / "root"

    @property
    def checkout(self) -> Path:
        return self.path / CHECKOUT.lstrip("/")

    @property
    def debs(self) -> Path:
        return Path(os.environ.get("LOCK_ROOT_CACHE", "/var/cache/lock-roots")) / self.suite

    def make(self, *options: str, log: Path | None = None) -> tuple[float, float]:
        """Makes the root with mmdebstrap; the seconds that its essential
        packages took, and those that the rest took after them. The packages
        that apt downloads are kept in `debs`, each renamed into place so
        that a run beside this one never takes half a package. mmdebstrap's
        namespaces' first process is a grandchild of its, which would live
        on were mmdebstrap killed: unshare's PID namespace ends it with it."""
        old = os.umask(0o022)
        try:
            for folder in (self.debs, self.work / "tmp"):
                folder.mkdir(parents=True, exist_ok=True)
        finally:
            os.umask(old)
        env = {**os.environ, **UNTRANSLATED, "TMPDIR": str(self.work / "tmp"),
               "LOCK_ROOT_WORK": str(self.work), "LOCK_ROOT_DEBS": str(self.debs)}
        started = time.time()
        made = self.run_here(
            ["unshare", "--pid", "--fork", "--kill-child", "--",
             "mmdebstrap", "--mode=unshare", "--variant=apt", "--dpkgopt=force-unsafe-io",
             "--skip=download/empty", "--skip=essential/unlink",
             '--setup-hook=mkdir -p "$1/var/cache/apt/archives"\n'
             'find "$LOCK_ROOT_DEBS" -maxdepth 1 -name "*.deb" '
             '-exec cp -t "$1/var/cache/apt/archives" {} +',
             '--essential-hook=date +%s.%N > "$LOCK_ROOT_WORK/essential"',
             '--customize-hook=for deb in "$1"/var/cache/apt/archives/*.deb; do\n'
             '  kept="$LOCK_ROOT_DEBS/${deb##*/}"\n'
             '  [ -e "$deb" ] && [ ! -e "$kept" ] || continue\n'
             # A name of its own: $$ is no such name, since a root beside this
             # one counts its processes afresh in a PID namespace of its own.
             '  copy=$(mktemp "$kept.XXXXXX") && cp "$deb" "$copy" && mv "$copy" "$kept"\n'
             'done',
             *options, self.suite, self.path, *self.sources], log=log, env=env)
        if made != 0:
            raise Refusal()
        essential = float((self.work / "essential").read_text())
        installed = time.time() - essential
        # What runs there resolves names as this machine does.
        shutil.copyfile("/etc/resolv.conf", self.path / "etc" / "resolv.conf")
        return essential - started, installed

    def run(self, script: str, *args, log: Path | None = None) -> int:
        """Runs the bash SCRIPT with ARG... in the root, as its root user;
        its status."""
        return self.run_here([*in_root(self.path), "/bin/bash", "-c", script, "-", *args],
                             log=log)

    def run_here(self, command: list, log: Path | None, env: dict | None = None) -> int:
        """Its output to the log, else this process's own."""
        output = {"log": log} if log else {"stdout": None, "stderr": None}
        return running.run([*KILLED_WITH_US, *command], env=env, **output).returncode


def must(*command) -> str:
    """The output of a step that says itself why it failed; refused,
    silently, where it fails."""
    done = running.run(list(command), stderr=None)
    if done.returncode != 0:
        raise Refusal()
    return done.stdout


def say(name: str, message: str) -> None:
    print(f"{name}: {message}", flush=True)


@contextmanager
def fresh_root(name: str, suite: str, sources: list[str]):
    """A root of SUITE to be made, in a folder under LOCK_FRESH_DIR (else
    /var/tmp) that is removed however the block ends, saying how long that
    took. An interrupt is said before the removal, which no signal cuts
    short, and ends the run with 128 and the signal's number."""
    why = unmakeable()
    if why:
        raise Refusal(f"this machine cannot make a root ({why}): making one takes mount and "
                      "PID namespaces and mounts, which a container is given only with the "
                      "privilege")
    within = fresh_dir()
    # Any script's: what a run killed outright left is no one's.
    remove_left("lock-", within)
    with scratch_folder(f"lock-{name}-{suite}.", within) as work:
        stopped, root = None, Root(suite, work, sources)
        try:
            yield root
        except Interrupted as interrupted:
            # Named as the command that the user ran, which this ends.
            print(f"{stopping.name}: interrupted ({signal.Signals(interrupted.number).name})",
                  file=sys.stderr, flush=True)
            stopped = interrupted.number
        finally:
            started = time.time()
            blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
            try:
                subprocess.run(["rm", "-rf", "--one-file-system", work], check=False)
                root.removed_in = time.time() - started
                say(name, f"the root removed in {root.removed_in:.1f} s")
            finally:
                if stopped is None:
                    signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        if stopped is not None:
            raise SystemExit(128 + stopped)
