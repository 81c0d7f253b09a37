"""The key that signs, and the options that give it and its certificate to
osslsigncode: a PKCS#12 file, opened with its password to check its
certificate, or a key on a token, through OpenSSL's PKCS#11 engine, its
certificate read with OpenSC's pkcs11-tool or given beside it."""

import os
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

from builder.refusal import Refusal
from trust.certificate import check_signing_certificate, read_certificate
from trust.secret_file import for_openssl
from trust.tools import run_logged, said

# PKCS#11 URIs (RFC 7512), which name a key on a token: their path
# attributes, decoded, and the object of each type that a URI names.

def uri_attributes(uri: str) -> dict[str, str]:
    path = uri.removeprefix("pkcs11:").split("?", 1)[0]
    return {name: urllib.parse.unquote_to_bytes(value).decode("latin-1")
            for name, _, value in (part.partition("=") for part in path.split(";") if part)}


def of_type(uri: str, kind: str) -> str:
    """The URI of the object of that type (private, cert) beside the one
    that the URI names, whatever type it gives."""
    path, mark, query = uri.removeprefix("pkcs11:").partition("?")
    parts = [part for part in path.split(";") if part and not part.startswith("type=")]
    return f"pkcs11:{';'.join([*parts, f'type={kind}'])}{mark}{query}"


def no_such_key(uri: str) -> str:
    return ("no such key on the token, or no certificate beside it "
            f"(LOCK_SIGNING_CERTS can give it): {uri}")


@dataclass
class Key:
    name: str
    options: list


def pkcs12_key(path: Path, secret: bytes, scratch: Path) -> Key:
    certificate = scratch / "certificate.pem"
    # The certificate alone, never the key.
    if not run_logged(["openssl", "pkcs12", "-in", path, "-nokeys", "-clcerts", "-out",
                       certificate], scratch / "openssl.log", secret + b"\n", for_openssl) \
            or not certificate.exists() or certificate.stat().st_size == 0:
        raise Refusal(f"cannot open {path}: wrong password, or not a PKCS#12 file")
    check_signing_certificate(certificate, str(path))
    return Key(str(path), ["-pkcs12", path])


def token_key(uri: str, scratch: Path) -> Key:
    """A key on a token. Its certificate is the first of LOCK_SIGNING_CERTS
    where that one is no authority's (the file is then the whole chain);
    else the one beside the key on the token, read without logging in, and
    the file, if any, is its chain."""
    module = os.environ.get("LOCK_PKCS11_MODULE")
    chain = os.environ.get("LOCK_SIGNING_CERTS")
    # Loaded and started before anything is asked of the token, so that a
    # file that is no module is not taken for a missing key.
    started = scratch / "pkcs11-module.log"
    if not run_logged(["pkcs11-tool", "--module", module, "--show-info"], started):
        raise Refusal(f"pkcs11-tool cannot load and start {module} as a PKCS#11 module "
                      f"(LOCK_PKCS11_MODULE): {said(started, 2)}")
    options = ["-pkcs11module", module, "-key", of_type(uri, "private")]
    if chain and not read_certificate(Path(chain)).authority:
        check_signing_certificate(Path(chain), uri)
        return Key(uri, [*options, "-certs", chain])
    attributes = uri_attributes(uri)
    certificate = scratch / "certificate.der"
    selection = [*(["--token-label", attributes["token"]] if "token" in attributes else []),
                 *(["--label", attributes["object"]] if "object" in attributes else []),
                 *(["--id", attributes["id"].encode("latin-1").hex()] if "id" in attributes
                   else [])]
    if not run_logged(["pkcs11-tool", "--module", module, *selection, "--read-object",
                       "--type", "cert", "--output-file", certificate],
                      scratch / "pkcs11-tool.log") \
            or not certificate.exists() or certificate.stat().st_size == 0:
        raise Refusal(no_such_key(uri))
    check_signing_certificate(certificate, uri)
    options += ["-pkcs11cert", of_type(uri, "cert"), *(["-ac", chain] if chain else [])]
    return Key(uri, options)
