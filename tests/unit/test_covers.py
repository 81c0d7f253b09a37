"""What each test module says it covers: every module of tests/ and
tests/unit/ whose name begins test_ opens with a docstring that names, in a
paragraph beginning "Covers:", the code that it tests, and every file or
folder named there is in the sources, so that a newcomer who greps for a
file finds its tests and a module renamed or folded is seen in its tests.

Covers: the docstrings of the test modules in tests/ and tests/unit/."""

import ast
import re
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parents[2]
MODULES = sorted([*SOURCES.glob("tests/test_*.py"), *SOURCES.glob("tests/unit/test_*.py")])
# A path with a folder in it, or a file's name with one of the sources' own
# suffixes; a name alone is of the folder of the path before it.
NAMED = re.compile(r"[\w.-]+/[\w./-]*\w/?|[\w./-]+/|[\w.-]+\.(?:py|sh|cpp|rc|manifest|in|wxs|"
                   r"idt|txt|cmake|json|ico|svg|md)\b")


def covered(docstring: str) -> str | None:
    """The paragraph of the docstring that begins "Covers:", as one line."""
    paragraph = next((part for part in docstring.split("\n\n")
                      if part.startswith("Covers:")), None)
    return " ".join(paragraph.split()) if paragraph else None


def named_paths(paragraph: str) -> list[str]:
    """Each path that the paragraph names, relative to the sources: a name
    alone, as `record.py` after `scripts/builder/attaching.py`, taken in the
    folder of the path before it where it is there."""
    paths, folder = [], ""
    for name in NAMED.findall(paragraph):
        if "/" in name:
            paths.append(name.rstrip("/"))
            folder = name if name.endswith("/") else name.rpartition("/")[0] + "/"
        else:
            paths.append(folder + name if (SOURCES / folder / name).exists() else name)
    return paths


@pytest.mark.parametrize("module", MODULES, ids=[path.relative_to(SOURCES).as_posix()
                                                  for path in MODULES])
def test_a_test_module_names_the_code_that_it_covers(module):
    docstring = ast.get_docstring(ast.parse(module.read_text()), clean=False) or ""
    paragraph = covered(docstring)
    assert paragraph, f"{module.name}: its docstring has no paragraph that begins Covers:"
    paths = named_paths(paragraph)
    assert paths, f"{module.name}: {paragraph!r} names no file or folder"
    assert [path for path in paths if not (SOURCES / path).exists()] == []


# A paragraph, and the paths that it names.
PARAGRAPHS = {
    "a path, then names in its folder": (
        "Covers: scripts/builder/attaching.py, record.py and regular_file.py.",
        ["scripts/builder/attaching.py", "scripts/builder/record.py",
         "scripts/builder/regular_file.py"]),
    "a folder, a possessive, and a file at the top":
        ("Covers: the front scripts in scripts/ and scripts/front.sh's lists, and "
         "README.md's command.", ["scripts", "scripts/front.sh", "README.md"]),
    "a script without a suffix": ("Covers: scripts/build, with the record.",
                                  ["scripts/build"]),
}


@pytest.mark.parametrize("paragraph, paths", PARAGRAPHS.values(), ids=PARAGRAPHS)
def test_the_paths_of_a_paragraph_are_read_as_a_reader_reads_them(paragraph, paths):
    assert named_paths(paragraph) == paths
