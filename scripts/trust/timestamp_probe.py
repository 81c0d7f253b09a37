"""Whether the timestamp server answers a time-stamp request, asked before
the key is used, so that a server that is down costs no signing; and
whether its URL is one, asked before anything else."""

import signal
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from builder import running
from builder.command_line import BadArguments
from builder.refusal import Refusal
from builder.shown import shown

# The whole exchange, from connecting to the answer's last byte: long enough
# for a loaded machine or a slow server, and a bound on one that never ends.
TIMEOUT = 60
# Far more than any time-stamp reply, which holds a token and its
# certificates: a server that sends more is sending no reply.
ANSWER_LIMIT = 1 << 20
PIECE = 64 << 10
SCHEMES = ("http", "https")


def check_timestamp_url(url: str) -> None:
    """An http:// or https:// URL naming a server, in printable ASCII as a
    URL is written: anything else is refused before any key is used."""
    parts = None
    if url.isascii() and url.isprintable() and " " not in url:
        try:
            parts = urllib.parse.urlsplit(url)
            parts.port  # noqa: B018 (a port that is no number raises here)
        except ValueError:
            parts = None
    if parts is None or parts.scheme not in SCHEMES or not parts.hostname:
        raise BadArguments(f"the timestamp server {shown(url)} is not an http:// or https:// "
                           "URL of a server")


def exchange(url: str, query: bytes) -> bytes:
    """The server's answer, read within ANSWER_LIMIT bytes and TIMEOUT
    seconds in all: a socket timeout alone would wait forever on a server
    that sends a byte now and then."""
    def overdue(number, frame):
        raise Refusal(f"the timestamp server {url} does not answer within "
                      f"{TIMEOUT} seconds")
    request = urllib.request.Request(url, data=query,
                                     headers={"Content-Type": "application/timestamp-query"})
    previous = signal.signal(signal.SIGALRM, overdue)
    signal.setitimer(signal.ITIMER_REAL, TIMEOUT)
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as answer:
            pieces, size = [], 0
            while piece := answer.read1(PIECE):
                size += len(piece)
                if size > ANSWER_LIMIT:
                    raise Refusal(f"the timestamp server {url} sends more "
                                  f"than {ANSWER_LIMIT} bytes, which no time-stamp reply is")
                pieces.append(piece)
            return b"".join(pieces)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def check_timestamp_server(url: str, scratch: Path) -> None:
    """The server answers a time-stamp request, before the key is used."""
    data, query, reply = scratch / "probe", scratch / "probe.tsq", scratch / "probe.tsr"
    data.write_bytes(b"lock")
    running.run(["openssl", "ts", "-query", "-data", data, "-sha256", "-cert", "-out", query])
    try:
        reply.write_bytes(exchange(url, query.read_bytes()))
    except (urllib.error.URLError, OSError, ValueError) as error:
        reason = getattr(error, "reason", error)
        raise Refusal(f"the timestamp server {url} does not answer: {reason}")
    token = scratch / "probe.token"
    if running.run(["openssl", "ts", "-reply", "-in", reply, "-token_out", "-out",
                    token]).returncode != 0 \
            or not token.exists() or token.stat().st_size == 0:
        raise Refusal(f"the timestamp server {url} gives no timestamp: its answer is not "
                      "a granted RFC 3161 reply")
