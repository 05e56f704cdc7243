"""The C++ sources against the unwind rule, clang-format and clang-tidy (the
configurations are .clang-format and .clang-tidy at the top). Every check
runs; each one that fails is named, and the session fails after all ran."""

from __future__ import annotations

import re
import shutil
import subprocess

from nox.command import CommandFailed

from . import BUILD, ROOT, unwind_rule
from .cpp import jobs

FORMATTED = ("src/*.cpp", "src/*.hpp", "tests/cpp/*.cpp", "tests/cpp/*.hpp",
             "tests/models/*.hpp", "fuzz/*.cpp", "fuzz/*.hpp", "bench/*.cpp")
TIDIED = ("src/*.cpp",)
# Its own configured tree, so that the clang session's build is not redone.
PRESET = "lint"


def sources(patterns) -> list:
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", *patterns],
                            capture_output=True, text=True, check=True).stdout.split()
    return [str(ROOT / path) for path in listed]


def tool(*names: str) -> str | None:
    return next((name for name in names if shutil.which(name)), None)


def unwind_rule_check(session) -> str | None:
    """src/ keeps the rule, and the check refuses exactly the marked lines of
    the cases (so that a check gone blind fails too)."""
    session.log("unwind rule")
    found = unwind_rule.findings(ROOT / "src")
    for line in found:
        print(line)
    cases = ROOT / "tests" / "cpp" / "unwind_rule_cases"
    marked = {f"{path.relative_to(cases.parent)}:{number}"
              for path in unwind_rule.sources(cases)
              for number, line in enumerate(path.read_text().splitlines(), 1)
              if line.endswith("// refused")}
    refused = {line.split(": ", 1)[0] for line in unwind_rule.findings(cases)}
    if found:
        return f"the unwind rule: {len(found)} findings in src/ (above)"
    if refused != marked:
        return (f"the unwind rule: the check of {cases.relative_to(ROOT)} missed "
                f"{sorted(marked - refused)} and refused unmarked {sorted(refused - marked)}")
    return None


def format_check(session) -> str | None:
    clang_format = tool("clang-format", "clang-format-14")
    if clang_format is None:
        return "clang-format is not installed"
    try:
        session.run(clang_format, "--dry-run", "-Werror", *sources(FORMATTED), external=True)
    except CommandFailed:
        return "clang-format would change the files named above"
    return None


def tidy_check(session) -> str | None:
    # clang-tidy's own driver, which runs it on the files side by side.
    clang_tidy = tool("run-clang-tidy", "run-clang-tidy-14")
    if clang_tidy is None:
        return "clang-tidy (its run-clang-tidy) is not installed"
    try:
        session.run("cmake", "--preset", PRESET, f"-DPython_EXECUTABLE={session.bin}/python",
                    external=True)
    except CommandFailed:
        return f"clang-tidy: the configure preset {PRESET} failed"
    try:
        session.run(clang_tidy, "-p", str(BUILD / "preset" / PRESET), "-quiet", "-j", jobs(),
                    *(re.escape(path) + "$" for path in sources(TIDIED)), external=True)
    except CommandFailed:
        return "clang-tidy found what is shown above"
    return None


def check(session) -> None:
    failures = [failure for failure in (unwind_rule_check(session), format_check(session),
                                        tidy_check(session)) if failure]
    if failures:
        session.error("; ".join(failures))
