"""Says which cases the last run of the suite skipped, and why, from the JUnit
report that pytest writes of each module (see tests/CMakeLists.txt):

    skipped.py REPORTS_DIR

One line for each skipped case, `skipped: MODULE::CASE: REASON`, or
`skipped: none`. ctest shows a module's output only where it failed, and a
skip that nobody sees reads as a pass.
"""

import sys
from pathlib import Path
from xml.etree import ElementTree


def skipped(reports: Path) -> list[str]:
    if not reports.is_dir():
        return [f"skipped: unknown, no module ran ({reports} holds no reports)"]
    lines = []
    for report in sorted(reports.glob("*.xml")):
        for case in ElementTree.parse(report).iter("testcase"):
            for skip in case.iter("skipped"):
                reason = " ".join((skip.get("message") or skip.text or "no reason given").split())
                lines.append(f"skipped: {report.stem}::{case.get('name')}: {reason}")
    return lines


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: skipped.py REPORTS_DIR")
    print("\n".join(skipped(Path(sys.argv[1]))) or "skipped: none")
