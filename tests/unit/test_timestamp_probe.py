"""The timestamp server's answer, read within a bound in time for the whole
exchange, from a server of the test's own on 127.0.0.1 that sends a byte
now and then: a timeout of each read alone would wait as long as it
sends.

Covers: scripts/trust/timestamp_probe.py."""

import sys
from pathlib import Path

import pytest

from builder.refusal import Refusal
from trust import timestamp_probe

# The suite's servers, beside the slow tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from timestamp_authority import EndlessServer  # noqa: E402

# Far shorter than signing's bound, which is a minute, and than the server's
# own end, which an asker who waits for it would reach.
BOUND = 2
LASTING = 30


def test_a_server_that_sends_a_byte_now_and_then_is_left_at_the_bound(tmp_path, monkeypatch):
    monkeypatch.setattr(timestamp_probe, "TIMEOUT", BOUND)
    server = EndlessServer(b"\0", 0.2, lasting=LASTING)
    try:
        with pytest.raises(Refusal) as refused:
            timestamp_probe.check_timestamp_server(server.url, tmp_path)
    finally:
        server.stop()
    assert str(refused.value) == (f"the timestamp server {server.url} does not answer within "
                                  f"{BOUND} seconds")
