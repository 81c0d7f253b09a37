"""What this machine is, as the build's record names it (its Debian
release is package_table.py's)."""

from builder import running
from builder.package_table import INSTALLED, debian_release, recorded


def dpkg(*command) -> str:
    """What a dpkg tool says; nothing on a machine that has none."""
    try:
        return running.run(list(command)).stdout
    except OSError:
        return ""


def installed_versions(every: list[str]) -> dict[str, str]:
    """The version of each package named that is installed, by its name
    without an architecture: where dpkg knows the package for several, that
    of the architecture that is installed."""
    if not every:
        return {}
    listing = dpkg("dpkg-query", "-W", "-f", "${Package} ${db:Status-Status} ${Version}\n",
                   "--", *every)
    installed = {}
    for line in listing.splitlines():
        name, status, *version = line.split()
        if status in INSTALLED and version:
            installed[name.split(":")[0]] = version[0]
    return installed


def package_versions() -> dict[str, str]:
    return installed_versions(recorded(debian_release()))


def debian_architecture() -> str:
    return dpkg("dpkg", "--print-architecture").strip() or "unknown"
