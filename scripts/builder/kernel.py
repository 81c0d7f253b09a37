"""What the kernel does for a process that Python's standard library does
not ask of it: taking in the orphans of what it started."""

import ctypes

# From <linux/prctl.h>.
PR_SET_CHILD_SUBREAPER = 36


def become_subreaper() -> None:
    """The processes that this one's descendants leave behind when they end
    before their own children are this process's children from then on, not
    init's: it can reap them at once, and end them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
