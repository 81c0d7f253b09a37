"""PKCS#11 URIs (RFC 7512), which name a key on a token: their path
attributes, decoded, and the object of each type that a URI names."""

import urllib.parse


def uri_attributes(uri: str) -> dict[str, str]:
    """The path attributes of a PKCS#11 URI, decoded."""
    path = uri.removeprefix("pkcs11:").split("?", 1)[0]
    return {name: urllib.parse.unquote_to_bytes(value).decode("latin-1")
            for name, _, value in (part.partition("=") for part in path.split(";") if part)}




def of_type(uri: str, kind: str) -> str:
    """The URI of the object of that type (private, cert) beside the one
    that the URI names, whatever type it gives."""
    base = ";".join(part for part in uri.split(";") if not part.startswith("type="))
    return f"{base};type={kind}"
