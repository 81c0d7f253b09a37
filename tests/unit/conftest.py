"""The fast tests of the tools' readers and recognisers, on small
committed fixtures or a copy of the sources: no build, no Wine, no root,
no network. Run with
`/usr/bin/python3 -m pytest tests/unit` (scripts/test runs them first)."""

import sys
from pathlib import Path

# The modules are read from the sources, and no compiled copy is left there.
sys.dont_write_bytecode = True
# The tools' two packages, builder and trust, imported by their names.
sys.path.append(str(Path(__file__).resolve().parents[2] / "scripts"))

FIXTURES = Path(__file__).resolve().parent / "fixtures"
