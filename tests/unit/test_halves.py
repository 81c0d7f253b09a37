"""The release tool's two halves: scripts/release, which makes every
released byte and which the sources digest covers, never imports a module
of scripts/trust, which signs, verifies, attests and writes the manifests,
so that a change there changes no released byte and needs no new version."""

import ast
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
BYTES, TRUST = SCRIPTS / "release", SCRIPTS / "trust"


def modules(folder: Path) -> set[str]:
    return {path.stem for path in folder.glob("*.py")}


def imported(path: Path) -> set[str]:
    """Every module that a file imports, at its top or inside a function."""
    names = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            names |= {alias.name.split(".")[0] for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            names.add(node.module.split(".")[0])
    return names


def test_no_module_is_in_both_halves():
    # Both folders are on one sys.path: a name in both would be whichever comes first.
    assert modules(BYTES) - {"__main__"} and modules(TRUST) - {"__main__"}
    assert modules(BYTES) & modules(TRUST) == {"__main__"}


@pytest.mark.parametrize("path", sorted(BYTES.glob("*.py")), ids=lambda path: path.name)
def test_the_byte_half_imports_nothing_of_the_trust_half(path):
    assert imported(path) & (modules(TRUST) - {"__main__"}) == set()
