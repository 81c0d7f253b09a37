"""The Debian packages of what the programs that make the release load, as
a .buildinfo records the closure of what a build had installed: each
program, the programs that a compiler driver runs, the shared libraries
that ldd gives each, and what the builder's own Python has loaded. So a
point release of a library that makes bytes (libgsf, which writes the MSI's
storage; zlib, which compresses its cabinet) is recorded, pinned by a
rebuild and named by a misfit, as the programs' own packages are."""

import os
import sys
from pathlib import Path

from builder import running
from builder.machine import dpkg, installed_versions
from builder.package_table import MAKERS, PRECEDENCE

# The programs that a GCC driver runs for a compile and a link, which it
# names with -print-prog-name.
DRIVEN = ("cc1", "cc1plus", "collect2", "as", "ld")
# The tools' own packages, which the sources digest covers.
OWN = Path(__file__).resolve().parents[1]


def driven_programs(driver: Path) -> list[Path]:
    found = []
    for name in DRIVEN:
        said = running.run([driver, f"-print-prog-name={name}"])
        path = said.stdout.strip()
        if said.returncode == 0 and os.path.isabs(path) and os.path.isfile(path):
            found.append(Path(os.path.normpath(path)))
    return found


def shared_libraries(program: Path) -> set[Path]:
    """What ldd gives the program; none for what is no dynamic executable."""
    done = running.run(["ldd", program])
    found = set()
    for line in done.stdout.splitlines() if done.returncode == 0 else []:
        words = line.split()
        # "libz.so.1 => /lib/.../libz.so.1 (0x...)", or the loader itself,
        # "/lib64/ld-linux-x86-64.so.2 (0x...)"; the kernel's vDSO is no file.
        path = words[2] if len(words) > 2 and words[1] == "=>" else words[0] if words else ""
        if path.startswith("/"):
            found.add(Path(path))
    return found


def own_files() -> set[Path]:
    """What this Python has loaded, the tools' own packages aside: every
    module of the builder is imported before any command runs, so this is
    what any of its commands loads."""
    files = {Path(sys.executable)}
    try:
        mapped = Path("/proc/self/maps").read_text().splitlines()
    except OSError:  # not Linux
        mapped = []
    for line in mapped:
        fields = line.split(maxsplit=5)
        # Shared objects alone: a locale's data that a user's LANG maps is
        # no code of the build's.
        if len(fields) == 6 and fields[5].startswith("/") and ".so" in Path(fields[5]).name:
            files.add(Path(fields[5].removesuffix(" (deleted)")))
    for module in list(sys.modules.values()):
        file = getattr(module, "__file__", None)
        if file and not Path(file).resolve().is_relative_to(OWN):
            files.add(Path(file))
    return files


def listed_names(file: Path) -> list[str]:
    """The names that dpkg may list the file under: as given and resolved,
    each with /usr and without, as a package lists whichever it shipped."""
    forms = []
    for form in (os.path.normpath(file), os.path.realpath(file)):
        forms += [form, form.removeprefix("/usr") if form.startswith("/usr/") else "/usr" + form]
    return forms


def owners(files: set[Path]) -> dict[Path, set[str]]:
    """The packages (package:architecture, where dpkg says so) that list
    each file that dpkg knows; a name that several files have (/lib/... as
    ldd gives it, /usr/lib/... as mapped) is each of theirs."""
    names: dict[str, set[Path]] = {}
    for file in files:
        for name in listed_names(file):
            names.setdefault(name, set()).add(file)
    if not names:
        return {}
    # dpkg-query -S takes shell patterns: a file's name is matched as it is.
    patterns = ["".join(f"\\{c}" if c in "*?[]\\" else c for c in name) for name in names]
    found = {}
    for line in dpkg("dpkg-query", "-S", "--", *patterns).splitlines():
        packages, separator, name = line.partition(": ")
        if separator and name in names and not line.startswith("diversion by "):
            for file in names[name]:
                found.setdefault(file, set()).update(packages.split(", "))
    return found


def loaded_packages(makers: list[tuple[str, Path]]) -> tuple[dict[str, str],
                                                                dict[str | None, set[str]]]:
    """The installed version of each package of what the makers (each a
    word of MAKERS and a program) and this Python load, and which packages
    each part's makers load, None the Python's, each package of the first
    of its parts in PRECEDENCE."""
    # What the Python has mapped holds the libraries of its shared objects.
    loaded: dict[str | None, set[Path]] = {None: own_files()}
    for word, program in makers:
        programs = [program, *(driven_programs(program) if word == "compiler" else [])]
        for each in programs:
            loaded.setdefault(MAKERS[word], set()).update({each, *shared_libraries(each)})
    owned = owners(set().union(*loaded.values()))
    versions = installed_versions(sorted(set().union(*owned.values())))
    parts: dict[str | None, set[str]] = {}
    taken: set[str] = set()
    for part in PRECEDENCE:
        parts[part] = {package.split(":")[0] for file in loaded.get(part, ())
                       for package in owned.get(file, ())} & (set(versions) - taken)
        taken |= parts[part]
    return versions, parts
