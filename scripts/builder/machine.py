"""What this machine is, as the build's record names it: its Debian release
(which package_table.py reads), its Debian architecture, and the installed
version of each package of the table that the record keeps."""

from builder import running
from builder.package_table import INSTALLED, debian_release, recorded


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
    """The installed version of each package of the table that the record
    keeps on this machine's Debian release."""
    return installed_versions(recorded(debian_release()))


def debian_architecture() -> str:
    """This machine's Debian architecture (amd64, arm64), as dpkg names it."""
    try:
        return running.run(["dpkg", "--print-architecture"]).stdout.strip() or "unknown"
    except OSError:  # not a Debian machine
        return "unknown"
