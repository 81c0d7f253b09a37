"""Git's refusal of a clone that another user owns, said one way wherever a
tool meets it: git works there only once told to trust it, which is the
user's to decide, never a tool's."""

import shlex
from pathlib import Path

from builder import running
from builder.refusal import Refusal
from builder.shown import shown


def is_others_clone(checkout: Path) -> bool:
    """Whether git refuses the checkout for who owns it alone: it reads it
    once its check of the owner is lifted, here and for this call only."""
    def reads(*trust: str) -> bool:
        return running.run(["git", *trust, "-C", checkout, "rev-parse",
                            "--git-dir"]).returncode == 0
    return not reads() and reads("-c", "safe.directory=*")


def others_clone(checkout: Path, instead: str) -> Refusal:
    """The refusal, with what to do instead and git's own remedy, quoted so
    that it can be pasted whatever the path holds."""
    return Refusal(f"{shown(checkout)} is another user's clone, which git works in only once "
                   f"told to trust it: {instead} in a clone of your own, or run git config "
                   f"--global --add safe.directory {shown(shlex.quote(str(checkout)))}")
