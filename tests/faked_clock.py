"""Programs run at another time than this machine's, with libfaketime
preloaded by itself, as the release tool runs the MSI's tools: the faketime
command would keep a semaphore and a shared memory object that a signal
leaves behind, for a later faketime of the same process id to fail on."""

import os
import sys
from pathlib import Path

# Read from the sources, as the build runs them: nothing compiled beside them.
sys.dont_write_bytecode = True
sys.path.append(str(Path(__file__).resolve().parent.parent / "scripts" / "release"))
from msi_package import LIBFAKETIME  # noqa: E402


def at_clock(clock: str | None) -> dict[str, str] | None:
    """The environment of a program whose clock is `clock`, in libfaketime's
    forms ("-10d", "2030-06-15 12:00:00"); None, the machine's own, without one."""
    if clock is None:
        return None
    return {**os.environ, "LD_PRELOAD": str(LIBFAKETIME), "FAKETIME": clock}
