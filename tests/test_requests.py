"""Accepted lock requests: one request a run, nothing read, nothing written,
exit status 0.

Covers: src/main.cpp's accepted request, in both images."""

import pytest

from conftest import SILENT_SUCCESS, STREAMS

ARGUMENTS = {
    "none": [],
    "empty": [""],
    "quoted": ['"quoted"', "'single quoted'", 'a"b'],
    "spaces": ["with space", "   ", "trailing\\"],
    "wildcards": ["*", "*.*", "?.txt", "%PATH%"],
    "switches": ["/?", "-?", "--help", "-h", "/unlock", "--version"],
    "non-ASCII": ["Zürich", "Доступ", "日本語", "🔒"],
    "very long": ["x" * 30000],
    "many": [str(n) for n in range(300)],
}


@pytest.mark.parametrize("args", ARGUMENTS.values(), ids=ARGUMENTS.keys())
def test_arguments_are_ignored(lock, args):
    assert lock.run(*args) == SILENT_SUCCESS


@pytest.mark.parametrize("stdin", ["empty", "closed", "unread"])
def test_standard_input_is_never_read(lock, stdin):
    # "unread": an open pipe with input waiting, which the harness checks is
    # still there after the run.
    assert lock.run(stdin=stdin) == SILENT_SUCCESS


def test_stale_error_code_after_success_is_ignored(lock):
    # A successful call may leave any last-error value behind.
    assert lock.run(accept=True, error=5) == SILENT_SUCCESS


def test_runs_in_a_row_are_independent(lock):
    for _ in range(10):
        assert lock.run() == SILENT_SUCCESS


def test_runs_at_once_each_make_one_request(lock):
    launches = [lock.start(str(n)) for n in range(8)]
    assert [launch.finish() for launch in launches] == [SILENT_SUCCESS] * 8


def test_console_stays_empty(lock):
    run = lock.run(terminal=STREAMS)
    assert (run.status, run.requests) == (0, 1)
    assert run.terminal_text == ""



def test_starts_without_standard_handles(lock):
    # As from a shortcut, the Run box or a scheduled task.
    assert lock.run(handles=False) == SILENT_SUCCESS
