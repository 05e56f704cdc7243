#!/usr/bin/env python3
"""Build and check the C++ side with both compilers.

    python3 tests/run_cpp.py --python /path/to/python3

With g++ and with clang++, and warnings as errors, builds the module, the C++
tests and (clang++ only) the fuzz targets, and runs the C++ tests; once more
with g++ and TAVIK_PORTABLE_SIMD, so that the portable code that stands in
for the SSE2, AVX2 and NEON code is tested on every machine. Then checks
that clang-format would change nothing in src/, tests/cpp/, fuzz/ and bench/,
and that clang-tidy finds nothing in src/ (the configurations are
.clang-format and .clang-tidy at the top), and that src/ keeps the unwind
rule (tests/unwind_rule.py, which must also refuse every marked line of
tests/cpp/unwind_rule_cases/). The first failure ends the run.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

import unwind_rule
from cmake_tool import CMakeUnavailable, ensure_cmake

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "suite"
JOBS = str(min(8, os.cpu_count() or 2))


def log(message: str) -> None:
    print(f"[c++] {message}", flush=True)


def run(command) -> bool:
    return subprocess.call([str(part) for part in command]) == 0


def tool(*names: str) -> str:
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    sys.exit(f"[c++] none of {', '.join(names)} is installed")


def build_and_test(name: str, compiler: str, python: str, extra) -> bool:
    build = BUILD / f"cpp-{name}"
    log(f"building with {name}")
    configure = ["cmake", "-S", ROOT, "-B", build, f"-DCMAKE_CXX_COMPILER={compiler}",
                 f"-DPython_EXECUTABLE={python}", "-DTAVIK_BUILD_TESTS=ON", "-DTAVIK_WERROR=ON",
                 "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *extra]
    if not run(configure) or not run(["cmake", "--build", build, "-j", JOBS]):
        return False
    log(f"running the C++ tests built with {name}")
    return run(["ctest", "--test-dir", build, "--output-on-failure", "-j", JOBS])


def sources(*patterns: str) -> list:
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", *patterns], capture_output=True,
                            text=True, check=True).stdout.split()
    return [ROOT / path for path in listed]


def format_check() -> bool:
    log("clang-format")
    files = sources("src/*.cpp", "src/*.hpp", "tests/cpp/*.cpp", "tests/cpp/*.hpp",
                    "tests/models/*.hpp", "fuzz/*.cpp", "fuzz/*.hpp", "bench/*.cpp")
    return run([tool("clang-format", "clang-format-14"), "--dry-run", "-Werror", *files])


def tidy_check() -> bool:
    log("clang-tidy")
    files = sources("src/*.cpp")
    return run([tool("clang-tidy", "clang-tidy-14"), "-p", BUILD / "cpp-clang", "--quiet", *files])


def unwind_rule_check() -> bool:
    log("unwind rule")
    found = unwind_rule.findings(ROOT / "src")
    for line in found:
        print(line)
    cases = ROOT / "tests" / "cpp" / "unwind_rule_cases"
    marked = {f"{path.relative_to(cases.parent)}:{number}"
              for path in unwind_rule.sources(cases)
              for number, line in enumerate(path.read_text().splitlines(), 1)
              if line.endswith("// refused")}
    refused = {line.split(": ", 1)[0] for line in unwind_rule.findings(cases)}
    if refused != marked:
        log(f"the check of {cases.relative_to(ROOT)} missed {sorted(marked - refused)} and "
            f"refused unmarked {sorted(refused - marked)}")
    return not found and refused == marked


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter to build the module for")
    options = parser.parse_args()
    try:
        ensure_cmake()
    except CMakeUnavailable as error:
        log(f"no CMake 3.26 or later: {error}")
        return 1
    gcc = tool("g++")
    clang = tool("clang++", "clang++-14")
    steps = [
        lambda: build_and_test("gcc", gcc, options.python, []),
        lambda: build_and_test("portable", gcc, options.python, ["-DTAVIK_PORTABLE_SIMD=ON"]),
        lambda: build_and_test("clang", clang, options.python, ["-DTAVIK_BUILD_FUZZERS=ON"]),
        unwind_rule_check,
        format_check,
        tidy_check,
    ]
    for step in steps:
        if not step():
            return 1
    log("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
