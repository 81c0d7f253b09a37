"""The README that the ZIP holds, and cmake --install puts beside bin/:
src/README.txt.in, with each @field@ filled in from the version, so that
every version's README names its own files."""

import re
from pathlib import Path

from builder.refusal import Refusal
from builder.release_files import msi_name, package_name, zip_name

FIELD = re.compile(r"@([A-Za-z_]*)@")


def fields(version: str) -> dict[str, str]:
    return {"version": version, "package": package_name(version), "zip": zip_name(version),
            "msi": msi_name(version)}


def filled(name: str, template: str, version: str) -> str:
    """The template with its fields filled in; a field of another name is
    refused, naming its line, as a typo would otherwise reach the ZIP."""
    values = fields(version)
    for number, line in enumerate(template.splitlines(), 1):
        unknown = [field for field in FIELD.findall(line) if field not in values]
        if unknown:
            raise Refusal(f"{name}, line {number}: no field @{unknown[0]}@ is filled in "
                          f"(only {', '.join(f'@{field}@' for field in values)})")
    return FIELD.sub(lambda found: values[found[1]], template)


def write_readme(output: Path, template: Path, version: str) -> None:
    output.write_text(filled(template.name, template.read_text(), version))
