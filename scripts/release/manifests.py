"""Package manager manifests of a release: winget's (the multi-file form of
the community repository, schema 1.12.0) and Scoop's. Every value comes from
the release files themselves, as published, so that no manifest can disagree
with what it describes: the digests, the MSI's codes, names and version, the
paths inside the ZIP, the licence in it, and the date that its entries carry.
"""

import hashlib
import json
import re
import time
import zipfile
from pathlib import Path, PurePosixPath
from urllib.parse import urlsplit

from msi_package import summary, table
from refusal import Refusal

# Chosen once, for good: winget finds every version of the package by it.
PACKAGE_IDENTIFIER = "LockDevelopers.Lock"
MANIFEST_VERSION = "1.12.0"
LOCALE = "en-US"
PROGRAMS = ("lock", "lockw")
TAGS = ["lock", "workstation", "lock-screen", "command-line", "security"]


def yaml(value, indent: int = 0) -> str:
    """YAML for nested dicts, lists and strings, every string quoted, so that
    a reader takes each value as the string that it is ("1.10" is no number)."""
    pad = " " * indent
    if isinstance(value, dict):
        lines = []
        for key, item in value.items():
            if isinstance(item, (dict, list)):
                lines.append(f"{pad}{key}:\n{yaml(item, indent + 2)}")
            else:
                lines.append(f"{pad}{key}: {json.dumps(item)}\n")
        return "".join(lines)
    lines = []
    for item in value:
        if isinstance(item, dict):
            text = yaml(item, indent + 2)
            lines.append(f"{pad}- {text[indent + 2:]}")
        else:
            lines.append(f"{pad}- {json.dumps(item)}\n")
    return "".join(lines)


class Release:
    """The release files in a folder, checked against its SHA256SUMS."""

    def __init__(self, folder: Path):
        sums = folder / "SHA256SUMS"
        if not sums.is_file():
            raise Refusal(f"{sums} is missing: build the release first (scripts/build)")
        listed = dict(reversed(line.split("  ", 1)) for line in sums.read_text().splitlines())
        self.zip = self.file(folder, listed, r"lock-.+-win32\.zip")
        self.msi = self.file(folder, listed, r"lock-.+-win32\.msi")
        self.digests = {path.name: listed[path.name] for path in (self.zip, self.msi)}

    @staticmethod
    def file(folder: Path, listed: dict, pattern: str) -> Path:
        names = [name for name in listed if re.fullmatch(pattern, name)]
        if not names:
            raise Refusal(f"{folder / 'SHA256SUMS'} lists no file named like {pattern}")
        path = folder / names[0]
        if not path.is_file():
            raise Refusal(f"{path} is missing, though SHA256SUMS lists it")
        actual = hashlib.sha256(path.read_bytes()).hexdigest()
        if actual != listed[names[0]]:
            raise Refusal(f"{path} is not the file that SHA256SUMS lists: its SHA-256 is "
                          f"{actual}, the list says {listed[names[0]]}")
        return path


def msi_facts(msi: Path) -> dict[str, str]:
    facts = dict(row[:2] for row in table(msi, "Property"))
    shortcut = table(msi, "Shortcut")[0]
    # A shortcut's name may be "SHORT|Long name".
    facts["Shortcut"] = shortcut[2].split("|")[-1]
    facts["Comments"] = summary(msi)["Comments"]
    return facts


def zip_facts(package: Path) -> dict:
    with zipfile.ZipFile(package) as archive:
        entries = archive.infolist()
        names = [entry.filename for entry in entries]
        top = PurePosixPath(names[0]).parts[0]
        licence_name = next(name for name in names if PurePosixPath(name).name.startswith("LICENSE"))
        licence = archive.read(licence_name).decode().splitlines()[0].strip()
        programs = {}
        for program in PROGRAMS:
            found = [name for name in names if PurePosixPath(name).name == f"{program}.exe"]
            if not found:
                raise Refusal(f"{package} holds no {program}.exe")
            programs[program] = PurePosixPath(found[0]).relative_to(top)
        date = entries[0].date_time
    # The licence file's first line names it: "MIT License".
    return {"top": top, "programs": programs, "licence": licence.removesuffix(" License"),
            "date": "%04d-%02d-%02d" % date[:3]}


def https(url: str, what: str) -> str:
    parts = urlsplit(url)
    if parts.scheme != "https" or not parts.netloc:
        raise Refusal(f"the {what} must be an https address: {url}")
    return url.rstrip("/")


def make_manifests(folder: Path, base_url: str, homepage: str | None,
                   latest: str | None) -> Path:
    """Writes winget's and Scoop's manifests into folder/manifests, for the
    release files published at base_url. Scoop's checkver reads SHA256SUMS
    at `latest` (by default base_url), where the newest release's are."""
    base = https(base_url, "base URL")
    parts = urlsplit(base)
    homepage = https(homepage or f"{parts.scheme}://{parts.netloc}/", "homepage")
    latest = https(latest or base, "address of the latest release")
    release = Release(folder)
    msi, package = msi_facts(release.msi), zip_facts(release.zip)
    version, publisher, name = msi["ProductVersion"], msi["Manufacturer"], msi["ProductName"]
    output = folder / "manifests"
    common = {"PackageIdentifier": PACKAGE_IDENTIFIER, "PackageVersion": version}

    def windows_path(path: PurePosixPath) -> str:
        return str(path).replace("/", "\\")

    installer = {
        **common,
        "Scope": "machine",
        "UpgradeBehavior": "install",
        "ReleaseDate": package["date"],
        "Installers": [
            {"Architecture": "x86", "InstallerType": "msi",
             "InstallerUrl": f"{base}/{release.msi.name}",
             "InstallerSha256": release.digests[release.msi.name].upper(),
             "InstallerSwitches": {"InstallLocation": 'INSTALLDIR="<INSTALLPATH>"'},
             "ProductCode": msi["ProductCode"],
             "Commands": list(PROGRAMS),
             "AppsAndFeaturesEntries": [{"DisplayName": name, "Publisher": publisher,
                                         "DisplayVersion": version,
                                         "ProductCode": msi["ProductCode"],
                                         "UpgradeCode": msi["UpgradeCode"]}]},
            {"Architecture": "x86", "InstallerType": "zip", "NestedInstallerType": "portable",
             "NestedInstallerFiles": [
                 {"RelativeFilePath": windows_path(PurePosixPath(package["top"]) / path),
                  "PortableCommandAlias": program}
                 for program, path in package["programs"].items()],
             "InstallerUrl": f"{base}/{release.zip.name}",
             "InstallerSha256": release.digests[release.zip.name].upper()},
        ],
        "ManifestType": "installer", "ManifestVersion": MANIFEST_VERSION,
    }
    locale = {
        **common, "PackageLocale": LOCALE, "Publisher": publisher, "PackageName": name,
        "PackageUrl": homepage, "License": package["licence"],
        "ShortDescription": msi["Comments"], "Moniker": name, "Tags": TAGS,
        "ManifestType": "defaultLocale", "ManifestVersion": MANIFEST_VERSION,
    }
    versions = {**common, "DefaultLocale": LOCALE, "ManifestType": "version",
                "ManifestVersion": MANIFEST_VERSION}
    owner, product = PACKAGE_IDENTIFIER.split(".", 1)
    winget = output / "winget" / "manifests" / owner[0].lower() / owner / product / version
    winget.mkdir(parents=True, exist_ok=True)
    for suffix, manifest, kind in (("", versions, "version"), (".installer", installer, "installer"),
                                   (f".locale.{LOCALE}", locale, "defaultLocale")):
        schema = f"https://aka.ms/winget-manifest.{kind}.{MANIFEST_VERSION}.schema.json"
        (winget / f"{PACKAGE_IDENTIFIER}{suffix}.yaml").write_text(
            f"# yaml-language-server: $schema={schema}\n\n" + yaml(manifest))

    # Scoop: the ZIP, 32-bit, for every architecture; checkver reads the
    # newest version from a SHA256SUMS, and autoupdate finds its files where
    # this one's version stands in the address.
    templated = base.replace(version, "$version")
    zip_template = release.zip.name.replace(version, "$version")
    scoop = {
        "version": version, "description": msi["Comments"], "homepage": homepage,
        "license": package["licence"],
        "url": f"{base}/{release.zip.name}", "hash": release.digests[release.zip.name],
        "extract_dir": package["top"],
        "bin": [windows_path(path) for path in package["programs"].values()],
        "shortcuts": [[windows_path(package["programs"]["lockw"]), msi["Shortcut"]]],
        "checkver": {"url": f"{latest}/SHA256SUMS",
                     "regex": zip_template.replace(".", r"\.").replace("$version", r"([\d.]+)")},
        "autoupdate": {"url": f"{templated}/{zip_template}",
                       "hash": {"url": f"{templated}/SHA256SUMS"}},
    }
    (output / "scoop").mkdir(parents=True, exist_ok=True)
    (output / "scoop" / "lock.json").write_text(json.dumps(scoop, indent=4) + "\n")
    return output
