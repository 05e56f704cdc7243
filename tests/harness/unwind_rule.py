#!/usr/bin/env python3
"""Check the sources against the unwind rule (stated in src/lib/py_ref.hpp).

    python3 tests/harness/unwind_rule.py              # src/
    python3 tests/harness/unwind_rule.py --root DIR   # another tree laid out like src/

Python references live in src/lib alone: no file elsewhere includes a lib/
header or the interpreter's. In src/lib, nothing that would keep a release's
unwind from passing appears: a union, a destructor declared noexcept (other
than noexcept(false)), or a name of the standard library beyond those that
hold no value behind a destructor of their own (a standard wrapper is named
through the rule's aliases, whose constraint the compiler checks on the
real type). `using namespace` and `using std::` are refused too, since they
would let a standard name appear unqualified. Comments and literals are not
looked at. Prints one line per finding and exits with 1 when there is any.
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent

# Standard names src/lib may use: none holds a value of a type it is given
# behind a destructor declared noexcept, a union or type erasure (std::array
# is an aggregate, whose destructor the compiler writes; std::atomic takes
# trivially copyable types alone; std::span holds nothing). A name added here
# must be one of those.
ALLOWED_STD_NAMES = {
    "array", "atomic", "bad_alloc", "exception", "exchange", "forward", "getenv",
    "int64_t", "is_nothrow_destructible_v", "move", "nullopt", "size_t", "span", "strcmp",
    "string", "string_view", "swap", "to_string", "tuple_size_v",
}
# The rule's aliases, the one place where src/lib names a standard wrapper.
ALIAS = re.compile(r"template <ReleasesNoReference T>\nusing \w+ = std::\w+<T>;")

STD_NAME = re.compile(r"\bstd\s*::\s*(\w+)")
UNION = re.compile(r"\bunion\b")
NOEXCEPT_DESTRUCTOR = re.compile(r"~\s*\w+\s*\(\s*(?:void\s*)?\)\s*(?:const\s*)?"
                                 r"noexcept\b(?!\s*\(\s*false\s*\))")
USING_STD = re.compile(r"\busing\s+(?:namespace\b|std\s*::)")
PYTHON_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"](?:lib/[^">]+|Python\.h)[">]', re.MULTILINE)
# Comments, string and character literals (raw strings are not used).
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.DOTALL)


def code_of(text: str) -> str:
    """The text with comments and literals blanked, line breaks kept."""
    return NOT_CODE.sub(lambda match: re.sub(r"[^\n]", " ", match.group()), text)


def sources(directory: Path) -> list[Path]:
    return sorted(path for path in directory.rglob("*") if path.suffix in (".cpp", ".hpp"))


def findings(root: Path) -> list[str]:
    found = []

    def report(path: Path, code: str, offset: int, what: str) -> None:
        line = code.count("\n", 0, offset) + 1
        found.append(f"{path.relative_to(root.parent)}:{line}: {what}")

    for path in sources(root):
        if path.is_relative_to(root / "lib"):
            continue
        code = path.read_text()
        for match in PYTHON_INCLUDE.finditer(code):
            report(path, code, match.start(), "a Python reference outside src/lib: "
                   + match.group().strip())
    for path in sources(root / "lib"):
        code = code_of(path.read_text())
        if path.name == "py_ref.hpp":
            code = ALIAS.sub(lambda match: re.sub(r"[^\n]", " ", match.group()), code)
        for match in STD_NAME.finditer(code):
            if match.group(1) not in ALLOWED_STD_NAMES:
                report(path, code, match.start(),
                       f"std::{match.group(1)} (a standard wrapper goes through the aliases "
                       "of lib/py_ref.hpp; another standard name needs adding to "
                       "tests/harness/unwind_rule.py)")
        for match in UNION.finditer(code):
            report(path, code, match.start(), "a union")
        for match in NOEXCEPT_DESTRUCTOR.finditer(code):
            report(path, code, match.start(), "a destructor declared noexcept")
        for match in USING_STD.finditer(code):
            report(path, code, match.start(), "a using-directive or using std::")
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", type=Path, default=ROOT / "src",
                        help="the tree to check, laid out like src/")
    root = parser.parse_args().root.resolve()
    found = findings(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
