"""Windows Installer's conditional expressions, evaluated as its engine does
for the part of the syntax that a package like lock's uses: properties,
features' states (&Feature, the action; !Feature, as installed), integer
and string literals, comparison (=, <>, <, >, <=, >=, and ~ before any of
them to compare strings without case), NOT, AND, OR and parentheses. An
expression outside that part is refused, not guessed at.

A property's value that is an integer is compared as one; an integer and a
string are never equal. A value alone is true when it is not empty (and,
as an integer, not 0). Properties that are not set are empty; so are the
states of features that are not named.

Used by tests/test_installer.py, to read installer/lock.wxs's conditions."""

import re

TOKEN = re.compile(r'\s*(?:(?P<string>"[^"]*")|(?P<integer>-?\d+)|'
                   r'(?P<operator>~?(?:<>|<=|>=|=|<|>))|(?P<paren>[()])|'
                   r'(?P<symbol>[&!]?[A-Za-z_][A-Za-z0-9_.]*))')
KEYWORDS = {"NOT", "AND", "OR"}


def tokens(expression: str) -> list[tuple[str, str]]:
    found, position = [], 0
    while position < len(expression.rstrip()):
        match = TOKEN.match(expression, position)
        if not match:
            raise ValueError(f"no condition that this reads: {expression!r} at {position}")
        kind = match.lastgroup
        text = match.group(kind)
        found.append(("keyword" if kind == "symbol" and text in KEYWORDS else kind, text))
        position = match.end()
    return found


def _typed(value):
    if isinstance(value, int):
        return value
    return int(value) if re.fullmatch(r"-?\d+", value or "") else (value or "")


def _compare(left, operator: str, right) -> bool:
    fold = operator.startswith("~")
    operator = operator.lstrip("~")
    left, right = _typed(left), _typed(right)
    if isinstance(left, int) != isinstance(right, int):
        return operator == "<>"
    if fold and isinstance(left, str):
        left, right = left.lower(), right.lower()
    return {"=": left == right, "<>": left != right, "<": left < right, ">": left > right,
            "<=": left <= right, ">=": left >= right}[operator]


def evaluate(expression: str, properties: dict[str, str],
             actions: dict[str, int] | None = None,
             installed: dict[str, int] | None = None) -> bool:
    """The truth of the expression, given the properties' values and, for
    each feature, its action state (&) and its installed state (!): -1
    unknown or no action, 2 absent, 3 local."""
    actions, installed = actions or {}, installed or {}
    found = tokens(expression)
    position = 0

    def peek():
        return found[position] if position < len(found) else (None, None)

    def take():
        nonlocal position
        position += 1
        return found[position - 1]

    def value():
        kind, text = take()
        if kind == "string":
            return text[1:-1]
        if kind == "integer":
            return int(text)
        if kind == "symbol":
            if text[0] == "&":
                return actions.get(text[1:], -1)
            if text[0] == "!":
                return installed.get(text[1:], -1)
            return properties.get(text, "")
        raise ValueError(f"a value expected in {expression!r}, not {text!r}")

    def factor() -> bool:
        if peek() == ("keyword", "NOT"):
            take()
            return not factor()
        if peek() == ("paren", "("):
            take()
            result = disjunction()
            if take() != ("paren", ")"):
                raise ValueError(f"an unclosed parenthesis in {expression!r}")
            return result
        left = value()
        if peek()[0] == "operator":
            operator = take()[1]
            return _compare(left, operator, value())
        left = _typed(left)
        return left != 0 if isinstance(left, int) else left != ""

    def conjunction() -> bool:
        result = factor()
        while peek() == ("keyword", "AND"):
            take()
            result = factor() and result
        return result

    def disjunction() -> bool:
        result = conjunction()
        while peek() == ("keyword", "OR"):
            take()
            result = conjunction() or result
        return result

    result = disjunction()
    if position != len(found):
        raise ValueError(f"more than one expression in {expression!r}")
    return result
