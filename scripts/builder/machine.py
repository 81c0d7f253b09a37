"""What this machine is, as the build's record names it (its Debian
release is package_table.py's)."""

from builder import running
from builder.package_table import INSTALLED, debian_release, recorded


def installed_versions(every: list[str]) -> dict[str, str]:
    """The version of each package named that is installed, by its name
    without an architecture: where dpkg knows the package for several, that
    of the architecture that is installed."""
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
    return installed_versions(recorded(debian_release()))


def debian_architecture() -> str:
    try:
        return running.run(["dpkg", "--print-architecture"]).stdout.strip() or "unknown"
    except OSError:  # not a Debian machine
        return "unknown"
