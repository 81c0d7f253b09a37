"""The tools that signing runs, from the checkout, and what it says of them."""

import sys
from pathlib import Path

from builder import running
from builder.shown import shown

NAME = "sign"
ROOT = Path(__file__).resolve().parents[2]


def warn(text: str) -> None:
    print(f"{NAME}: warning: {shown(text)}", file=sys.stderr)


def run_logged(command: list, log: Path | None, secret: bytes | None = None,
               secret_as=None) -> bool:
    """Runs a tool from the checkout, its output to `log` (None: this
    process's own); whether it exited 0."""
    output = {} if log else {"stdout": None, "stderr": None}
    return running.run(command, cwd=ROOT, log=log, secret=secret, secret_as=secret_as,
                       **output).returncode == 0


def checkout_git(*args) -> running.Done:
    return running.run(["git", "-C", ROOT, *args])


def said(log: Path, lines: int = 6) -> str:
    """The first lines that a tool wrote, for a message, without the advice
    of osslsigncode about options that scripts/sign does not have."""
    text = log.read_text(errors="replace") if log.exists() else ""
    kept = [line.strip() for line in text.splitlines()
            if line.strip() and not line.startswith(("PE checksum", "Engine \"pkcs11\" set"))
            and '"-t"' not in line]
    return "; ".join(kept[:lines])
