"""What this machine is, as the build's record names it: its Debian release,
its Debian architecture, and the installed version of each package of the
table (package_table.py)."""

import re
from pathlib import Path

from builder import running
from builder.package_table import PACKAGES, names


# What dpkg says of a package whose files are in place and configured: its
# triggers still to run (triggers-pending) or another's that it waits for
# (triggers-awaited) leave it as installed as dpkg takes it for any
# package's dependencies. Every other state (config-files, half-installed,
# unpacked, half-configured, not-installed) is a package to install, whatever
# is wanted of it (hold, deinstall). scripts/front.sh's require_packages says
# the same in bash.
INSTALLED = ("installed", "triggers-awaited", "triggers-pending")


def installed_versions(every: list[str]) -> dict[str, str]:
    """The installed version of each package of those named that is
    installed, by its name without an architecture: dpkg's line for the
    architecture that is installed, where it knows the package for several."""
    if not every:
        return {}
    try:
        listing = running.run(
            ["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status} ${Version}\n",
             "--", *every]).stdout
    except OSError:  # not a Debian machine
        listing = ""
    installed = {}
    for line in listing.splitlines():
        name, status, *version = line.split()
        if status in INSTALLED and version:
            installed[name.split(":")[0]] = version[0]
    return installed


def package_versions() -> dict[str, str]:
    """The installed version of each package of the table, under the name
    of its that is installed."""
    installed = installed_versions([name for entry in PACKAGES for name in names(entry)])
    versions = {}
    for entry in PACKAGES:
        name = next((name for name in names(entry) if name in installed), None)
        if name:
            versions[name] = installed[name]
    return versions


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
