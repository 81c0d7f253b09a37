"""The record of what made a build's bytes: the Debian release, the version
of each Debian package that can change a released byte, the digest of the
sources, and the date that the release files carry. Every build writes its
own; scripts/sign commits the signer's beside the signatures, so that a
rebuilder can build the same bytes, so that a signature that does not fit
can be explained, and so that every build of a signed version carries the
date that was signed.

It is written as Debian writes the same facts of a package's build: a
.buildinfo paragraph (deb-buildinfo(5)), read and written with
python3-debian. The rest of the tool holds it as a dict: each package's
name and version, and DEBIAN, SOURCES, SOURCE_DATE, VERSION and
ARCHITECTURE."""

import hashlib
import logging
import os
import re
import subprocess
import sys
import time
from pathlib import Path

from debian.deb822 import BuildInfo

import running
from refusal import Refusal
from shown import shown
from version import project_version

# What each package makes, where the explanation of a misfit names it.
MAKES_IMAGES = "the images"
MAKES_MSI = "the MSI"
# What a rebuild takes at the signer's versions. The other packages of the
# record lay out what these made by the project's own rules (the ZIP, the
# bill, a signature attached where it was made), and the bill names the
# signer's versions of them, whatever is installed.
BYTE_MAKERS = (MAKES_IMAGES, MAKES_MSI)
# The packages whose versions can change a released byte: the compilers of
# the win32 thread model, binutils and MinGW-w64's runtime, headers and
# libraries, which make the images; what makes the MSI; CMake, the Python
# that makes the ZIP and the bill, and osslsigncode, which makes signatures.
# Where Debian releases name a package differently, the names it has had:
# the record names the one installed. (python3-debian, which writes the
# record, makes no released byte, and is not among them.)
PACKAGES = {
    "binutils-mingw-w64-i686": MAKES_IMAGES,
    "g++-mingw-w64-i686-win32": MAKES_IMAGES,
    "gcc-mingw-w64-i686-win32": MAKES_IMAGES,
    "gcc-mingw-w64-i686-win32-runtime": MAKES_IMAGES,
    "mingw-w64-common": MAKES_IMAGES,
    "mingw-w64-i686-dev": MAKES_IMAGES,
    "faketime": MAKES_MSI,
    "libfaketime": MAKES_MSI,
    "libgcab-1.0-0": MAKES_MSI,
    ("libmsi0", "libmsi-1.0-0"): MAKES_MSI,  # Debian 12, Debian 13
    "msitools": MAKES_MSI,
    "wixl": MAKES_MSI,
    "cmake": None,
    "gcc-mingw-w64-base": None,
    "osslsigncode": None,
    "python3": None,
    f"python3.{sys.version_info.minor}": None,
}
# The package that signs: a build that attaches signatures made none of
# their bytes with its own, and an unsigned build none at all.
SIGNER = "osslsigncode"
# What a package that the record does not name is said to be.
NOT_INSTALLED = "(not installed)"

# The record's facts that are no package's: the codename of the Debian
# release that it was made on, the sources digest, the date, lock's version
# and the Debian architecture of the machine.
DEBIAN = "debian"
SOURCES = "sources"
SOURCE_DATE = "source-date"
VERSION = "version"
ARCHITECTURE = "architecture"
FACTS = (DEBIAN, SOURCES, SOURCE_DATE, VERSION, ARCHITECTURE)
# The record's file name: in the build folder, and beside the signatures.
RECORD = "record"

# The record's paragraph: the fields of a .buildinfo that say what these
# facts are, and two of the project's own, X- as deb822 marks a field that
# Debian's tools do not know and let pass: the Debian release, which a
# .buildinfo leaves to Build-Origin and the packages' versions, and the
# sources digest.
FORMAT = "1.0"
SOURCE = "lock"
ORIGIN = "Debian"
FIELDS = {VERSION: "Version", ARCHITECTURE: "Build-Architecture",
          DEBIAN: "X-Debian-Release", SOURCES: "X-Lock-Sources"}
PACKAGES_FIELD = "Installed-Build-Depends"
ENVIRONMENT_FIELD = "Environment"
DATE_VARIABLE = "SOURCE_DATE_EPOCH"
# python3-debian logs what it cannot parse; the reader refuses it instead,
# in a line of its own.
logging.getLogger("debian.deb822").addHandler(logging.NullHandler())

# The unsigned build on purpose: what every message about signatures names.
UNSIGNED_SWITCH = ("set LOCK_UNSIGNED=1 for scripts/build, or configure with "
                   "-DLOCK_UNSIGNED=ON")

# What makes the bytes of a released file: the program's sources and
# resources, the build and toolchain files, the installer's source, the tool
# that makes the release files, and the licence and the notices that the ZIP
# and the MSI hold (the ZIP's README is src/README.txt.in, and README.md is
# the developers' alone). A change to any of them needs a new version.
RELEASED_SOURCES = ["CMakeLists.txt", "CMakePresets.json", "LICENSE", "cmake", "installer",
                    "notices", "scripts/release", "src"]

# Filled in with the commit date by git archive (export-subst in
# .gitattributes); in a checkout it holds the placeholder itself.
SOURCE_DATE_FILE = "source-date"
NO_DATE = ("is neither a git checkout with a commit nor an archive made by git archive: "
           "set SOURCE_DATE_EPOCH to the date that the release files should carry")
# The dates that a ZIP entry can carry, in whole seconds: 1980 to 2107.
EARLIEST_DATE = 315532800
LATEST_DATE = 4354819199


def names(entry: str | tuple[str, ...]) -> tuple[str, ...]:
    return entry if isinstance(entry, tuple) else (entry,)


def package_versions() -> dict[str, str]:
    every = [name for entry in PACKAGES for name in names(entry)]
    installed = {}
    try:
        listing = running.run(
            ["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status} ${Version}\n",
             *every]).stdout
    except OSError:  # not a Debian machine
        listing = ""
    for line in listing.splitlines():
        name, status, *version = line.split()
        if status == "installed" and version:
            installed[name.split(":")[0]] = version[0]
    versions = {}
    for entry in PACKAGES:
        name = next((name for name in names(entry) if name in installed), None)
        if name:
            versions[name] = installed[name]
    return versions


def makes(name: str) -> str | None:
    """What the package of that name makes, of what a misfit names."""
    return next((made for entry, made in PACKAGES.items() if name in names(entry)), None)


def debian_release() -> str:
    """This machine's Debian release, by its codename (bookworm, trixie)."""
    try:
        release = Path("/etc/os-release").read_text()
    except OSError:
        return "unknown"
    found = re.search(r"^VERSION_CODENAME=\"?([^\"\n]*)", release, re.M)
    return found.group(1) if found and found.group(1) else "unknown"


def debian_architecture() -> str:
    """This machine's Debian architecture (amd64, arm64), as dpkg names it."""
    try:
        return running.run(["dpkg", "--print-architecture"]).stdout.strip() or "unknown"
    except OSError:  # not a Debian machine
        return "unknown"


def checked_date(value: str, origin: str) -> int:
    """A date that the release files can carry, or a refusal naming where
    it came from."""
    if re.fullmatch(r"[0-9]+", value) and EARLIEST_DATE <= int(value) <= LATEST_DATE:
        return int(value)
    raise Refusal(f"{origin} {value!r} is not a date that the release files can carry: a "
                  f"whole number of seconds from {EARLIEST_DATE} (1980-01-01) to "
                  f"{LATEST_DATE} (2107-12-31)")


def source_date(source: Path) -> int | None:
    """The date of the sources as they stand: SOURCE_DATE_EPOCH when set;
    else the date of the commit in a checkout; else the date that git archive
    wrote into the tree; None where there is none."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return checked_date(os.environ["SOURCE_DATE_EPOCH"], "SOURCE_DATE_EPOCH")
    git = ["git", "-C", str(source)]
    try:
        top = running.run([*git, "rev-parse", "--show-toplevel"], check=True).stdout.strip()
        # Not a checkout of its own, only a folder inside another one.
        if Path(top).resolve() == source.resolve():
            return checked_date(running.run([*git, "log", "-1", "--format=%ct"],
                                            check=True).stdout.strip(),
                                "the commit's date")
    except (OSError, subprocess.CalledProcessError):
        pass
    try:
        archived = (source / SOURCE_DATE_FILE).read_text().strip()
    except OSError:
        return None
    if archived.startswith("$Format:"):  # the placeholder of a checkout
        return None
    return checked_date(archived, f"the date in {source / SOURCE_DATE_FILE}")


def sources_digest(source: Path) -> str:
    """One SHA-256 over the path and content of each file of RELEASED_SOURCES,
    in name order."""
    files = {}
    for name in RELEASED_SOURCES:
        path = source / name
        for file in [path] if path.is_file() else path.rglob("*"):
            if file.is_file() and "__pycache__" not in file.parts:
                files[file.relative_to(source).as_posix()] = file
    listing = "".join(f"{hashlib.sha256(files[name].read_bytes()).hexdigest()}  {name}\n"
                      for name in sorted(files))
    return hashlib.sha256(listing.encode()).hexdigest()


def release_date(source: Path, signers: dict[str, str] | None,
                 signers_path: Path | None) -> int | None:
    """The date that the release files carry. Where the build attaches
    committed signatures, the date that was signed, so that committing the
    signatures and tagging that commit changes no byte; otherwise the date
    of the sources as they stand."""
    if signers and SOURCE_DATE in signers:
        return checked_date(signers[SOURCE_DATE], f"the source date in {signers_path}")
    return source_date(source)


def make_record(source: Path, signers: dict[str, str] | None,
                signers_path: Path | None) -> dict[str, str]:
    record = {**package_versions(), DEBIAN: debian_release(), SOURCES: sources_digest(source),
              VERSION: project_version(source), ARCHITECTURE: debian_architecture()}
    # The images carry no date, so a tree without one still builds them; the
    # ZIP and the MSI refuse to be made without it.
    date = release_date(source, signers, signers_path)
    if date is not None:
        record[SOURCE_DATE] = str(date)
    return record


def signed_version(signers_path: Path) -> str:
    """The version whose signer's record this is: signatures/<version>/."""
    return signers_path.parent.name


def other_debian(signers: dict[str, str] | None) -> str | None:
    """The signer's Debian release, where it is not this machine's: its
    compilers build other bytes, so the release is rebuilt in a root of the
    signer's release (scripts/rebuild)."""
    theirs = (signers or {}).get(DEBIAN)
    return theirs if theirs and theirs != debian_release() else None


def refuse_other_debian(signers: dict[str, str] | None, signers_path: Path) -> None:
    theirs = other_debian(signers)
    if theirs:
        raise Refusal(
            f"lock {signed_version(signers_path)} was signed on Debian {theirs} "
            f"({signers_path}),\nand this machine runs Debian {debian_release()}, whose "
            f"packages build other bytes.\nscripts/rebuild rebuilds it in a fresh Debian "
            f"{theirs} root with the signer's packages.")


def changed_sources(record: dict[str, str], signers: dict[str, str] | None,
                    signers_path: Path) -> str | None:
    """Where signatures of this version are committed and the released
    sources are not those that were signed, what to do."""
    if signers is None or signers.get(SOURCES) == record[SOURCES]:
        return None
    version = signed_version(signers_path)
    return (f"the sources have changed since {version} was signed ({signers_path}): raise "
            f"the version in CMakeLists.txt for a new release, or check out the tag "
            f"v{version}")


def write_record(output: Path, source: Path, signers_path: Path | None) -> None:
    """Writes the record where it changed. Where the build attaches the
    signatures at signers_path, refuses a machine of another Debian release
    than the signer's and sources that are not the signer's, recording
    nothing."""
    signers = read_record(signers_path) if signers_path else None
    try:
        if signers_path:
            refuse_other_debian(signers, signers_path)
        record = make_record(source, signers, signers_path)
        changed = signers_path and changed_sources(record, signers, signers_path)
        if changed:
            raise Refusal(f"{changed}. To build the unsigned release files on purpose, "
                          f"{UNSIGNED_SWITCH}.")
    except Refusal:
        output.unlink(missing_ok=True)
        raise
    text = record_text(record)
    if not output.exists() or output.read_text() != text:
        output.write_text(text)


def record_text(record: dict[str, str]) -> str:
    """The record as a .buildinfo paragraph: its facts, the packages in name
    order, one a line, and the date in Environment, as Debian writes them.
    A fact that the record lacks is left out."""
    paragraph = BuildInfo()
    paragraph["Format"] = FORMAT
    paragraph["Source"] = SOURCE
    if VERSION in record:
        paragraph[FIELDS[VERSION]] = record[VERSION]
    paragraph["Build-Origin"] = ORIGIN
    for fact in (ARCHITECTURE, DEBIAN, SOURCES):
        if fact in record:
            paragraph[FIELDS[fact]] = record[fact]
    installed = packages(record)
    if installed:
        paragraph[PACKAGES_FIELD] = "\n" + ",\n".join(
            f" {name} (= {version})" for name, version in sorted(installed.items()))
    # A date is digits alone (checked_date), which need no quoting.
    if SOURCE_DATE in record:
        paragraph[ENVIRONMENT_FIELD] = f'\n {DATE_VARIABLE}="{record[SOURCE_DATE]}"'
    return paragraph.dump()


def parse_record(text: str, origin: Path) -> dict[str, str]:
    """The record that a .buildinfo paragraph holds, as record_text writes
    it; anything else is refused in one line naming the first thing wrong."""
    def refused(why: str) -> Refusal:
        return Refusal(f"{shown(origin)} is not the record of a lock build: {why}")

    paragraph = BuildInfo(text)
    # What python3-debian passed over (a line of no field, a comment, a
    # second paragraph, a field given twice) is missing from what it gives
    # back.
    given, kept = text.splitlines(), paragraph.dump().splitlines()
    for number, line in enumerate(given, 1):
        if number > len(kept) or kept[number - 1] != line:
            said = shown(line) if line.strip() else "a blank line"
            raise refused(f"line {number}, {said}, is no field of one paragraph")
    if not given:
        raise refused("it is empty")
    for field, expected in (("Format", FORMAT), ("Source", SOURCE)):
        if paragraph.get(field) != expected:
            raise refused(f"its {field} is {shown(paragraph.get(field, 'missing'))}, "
                          f"not {expected}")
    record = {fact: paragraph[field] for fact, field in FIELDS.items() if field in paragraph}
    if PACKAGES_FIELD in paragraph:
        listed = [item.strip() for item in paragraph[PACKAGES_FIELD].split(",")]
        relations = paragraph.relations[PACKAGES_FIELD.lower()]
        for item, relation in zip(listed, relations, strict=True):
            name, version = relation[0]["name"], (relation[0]["version"] or ("", ""))[1]
            # Each one package at an exact version, as Debian writes it: what
            # parses as anything else (alternatives, another relation, an
            # architecture) does not give the same text back.
            if item != f"{name} (= {version})" or len(relation) != 1:
                raise refused(f"its {PACKAGES_FIELD} names {shown(item) or 'nothing'}, "
                              "where a package is NAME (= VERSION)")
            record[name] = version
    environment_lines = [line for line in paragraph.get(ENVIRONMENT_FIELD, "").splitlines()
                         if line.strip()]
    # Debian 12's python3-debian passes over a line without "=", Debian 13's
    # refuses it in words of its own: the same refusal on both.
    if any("=" not in line for line in environment_lines):
        raise refused(f"its {ENVIRONMENT_FIELD} holds a line that is not NAME=\"value\"")
    try:
        environment = paragraph.get_environment()
    except ValueError as error:
        raise refused(f"its {ENVIRONMENT_FIELD}: {error}") from None
    if len(environment) != len(environment_lines):
        raise refused(f"its {ENVIRONMENT_FIELD} holds a line that is not NAME=\"value\"")
    if DATE_VARIABLE in environment:
        record[SOURCE_DATE] = environment[DATE_VARIABLE]
    return record


def read_record(path: Path) -> dict[str, str] | None:
    """The record in a file; None where there is none."""
    if not path.is_file():
        return None
    try:
        text = path.read_bytes().decode()
    except UnicodeDecodeError:
        raise Refusal(f"{shown(path)} is not the record of a lock build: it is not "
                      "UTF-8") from None
    return parse_record(text, path)


def recorded_date(record: Path, source: Path) -> int:
    """The date that the build's record gives the release files."""
    date = (read_record(record) or {}).get(SOURCE_DATE)
    if date is None:
        raise Refusal(f"{source} {NO_DATE}")
    return checked_date(date, f"the source date in {record}")


def packages(record: dict[str, str]) -> dict[str, str]:
    """The record's packages and their versions, without its other facts."""
    return {name: version for name, version in record.items() if name not in FACTS}


def byte_makers(record: dict[str, str]) -> dict[str, str]:
    """The record's packages that make the images or the MSI, with their
    versions: what a rebuild must match, and only that."""
    return {name: version for name, version in packages(record).items()
            if makes(name) in BYTE_MAKERS}


def makers(record: dict[str, str], signers: dict[str, str] | None) -> dict[str, str]:
    """The packages that made a build's bytes: where it attaches signatures,
    the signer's, whose bytes these are; otherwise this build's own, less the
    signing package, which made none of them."""
    if signers is not None:
        return packages(signers)
    return {name: version for name, version in packages(record).items() if name != SIGNER}


def describe_date(value: str | None) -> str:
    if not value or not value.isdigit():
        return "none recorded"
    return f"{value}, {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(int(value)))}"


def describe_packages(ours: dict[str, str], signers: dict[str, str],
                      made: tuple[str, ...]) -> str | None:
    """The packages that differ from the signer's: each that makes what is
    `made` (MAKES_IMAGES, MAKES_MSI) with both versions, and how many others differ;
    None where none does."""
    ours, theirs = packages(ours), packages(signers)
    differing = sorted(name for name in set(ours) | set(theirs)
                       if ours.get(name) != theirs.get(name))
    if not differing:
        return None
    named = [f"{name} {theirs.get(name, NOT_INSTALLED)} for the signer, "
             f"{ours.get(name, NOT_INSTALLED)} here"
             for name in differing if makes(name) in made]
    others = len(differing) - len(named)
    if others:
        named.append(f"{others} other package{'s' if others > 1 else ''} "
                     f"differ{'' if others > 1 else 's'}")
    return "; ".join(named)


def difference(ours: dict[str, str], signers: dict[str, str] | None, dated: bool,
               made: tuple[str, ...]) -> tuple[str, str]:
    """What differs between this build's record and the signer's, the more
    telling first: "no record", "sources", "debian" (the signer's release),
    "packages" (those that make what is `made`, and how many others), "date"
    (where the file carries the date: both dates), or "nothing"."""
    if signers is None:
        return "no record", ""
    if signers.get(SOURCES) != ours.get(SOURCES):
        return "sources", ""
    if ours.get(DEBIAN) and signers.get(DEBIAN, ours[DEBIAN]) != ours[DEBIAN]:
        return "debian", f"Debian {signers[DEBIAN]} for the signer, {ours[DEBIAN]} here"
    changed = describe_packages(ours, signers, made)
    if changed:
        return "packages", changed
    if dated and signers.get(SOURCE_DATE) != ours.get(SOURCE_DATE):
        return "date", (f"{describe_date(signers.get(SOURCE_DATE))} for the signer, "
                        f"{describe_date(ours.get(SOURCE_DATE))} here")
    return "nothing", ""
