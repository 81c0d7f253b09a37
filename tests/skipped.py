"""Says which cases the last run of the suite skipped, and why, from the JUnit
report that pytest writes of each module (see tests/CMakeLists.txt):

    skipped.py REPORTS_DIR

One line for each skipped case, `skipped: MODULE::CASE: REASON`, or
`skipped: none`. ctest shows a module's output only where it failed, and a
skip that nobody sees reads as a pass.
"""

import ast
import sys
from pathlib import Path
from xml.etree import ElementTree

# How a report names a module that was skipped whole, and how the list does.
COLLECTION_SKIPPED = "collection skipped"
ALL_CASES = "(all cases)"


def skipped(reports: Path) -> list[str]:
    if not reports.is_dir():
        return [f"skipped: unknown, no module ran ({reports} holds no reports)"]
    lines = []
    for report in sorted(reports.glob("*.xml")):
        for case in ElementTree.parse(report).iter("testcase"):
            for skip in case.iter("skipped"):
                name, reason = case.get("name"), skip.get("message") or "no reason given"
                if reason == COLLECTION_SKIPPED:
                    name, reason = ALL_CASES, module_reason(skip.text or "") or reason
                lines.append(f"skipped: {report.stem}::{name}: {' '.join(reason.split())}")
    return lines


def module_reason(text: str) -> str | None:
    """The reason of a module skipped whole, which the report gives as the
    tuple (file, line, "Skipped: REASON")."""
    try:
        where = ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return None
    if isinstance(where, tuple) and len(where) == 3 and isinstance(where[2], str):
        return where[2].removeprefix("Skipped: ")
    return None


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: skipped.py REPORTS_DIR")
    print("\n".join(skipped(Path(sys.argv[1]))) or "skipped: none")
