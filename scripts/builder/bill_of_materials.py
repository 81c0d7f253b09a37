"""lock-<version>-win32.spdx.json: an SPDX 2.3 bill of materials of the
release files, made from the files themselves and the build's record.

It names the package and its licence; each released file with its digests;
the toolchain's parts that the images hold, by Debian package and licence;
and the packages that made the release's bytes. It depends on nothing else
of the machine: its creation time is the source date, and its namespace
derives from all else that it says, so that bills that say anything
different (another source date, the signed files or the unsigned) have
different namespaces, and the same bill, built anywhere, the same one.
"""

import hashlib
import json
import time
import uuid
from pathlib import Path
from urllib.parse import quote

from builder.buildinfo import SOURCE_DATE, read_record
from builder.linked import read_members
from builder.package_table import NOT_INSTALLED
from builder.record import bill_packages

LICENCE = "MIT"
# The licence of the runtime's files that their authors placed in the public
# domain, in the words those files use.
PUBLIC_DOMAIN = {
    "licenseId": "LicenseRef-MinGW-w64-public-domain",
    "name": "MinGW-w64 runtime, public-domain files",
    "extractedText": "This file has no copyright assigned and is placed in the Public "
                     "Domain. This file is part of the mingw-w64 runtime package. No "
                     "warranty is given; refer to the file DISCLAIMER.PD within this "
                     "package.",
}
# Any UUID, fixed for good: the namespace of the documents' own.
NAMESPACE = uuid.UUID("3d9a1f64-2c5b-4f0e-9a7d-6b1e8c2f4a50")


def spdx_id(kind: str, name: str) -> str:
    return f"SPDXRef-{kind}-" + "".join(c if c.isalnum() or c in ".-" else "-" for c in name)


def debian_purl(package: str, version: str) -> dict:
    return {"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
            "referenceLocator": f"pkg:deb/debian/{package}@{quote(version, safe='.-_~')}"}


def relation(element: str, kind: str, related: str) -> dict:
    return {"spdxElementId": element, "relationshipType": kind,
            "relatedSpdxElement": related}


def package(spdx: str, name: str, version: str, licence: str, **extra) -> dict:
    return {"SPDXID": spdx, "name": name, "versionInfo": version,
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "licenseConcluded": licence, "licenseDeclared": licence,
            "copyrightText": "NOASSERTION", **extra}


def make_bill(output: Path, record_path: Path, signers_path: Path | None, members_path: Path,
              version: str, publisher: str, copyright: str, images: list[Path],
              packages: list[Path]) -> None:
    record = read_record(record_path)
    made_by = bill_packages(record, read_record(signers_path) if signers_path else None)
    members = read_members(members_path)
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(record[SOURCE_DATE])))
    product = "SPDXRef-Package-lock"
    relationships = [relation("SPDXRef-DOCUMENT", "DESCRIBES", product)]

    # The toolchain's parts: one for each package and licence.
    parts = {}
    for member, (debian, licence) in members.items():
        parts.setdefault((debian, licence), []).append(member)
    part_packages = []
    for (debian, licence), names in sorted(parts.items()):
        found = made_by.get(debian, NOT_INSTALLED)
        part_packages.append(package(
            spdx_id("Part", f"{debian}-{licence}"), debian, found, licence,
            comment="Linked into the images: " + ", ".join(sorted(names)),
            externalRefs=[debian_purl(debian, found)]))
    image_licence = " AND ".join(dict.fromkeys(
        [LICENCE] + [f"({licence})" if " " in licence else licence
                     for _, licence in sorted(parts)]))

    files = []
    for file in [*images, *packages]:
        data = file.read_bytes()
        files.append({
            "SPDXID": spdx_id("File", file.name), "fileName": f"./{file.name}",
            "checksums": [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
                          {"algorithm": "SHA256",
                           "checksumValue": hashlib.sha256(data).hexdigest()}],
            "licenseConcluded": image_licence, "licenseInfoInFiles": ["NOASSERTION"],
            "copyrightText": copyright})
        relationships.append(relation(product, "CONTAINS", spdx_id("File", file.name)))
    relationships += [relation(spdx_id("File", holder.name), "CONTAINS",
                               spdx_id("File", image.name))
                      for holder in packages for image in images]
    relationships += [relation(spdx_id("File", image.name), "STATIC_LINK", part["SPDXID"])
                      for image in images for part in part_packages]

    # The packages that made them.
    tools = [package(spdx_id("Tool", name), name, found, "NOASSERTION",
                     externalRefs=[debian_purl(name, found)])
             for name, found in sorted(made_by.items()) if found != NOT_INSTALLED]
    relationships += [relation(tool["SPDXID"], "BUILD_TOOL_OF", product) for tool in tools]

    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": output.name.removesuffix(".spdx.json"),
        "documentNamespace": None,
        "creationInfo": {"created": created,
                         "creators": [f"Organization: {publisher}", "Tool: lock-release"]},
        "documentDescribes": [product],
        "packages": [package(product, "lock", version, LICENCE, copyrightText=copyright,
                             supplier=f"Organization: {publisher}",
                             summary="Locks the workstation"),
                     *part_packages, *tools],
        "files": files,
        "hasExtractedLicensingInfos": [PUBLIC_DOMAIN],
        "relationships": relationships,
    }
    document["documentNamespace"] = namespace(document)
    output.write_text(json.dumps(document, indent=2) + "\n")


def namespace(document: dict) -> str:
    """The document's namespace, unique to what it says: a name made from
    the digest of the document without its namespace."""
    said = {key: value for key, value in document.items() if key != "documentNamespace"}
    digest = hashlib.sha256(json.dumps(said, sort_keys=True).encode()).hexdigest()
    return "urn:uuid:" + str(uuid.uuid5(NAMESPACE, digest))
