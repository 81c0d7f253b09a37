"""Package manager manifests of a release: winget's (the multi-file form of
the community repository) and Scoop's. Every value comes from the release
files themselves, as published, so that no manifest can disagree with what
it describes."""

import hashlib
import json
import re
import unicodedata
import zipfile
from pathlib import Path, PurePosixPath, PureWindowsPath
from urllib.parse import urlsplit

import yaml

from builder.msi_package import summary, table
from builder.refusal import Refusal
from builder.regular_file import not_regular
from builder.release_files import SUMS_NAME, msi_name, zip_name
from builder.sums import read_sums
from builder.version import project_version

# Chosen once, for good: winget finds every version of the package by it.
PACKAGE_IDENTIFIER = "LockDevelopers.Lock"
MANIFEST_VERSION = "1.12.0"
LOCALE = "en-US"
PROGRAMS = ("lock", "lockw")
TAGS = ["lock", "workstation", "lock-screen", "command-line", "security"]


def winget_yaml(manifest: dict) -> str:
    """A manifest as YAML in its keys' order, each value on one line: PyYAML
    quotes every string that a reader would otherwise take for something
    else ("1.10" for a number, a date, "{...}" for a mapping)."""
    return yaml.safe_dump(manifest, sort_keys=False, allow_unicode=True, width=1 << 16)


def not_a_file(path: Path) -> str:
    """What a path that is no regular file is: missing, a folder, a named
    pipe or a device."""
    try:
        mode = path.stat().st_mode
    except OSError:
        return "is missing"
    return str(not_regular(path, mode))


class Release:
    """This version's ZIP and MSI in a folder, checked against the folder's
    SHA256SUMS, which may list other files too: other versions' among them."""

    def __init__(self, folder: Path, version: str):
        sums = folder / SUMS_NAME
        if not sums.is_file():
            raise Refusal(f"{sums} {not_a_file(sums)}: build the release first (scripts/build)")
        listed = read_sums(sums, text_names=True)
        self.zip = self.file(folder, listed, zip_name(version))
        self.msi = self.file(folder, listed, msi_name(version))
        self.digests = {path.name: listed[path.name] for path in (self.zip, self.msi)}

    @staticmethod
    def file(folder: Path, listed: dict, name: str) -> Path:
        if name not in listed:
            raise Refusal(f"{folder / SUMS_NAME} does not list {name}")
        path = folder / name
        if not path.is_file():
            raise Refusal(f"{path} {not_a_file(path)}, though SHA256SUMS lists it")
        actual = hashlib.sha256(path.read_bytes()).hexdigest()
        if actual != listed[name]:
            raise Refusal(f"{path} is not the file that SHA256SUMS lists: its SHA-256 is "
                          f"{actual}, the list says {listed[name]}")
        return path


def msi_facts(msi: Path) -> dict[str, str]:
    facts = dict(row[:2] for row in table(msi, "Property"))
    # The shortcut to lockw.exe, wherever its row is: a shortcut's name may
    # be "SHORT|Long name", and its target is column 5.
    to_lockw = [row for row in table(msi, "Shortcut") if row[4].endswith("]lockw.exe")]
    if len(to_lockw) != 1:
        raise Refusal(f"{msi} has {len(to_lockw)} shortcuts to lockw.exe, not one")
    facts["Shortcut"] = to_lockw[0][2].split("|")[-1]
    facts["Comments"] = summary(msi)["Comments"]
    return facts


def first_paragraph(readme: str) -> str:
    """The paragraph under the README's title, as plain text: on one line,
    without the backticks of its program names."""
    title, _, rest = readme.lstrip("\n").partition("\n\n")
    paragraph = rest.split("\n\n", 1)[0]
    if not title.startswith("# ") or not paragraph.strip() or paragraph.startswith("#"):
        raise Refusal("the ZIP's README opens with no paragraph under its title")
    return " ".join(paragraph.split()).replace("`", "")


def zip_facts(package: Path) -> dict:
    with zipfile.ZipFile(package) as archive:
        entries = archive.infolist()
        names = [entry.filename for entry in entries]
        top = PurePosixPath(names[0]).parts[0]

        def text(prefix: str) -> str:
            """The text file whose name begins so, read as UTF-8, without the
            byte-order mark and the line endings of Windows."""
            name = next(name for name in names if PurePosixPath(name).name.startswith(prefix))
            return archive.read(name).decode("utf-8-sig").replace("\r\n", "\n")
        licence_text = text("LICENSE").splitlines()
        licence = licence_text[0].strip()
        copyright = next((line.strip() for line in licence_text if line.startswith("Copyright")),
                         None)
        if copyright is None:
            raise Refusal(f"the licence in {package} names no copyright")
        description = first_paragraph(text("README"))
        programs = {}
        for program in PROGRAMS:
            found = [name for name in names if PurePosixPath(name).name == f"{program}.exe"]
            if not found:
                raise Refusal(f"{package} holds no {program}.exe")
            programs[program] = PurePosixPath(found[0]).relative_to(top)
        date = entries[0].date_time
    # The licence file's first line names it: "MIT License".
    return {"top": top, "programs": programs, "licence": licence.removesuffix(" License"),
            "copyright": copyright, "description": description,
            "date": "%04d-%02d-%02d" % date[:3]}


# What a path may hold as it is: RFC 3986's unreserved and sub-delimiter
# characters, ":", "@", "/" and escapes (%20 for a space).
PLAIN_PATH = re.compile(r"(?:[A-Za-z0-9._~!$&'()*+,;=:@/-]|%[0-9A-Fa-f]{2})*")
PLAIN_HOST = re.compile(r"[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*")


def plain_https(url: str, what: str) -> str:
    """The address without its final "/", where it is a plain https
    address; else refused, naming what is wrong, without any password."""
    # urlsplit drops tabs and line ends, which would then stand in the
    # manifests, and every other control character is no part of an address.
    control = next((char for char in url if unicodedata.category(char) == "Cc"), None)
    parts = urlsplit(url)
    try:
        port_ok = parts.port is None or 0 < parts.port < 65536
    except ValueError:
        port_ok = False
    if control is not None:
        problem = f"holds a control character (U+{ord(control):04X})"
    elif parts.scheme != "https":
        problem = "is not an https address"
    elif "@" in parts.netloc:
        problem = "names a user or a password"
    elif not parts.hostname or not PLAIN_HOST.fullmatch(parts.hostname) or not port_ok:
        problem = "has no plain host name"
    elif "?" in url:
        problem = "has a query"
    elif "#" in url:
        problem = "has a fragment"
    elif not PLAIN_PATH.fullmatch(parts.path):
        problem = "has characters in its path that an address escapes (%20 for a space)"
    else:
        return url.rstrip("/")
    shown = url if "@" not in parts.netloc else \
        f"{parts.scheme}://…@{parts.netloc.rsplit('@', 1)[1]}{parts.path}"
    raise Refusal(f"the {what} {problem}: {shown!r}; give a plain https address, "
                  "without user, password, query or fragment")


# Why the Scoop manifest checks for no newer version unless told where the
# newest release's files are.
NO_UPDATES = ("Scoop's manifest has no checkver or autoupdate: without --latest, the only "
              "SHA256SUMS known is this version's own, which never names a newer release")


def make_manifests(folder: Path, source: Path, base_url: str, homepage: str | None,
                   latest: str | None) -> Path:
    """Writes winget's and Scoop's manifests into folder/manifests, for the
    version that the sources set, whose release files are published at
    base_url. Scoop's checkver and autoupdate read SHA256SUMS at `latest`,
    where the newest release's are; without it, it has neither."""
    base = plain_https(base_url, "base URL")
    parts = urlsplit(base)
    homepage = plain_https(homepage or f"{parts.scheme}://{parts.netloc}/", "homepage")
    latest = latest and plain_https(latest, "address of the latest release")
    release = Release(folder, project_version(source))
    msi, package = msi_facts(release.msi), zip_facts(release.zip)
    version, publisher, name = msi["ProductVersion"], msi["Manufacturer"], msi["ProductName"]
    if version != project_version(source):
        raise Refusal(f"{release.msi} says that it is version {version}")
    output = folder / "manifests"
    common = {"PackageIdentifier": PACKAGE_IDENTIFIER, "PackageVersion": version}

    installer = {
        **common,
        "UpgradeBehavior": "install",
        "ReleaseDate": package["date"],
        "Installers": [
            # Per machine, the MSI alone: the portable ZIP goes where winget
            # puts it for the user.
            {"Architecture": "x86", "InstallerType": "msi", "Scope": "machine",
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
                 {"RelativeFilePath": str(PureWindowsPath(package["top"], path)),
                  "PortableCommandAlias": program}
                 for program, path in package["programs"].items()],
             "InstallerUrl": f"{base}/{release.zip.name}",
             "InstallerSha256": release.digests[release.zip.name].upper()},
        ],
    }
    locale = {
        **common, "PackageLocale": LOCALE, "Publisher": publisher, "PackageName": name,
        "PackageUrl": homepage, "License": package["licence"],
        "Copyright": package["copyright"], "ShortDescription": msi["Comments"],
        "Description": package["description"], "Moniker": name, "Tags": TAGS,
    }
    versions = {**common, "DefaultLocale": LOCALE}
    owner, product = PACKAGE_IDENTIFIER.split(".", 1)
    winget = output / "winget" / "manifests" / owner[0].lower() / owner / product / version
    winget.mkdir(parents=True, exist_ok=True)
    for suffix, manifest, kind in (("", versions, "version"), (".installer", installer, "installer"),
                                   (f".locale.{LOCALE}", locale, "defaultLocale")):
        schema = f"https://aka.ms/winget-manifest.{kind}.{MANIFEST_VERSION}.schema.json"
        manifest = {**manifest, "ManifestType": kind, "ManifestVersion": MANIFEST_VERSION}
        (winget / f"{PACKAGE_IDENTIFIER}{suffix}.yaml").write_text(
            f"# yaml-language-server: $schema={schema}\n\n" + winget_yaml(manifest),
            encoding="utf-8")

    # Scoop: the ZIP, 32-bit, for every architecture, with its programs'
    # folder on the user's PATH rather than a shim for each: Scoop's older
    # shims stay console programs for a windowless target, which then opens
    # a console window when started from the Run box or a hotkey.
    folders = {path.parent for path in package["programs"].values()}
    if len(folders) != 1:
        raise Refusal(f"the programs in {release.zip} are not in one folder")
    [folder] = folders
    scoop = {
        "version": version, "description": msi["Comments"], "homepage": homepage,
        "license": package["licence"],
        "url": f"{base}/{release.zip.name}", "hash": release.digests[release.zip.name],
        "extract_dir": package["top"],
        "env_add_path": str(PureWindowsPath(folder)),
        "shortcuts": [[str(PureWindowsPath(package["programs"]["lockw"])), msi["Shortcut"]]],
    }
    if latest:
        templated = base.replace(version, "$version")
        zip_template = release.zip.name.replace(version, "$version")
        scoop["checkver"] = {
            "url": f"{latest}/{SUMS_NAME}",
            "regex": zip_template.replace(".", r"\.").replace("$version", r"([\d.]+)")}
        # The new version's ZIP has a top folder of its own version.
        scoop["autoupdate"] = {"url": f"{templated}/{zip_template}",
                               "hash": {"url": f"{templated}/{SUMS_NAME}"},
                               "extract_dir": package["top"].replace(version, "$version")}
    (output / "scoop").mkdir(parents=True, exist_ok=True)
    (output / "scoop" / "lock.json").write_text(json.dumps(scoop, indent=4) + "\n")
    return output
