"""The URI of a key's object of another type beside it on a token: the type
is a path attribute (RFC 7512), so it is set among them, before any query,
whatever type the URI gave.

Covers: scripts/trust/keys.py."""

import pytest

from trust.keys import of_type

# A URI as a user gives it, and that of its private key.
URIS = {
    "no type": ("pkcs11:token=t;object=k", "pkcs11:token=t;object=k;type=private"),
    "another type last": ("pkcs11:token=t;object=k;type=cert",
                          "pkcs11:token=t;object=k;type=private"),
    "another type first": ("pkcs11:type=cert;object=k", "pkcs11:object=k;type=private"),
    "a query": ("pkcs11:token=t;object=k?module-name=softhsm2",
                "pkcs11:token=t;object=k;type=private?module-name=softhsm2"),
}


@pytest.mark.parametrize("uri, private", URIS.values(), ids=URIS)
def test_the_private_key_beside_the_object_that_a_uri_names(uri, private):
    assert of_type(uri, "private") == private
