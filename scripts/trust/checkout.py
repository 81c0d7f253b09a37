"""What signing asks of the checkout, by git: that the released sources are
their commit's, as the tag will build them, and that the signatures it
would replace are not committed."""

import os
from pathlib import Path

from builder import running
from builder.refusal import Refusal
from builder.sources_digest import RELEASED_SOURCES
from trust.tools import ROOT


def git(*args) -> running.Done:
    return running.run(["git", "-C", ROOT, *args])


def check_sources() -> None:
    """The released sources are their commit's, as the tag will build them."""
    if git("rev-parse", "--verify", "--quiet", "HEAD").returncode != 0:
        raise Refusal(f"{ROOT} is not a git checkout with a commit: sign a checkout of the "
                      "commit to release")
    changed = git("status", "--porcelain", "--untracked-files=all", "--ignored=matching",
                  "--", *RELEASED_SOURCES)
    paths = sorted({line[3:] for line in changed.stdout.splitlines()
                    if "__pycache__" not in line})
    if paths:
        shown = ", ".join(paths[:5]) + (f" and {len(paths) - 5} more" if len(paths) > 5 else "")
        raise Refusal(f"the released sources differ from the commit ({shown}): commit them, "
                      "or set them aside, before signing; the tag would build other files "
                      "than the ones signed")


def check_not_committed(folder: Path, names: list[str] | None) -> None:
    """Refuses to replace committed signatures: all of the folder's, or
    those of `names`."""
    committed = git("ls-files", "--", str(folder)).stdout.splitlines()
    # Named where they are in the folder, attestations among them.
    committed = [os.path.relpath(ROOT / path, ROOT / folder) for path in committed]
    if names is not None:
        committed = [name for name in committed if name in names]
    if committed:
        raise Refusal(f"the signatures of this version are committed in {folder}/ "
                      f"({', '.join(sorted(committed))}): remove them first (git rm -r "
                      f"{folder}) to sign anew, or raise the version for a new release")
