"""Whether the timestamp server answers a time-stamp request, asked before
the key is used, so that a server that is down costs no signing."""

import urllib.error
import urllib.request
from pathlib import Path

from refusal import Refusal
from tools import openssl

# Long enough for a loaded machine or a slow server.
TIMEOUT = 60


def check_timestamp_server(url: str, scratch: Path) -> None:
    """The server answers a time-stamp request, before the key is used."""
    data, query, reply = scratch / "probe", scratch / "probe.tsq", scratch / "probe.tsr"
    data.write_bytes(b"lock")
    openssl("ts", "-query", "-data", data, "-sha256", "-cert", "-out", query)
    request = urllib.request.Request(url, data=query.read_bytes(),
                                     headers={"Content-Type": "application/timestamp-query"})
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as answer:
            reply.write_bytes(answer.read())
    except (urllib.error.URLError, OSError, ValueError) as error:
        reason = getattr(error, "reason", error)
        raise Refusal(f"the timestamp server {url} does not answer: {reason}")
    token = scratch / "probe.token"
    if openssl("ts", "-reply", "-in", reply, "-token_out", "-out", token).returncode != 0 \
            or not token.exists() or token.stat().st_size == 0:
        raise Refusal(f"the timestamp server {url} gives no timestamp: its answer is not a "
                      "granted RFC 3161 reply")
