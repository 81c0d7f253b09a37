"""The facts of a signing certificate that signing checks before the key is
used, read with python3-cryptography."""

import calendar
import time
from dataclasses import dataclass
from pathlib import Path

from builder.refusal import Refusal


@dataclass
class Certificate:
    subject: str
    authority: bool  # basic constraints CA:TRUE
    code_signing: bool  # the Code Signing extended key usage
    valid_from: float
    valid_until: float


def read_certificate(path: Path) -> Certificate:
    """The first certificate in a file, PEM or DER."""
    # Imported here: signing alone needs python3-cryptography (the job
    # signing); the build, which runs this tool too, does not.
    from cryptography import x509
    from cryptography.x509.oid import ExtendedKeyUsageOID

    try:
        data = path.read_bytes()
        certificate = x509.load_pem_x509_certificate(data) if b"-----BEGIN" in data \
            else x509.load_der_x509_certificate(data)
    except (OSError, ValueError):
        raise Refusal(f"{path} holds no certificate in PEM")
    extensions = {type(found.value): found.value for found in certificate.extensions}
    constraints = extensions.get(x509.BasicConstraints)
    usages = extensions.get(x509.ExtendedKeyUsage)
    return Certificate(
        openssl_subject(certificate), bool(constraints and constraints.ca),
        bool(usages and ExtendedKeyUsageOID.CODE_SIGNING in usages),
        calendar.timegm(valid_from(certificate).utctimetuple()),
        calendar.timegm(valid_until(certificate).utctimetuple()))


def openssl_subject(certificate) -> str:
    """The subject as openssl shows it (-nameopt compat), and osslsigncode,
    as the messages name it."""
    return "".join("/" + "+".join(f"{attribute.rfc4514_attribute_name}={attribute.value}"
                                  for attribute in names)
                   for names in certificate.subject.rdns)


# Debian 13's python3-cryptography warns of the naive datetimes that Debian
# 12's has alone; both give the same moment in UTC.
def valid_from(certificate):
    return getattr(certificate, "not_valid_before_utc", None) or certificate.not_valid_before


def valid_until(certificate):
    return getattr(certificate, "not_valid_after_utc", None) or certificate.not_valid_after


def check_signing_certificate(pem: Path, key: str) -> None:
    """The certificate that signs: for code signing (Windows ignores a
    signature by any other), and valid now."""
    certificate = read_certificate(pem)
    of = f"of {key}" if key.startswith("pkcs11:") else f"in {key}"
    if not certificate.code_signing:
        raise Refusal(f"the certificate {of} is not for code signing (no Code Signing "
                      "extended key usage)")
    now = time.time()
    if not certificate.valid_from <= now <= certificate.valid_until:
        state = "is not valid yet" if now < certificate.valid_from else "has expired"
        shown = [time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(date))
                 for date in (certificate.valid_from, certificate.valid_until)]
        raise Refusal(f"the certificate {of} ({certificate.subject}) {state}: it is valid "
                      f"from {shown[0]} to {shown[1]}")
