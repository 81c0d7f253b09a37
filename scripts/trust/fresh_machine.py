"""scripts/fresh-machine: README.md's two commands run in a fresh Debian root
with nothing but apt in it, as a new user runs them."""

import hashlib
import time

from builder.refusal import Refusal
from trust.debian_root import CHECKOUT, check_suite, fresh_root, must, say, sources_of
from trust.tools import ROOT

NAME = "fresh-machine"
# What this machine built, to compare with any other.
COMPARED = ["lock.exe", "lockw.exe", "lock-*-win32.zip", "lock-*-win32.msi"]


def fresh_machine(suite: str) -> None:
    check_suite(suite)
    with fresh_root(NAME, suite, sources_of(suite)[1]) as root:
        said = f"{NAME} {suite}"
        say(said, "making a fresh root with apt alone")
        root.make("--quiet")
        checkout = root.checkout
        must("git", "clone", "--quiet", "--no-local", ROOT, checkout)
        for command in ("scripts/build", "scripts/test"):
            say(said, f"running {command}")
            started = time.monotonic()
            if root.run('cd "$1" && "$2"', CHECKOUT, command) != 0:
                say(said, f"{command} FAILED after {int(time.monotonic() - started)} s")
                raise Refusal()
            say(said, f"{command} passed in {int(time.monotonic() - started)} s")
            if command == "scripts/build":
                built = checkout / "build" / "release"
                for file in (file for pattern in COMPARED for file in sorted(built.glob(pattern))):
                    say(said, f"{hashlib.sha256(file.read_bytes()).hexdigest()}  {file.name}")
