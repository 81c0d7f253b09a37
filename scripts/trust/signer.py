"""Who signed a file, as its Authenticode signature says, read by
osslsigncode against the certificates that the signature carries
(signature.py): what scripts/verify and importing files signed elsewhere
say of a signature. Attaching a signature needs none of it."""

import re
from dataclasses import dataclass
from pathlib import Path

from signature import verify_report


@dataclass
class Signer:
    """Who signed a file, until when the certificate is valid, when the
    signature was timestamped (None: it is not), and the digest algorithm
    that it vouches with, as osslsigncode names it (SHA256)."""
    subject: str
    expires: str
    timestamp: str | None
    digest: str | None


def signer(file: Path) -> Signer | None:
    report = verify_report(file)
    if report is None:
        return None
    certificate = report.split("Signer's certificate:", 1)[-1]
    subject = re.search(r"Subject:\s*(.+)", certificate)
    expires = re.search(r"notAfter\s*:\s*(.+)", certificate)
    # osslsigncode 2.9 says "Timestamp time:", 2.5 "The signature is timestamped:".
    timestamp = re.search(r"(?:Timestamp time|The signature is timestamped):\s*(.+)", report)
    digest = re.search(r"^Message digest algorithm\s*:\s*(\S+)", report, re.M)
    return Signer(subject.group(1).strip() if subject else "(unknown)",
                  expires.group(1).strip() if expires else "(unknown)",
                  timestamp.group(1).strip() if timestamp else None,
                  digest.group(1) if digest else None)
