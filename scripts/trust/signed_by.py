"""Who signed a file, as its Authenticode signature says: the signature that
osslsigncode extracts, read with python3-asn1crypto, and the signer's
certificate with python3-cryptography: what scripts/verify and importing
files signed elsewhere say of a signature."""

import calendar
import tempfile
import time
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

from builder.attaching import osslsigncode
from trust.certificate import openssl_subject, valid_until


@dataclass
class Signer:
    subject: str
    expires: str  # the certificate's end
    timestamp: str | None  # None: not timestamped
    digest: str | None  # of the file, as osslsigncode names it: SHA256
    expired: bool = False  # the certificate, by now


def openssl_time(moment: datetime) -> str:
    """A moment as OpenSSL shows one, and so osslsigncode: Dec  9 06:14:35
    2026 GMT."""
    fraction = f".{moment.microsecond:06d}".rstrip("0") if moment.microsecond else ""
    return f"{moment:%b} {moment.day:2} {moment:%H:%M:%S}{fraction} {moment.year} GMT"


def extract_signature(file: Path, output: Path) -> bool:
    """Writes the file's signature to output, in PEM; False where it has none."""
    osslsigncode("extract-signature", "-pem", "-in", file, "-out", output)
    return output.exists()


def signature_of(file: Path) -> bytes | None:
    """The file's PKCS#7 signature, as DER; None where it has none."""
    with tempfile.TemporaryDirectory() as scratch:
        signature = Path(scratch) / "signature.pem"
        if not extract_signature(file, signature):
            return None
        from asn1crypto import pem
        try:
            return pem.unarmor(signature.read_bytes())[2]
        except ValueError:
            return None


def signer(file: Path) -> Signer | None:
    """Who signed the file; None where it carries no signature, or none with
    its signer's certificate."""
    # Imported here: reading signatures alone needs python3-asn1crypto (the
    # job signed-by); tsp makes the timestamp token's content readable.
    from asn1crypto import cms, tsp  # noqa: F401
    from cryptography import x509

    der = signature_of(file)
    if der is None:
        return None
    try:
        content = cms.ContentInfo.load(der)
        signed = content["content"]
        [info, *_] = signed["signer_infos"]
        certificates = [choice.chosen for choice in signed["certificates"] or []
                        if choice.name == "certificate"]
        certificate = next((found for found in certificates if signed_by(info, found)), None)
        if certificate is None:
            return None
        read = x509.load_der_x509_certificate(certificate.dump())
        until = valid_until(read)
        return Signer(openssl_subject(read), openssl_time(until), timestamp(info),
                      indirect_digest(signed),
                      expired=calendar.timegm(until.utctimetuple()) < time.time())
    except (ValueError, TypeError, KeyError):
        return None


def signed_by(info, certificate) -> bool:
    sid = info["sid"]
    if sid.name == "issuer_and_serial_number":
        return (sid.chosen["serial_number"].native == certificate.serial_number
                and sid.chosen["issuer"] == certificate.issuer)
    return sid.chosen.native == certificate.key_identifier


def timestamp(info) -> str | None:
    """When an RFC 3161 token, or the older countersignature, says that the
    signature was made; None where neither is there."""
    for attribute in info["unsigned_attrs"] or []:
        kind = attribute["type"].native
        for value in attribute["values"]:
            if kind == "microsoft_time_stamp_token":
                stamped = value["content"]["encap_content_info"]["content"].parsed
                return openssl_time(stamped["gen_time"].native)
            if kind == "counter_signature":
                for signed in value["signed_attrs"] or []:
                    if signed["type"].native == "signing_time":
                        return openssl_time(signed["values"][0].native)
    return None


def indirect_digest(signed) -> str | None:
    """The digest algorithm of the file's digest that the signature vouches
    for, in Authenticode's SpcIndirectDataContent, as osslsigncode names it."""
    from asn1crypto import algos, core

    class TypeAndValue(core.Sequence):
        _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]

    class IndirectData(core.Sequence):
        _fields = [("data", TypeAndValue), ("message_digest", algos.DigestInfo)]

    data = signed["encap_content_info"]["content"]
    if data is None:
        return None
    digest = data.parse(IndirectData)["message_digest"]["digest_algorithm"]
    return digest["algorithm"].native.upper()
