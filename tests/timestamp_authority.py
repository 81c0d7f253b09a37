"""A throwaway RFC 3161 time-stamping authority on 127.0.0.1, for the tests
that sign: openssl ts answers each request, behind a small HTTP server that
runs in a thread of the test and stops with it; and a server that never
ends its answer.

Used by tests/signing.py, tests/test_release.py and
tests/unit/test_timestamp_probe.py."""

import http.server
import subprocess
import tempfile
import threading
import time
from pathlib import Path

CONFIG = """\
[tsa]
default_tsa = lock_test_tsa

[lock_test_tsa]
dir = {folder}
serial = $dir/serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
signer_key = $dir/tsa.key
certs = $dir/ca.pem
default_policy = 1.2.3.4.1
signer_digest = sha256
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""
# Long enough for a loaded machine; each answer takes milliseconds.
TIMEOUT = 30


class Served:
    """An HTTP server of the test's on 127.0.0.1, at `url` until stopped."""

    def serve(self, handler) -> None:
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.timeout = TIMEOUT
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(TIMEOUT)


class TimestampAuthority(Served):
    """Serves at `url` until stopped; `requests` counts what it answered.
    With `answers`, it answers that many requests, and fails every later
    one, as a server does that goes down."""

    def __init__(self, folder: Path, authority, answers: int | None = None):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        authority.issue(folder, "tsa", "critical,timeStamping")
        (folder / "ca.pem").write_bytes(authority.ca.read_bytes())
        (folder / "serial").write_text("01\n")
        (folder / "tsa.cnf").write_text(CONFIG.format(folder=folder))
        self.requests = 0
        authority_self = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                if answers is not None and authority_self.requests >= answers:
                    self.send_error(503, "no more answers")
                    return
                with tempfile.TemporaryDirectory() as scratch:
                    request, reply = Path(scratch) / "query.tsq", Path(scratch) / "reply.tsr"
                    request.write_bytes(query)
                    answered = subprocess.run(
                        ["openssl", "ts", "-reply", "-config", folder / "tsa.cnf",
                         "-queryfile", request, "-out", reply],
                        capture_output=True, timeout=TIMEOUT)
                    if answered.returncode != 0:
                        self.send_error(500, answered.stderr.decode(errors="replace")[:200])
                        return
                    body = reply.read_bytes()
                authority_self.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.serve(Handler)


class EndlessServer(Served):
    """A server on 127.0.0.1 that answers each request with a body that
    never ends: a piece every `pace` seconds, until the asker goes, or for
    `lasting` seconds, so that an asker who waits for the end is not kept
    for ever."""

    def __init__(self, piece: bytes, pace: float, lasting: float = TIMEOUT):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.end_headers()
                end = time.monotonic() + lasting
                try:
                    while time.monotonic() < end:
                        self.wfile.write(piece)
                        self.wfile.flush()
                        time.sleep(pace)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.serve(Handler)
