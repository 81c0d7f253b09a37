"""Both programs against user32s other than the stand-in that accepts or
refuses.

Covers: src/main.cpp's use of user32's LockWorkStation in both images, with
tests/standin's user32 that lacks it and with Wine's own."""

import re


def test_user32_without_the_export_makes_no_request(lock_without_export):
    # Windows refuses to start the process. Wine starts it with a stub in
    # the import's place, which ends the process when called: either way no
    # request is made, and the program reports neither success nor a refusal.
    run = lock_without_export.run()
    assert run.status != 0
    assert run.requests == 0
    assert b"could not lock" not in run.stderr
    assert b"USER32.dll.LockWorkStation" in run.stderr
    assert run.stdout == b""


def test_wine_user32_refusal_is_reported(lock_on_wine):
    # Wine does not implement workstation locking; it refuses with an error
    # code of its own.
    run = lock_on_wine.run()
    assert (run.status, run.stdout) == (1, b"")
    line = re.escape(lock_on_wine.program.encode()) + \
        rb": could not lock the workstation: \S[^\r\n]* \(error [1-9][0-9]*\)\r\n"
    assert re.fullmatch(line, run.stderr), run.stderr
