"""The tools' two packages: builder, which makes every released byte and
which the sources digest covers, never imports a module of trust, which
signs, verifies, attests and writes the manifests, so that a change there
changes no released byte and needs no new version.

Covers: the imports of every module of scripts/builder and scripts/trust."""

import ast
from pathlib import Path

import pytest

BUILDER = Path(__file__).resolve().parents[2] / "scripts" / "builder"


def imported(path: Path) -> set[str]:
    """The package of every module that a file imports, at its top or inside
    a function."""
    names = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            names |= {alias.name.split(".")[0] for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module.split(".")[0])
        elif isinstance(node, ast.ImportFrom):  # from .x, or from ..trust
            names.add("builder" if node.level == 1 else (node.module or "").split(".")[0])
    return names


@pytest.mark.parametrize("path", sorted(BUILDER.glob("*.py")), ids=lambda path: path.name)
def test_the_builder_imports_nothing_of_trust(path):
    assert "trust" not in imported(path)
