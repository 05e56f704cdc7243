#!/usr/bin/env python3
"""Run the Python test suite against a module built with AddressSanitizer and
UndefinedBehaviorSanitizer; any sanitizer report fails the run.

    python3 tests/run_sanitized.py                 # the whole suite
    python3 tests/run_sanitized.py -- -k soak      # extra arguments for pytest
    python3 tests/run_sanitized.py --python python3.11

Builds the module with -DTAVIK_SANITIZE=ON (gcc; errors are not recovered
from) in build/rel-sanitize/module, makes a virtual environment of one
interpreter (3.12, else 3.11) with pytest and numpy, and runs tests/python
there with the module (and beside it the tavik package, linked from the
source tree) on PYTHONPATH and the sanitizer runtimes preloaded.

Every process of the run inherits the preload: the interpreter, the fresh
interpreters that tests start, the agents (/bin/sh) and the tools they run.
AddressSanitizer's reports go to files in build/rel-sanitize/reports, one per
process, so that a report from a process whose output a test captures is not
lost; the run fails when any file is there. An undefined-behaviour report
always goes to standard error and ends the process (nothing recovers), so it
fails the test or the run that met it. Leaks are looked for in the interpreters only (their
option file is chosen by program name), with tests/lsan.supp hiding the
interpreter's and numpy's own blocks; the shell and the tools run with leak
detection off.
"""

from __future__ import annotations

import argparse
import glob
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

from cmake_tool import CMakeUnavailable, ensure_cmake

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "rel-sanitize"
PREFERRED = ("3.12", "3.11")
INTERPRETER_NAMES = ("python", "python3", "python3.11", "python3.12")


def log(message: str) -> None:
    print(f"[sanitized] {message}", flush=True)


def find_python(requested: str | None) -> str | None:
    if requested:
        return shutil.which(requested) or requested
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    for version in PREFERRED:
        for path in sorted(glob.glob(os.path.join(pyenv_root, "versions", f"{version}.*", "bin",
                                                  f"python{version}")), reverse=True):
            if os.access(path, os.X_OK):
                return path
        for directory in os.environ.get("PATH", "").split(os.pathsep):
            path = os.path.join(directory, f"python{version}")
            if "shims" not in directory and os.access(path, os.X_OK):
                return path
    return None


def runtime(name: str) -> str:
    path = subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True,
                          check=True).stdout.strip()
    if not os.path.isabs(path):
        sys.exit(f"[sanitized] gcc does not know {name}")
    return path


def make_venv(python: str) -> Path:
    venv = BUILD / "venv"
    venv_python = venv / "bin" / "python"
    if not venv_python.exists():
        log(f"making a virtual environment of {python}")
        subprocess.run([python, "-m", "venv", str(venv)], check=True)
    subprocess.run([str(venv_python), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "pytest", "numpy>=2"], check=True)
    return venv_python


def build_module(venv_python: Path, source: Path, jobs: int) -> Path:
    build = BUILD / ("module" if source == ROOT else f"module-{source.name}")
    log(f"building the module from {source} with the sanitizers")
    subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-DTAVIK_SANITIZE=ON",
                    f"-DPython_EXECUTABLE={venv_python}", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j", str(jobs), "--target", "_tavik"], check=True)
    if not list(build.glob("_tavik*.so")):
        sys.exit("[sanitized] the build made no _tavik shared object")
    return build


def sanitizer_environment(module_dir: Path, reports: Path) -> dict:
    options = BUILD / "options"
    options.mkdir(parents=True, exist_ok=True)
    # Leak detection for the interpreters only: %b is the program's name.
    for name in INTERPRETER_NAMES:
        (options / f"{name}.asan").write_text("detect_leaks=1\n")
    env = dict(os.environ)
    env.update({
        "LD_PRELOAD": f"{runtime('libasan.so')}:{runtime('libubsan.so')}",
        "ASAN_OPTIONS": ":".join([
            "detect_leaks=0", "halt_on_error=1", "strict_string_checks=1",
            "detect_stack_use_after_return=1", "check_initialization_order=1",
            f"log_path={reports}/asan", f"include_if_exists={options}/%b.asan"]),
        "LSAN_OPTIONS": f"suppressions={ROOT / 'tests' / 'lsan.supp'}:print_suppressions=0",
        "UBSAN_OPTIONS": f"print_stacktrace=1:halt_on_error=1:log_path={reports}/ubsan",
        "PYTHONPATH": str(module_dir),
    })
    return env


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", help="the interpreter to use (default: 3.12, else 3.11)")
    parser.add_argument("--source", type=Path, default=ROOT,
                        help="build the module from this source tree (default: this one)")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 2))
    parser.add_argument("pytest_args", nargs="*", help="extra arguments for pytest")
    options = parser.parse_args()

    started = time.monotonic()
    try:
        ensure_cmake()
    except CMakeUnavailable as error:
        log(f"no CMake 3.26 or later: {error}")
        return 1
    python = find_python(options.python)
    if python is None:
        log(f"no CPython {' or '.join(PREFERRED)} found")
        return 1
    BUILD.mkdir(parents=True, exist_ok=True)
    venv_python = make_venv(python)
    module_dir = build_module(venv_python, options.source.resolve(), options.jobs)
    # The pure-Python package beside the sanitized module, as the wheel has it.
    package = module_dir / "tavik"
    if package.is_symlink() or package.exists():
        package.unlink()
    package.symlink_to(options.source.resolve() / "src" / "tavik", target_is_directory=True)

    reports = BUILD / "reports"
    shutil.rmtree(reports, ignore_errors=True)
    reports.mkdir(parents=True)
    env = sanitizer_environment(module_dir, reports)
    # Capture at the level of sys.stdout and sys.stderr only: the undefined
    # behaviour runtime writes its report to descriptor 2 whatever log_path
    # says when AddressSanitizer is loaded too, and every such report ends the
    # process, so a descriptor-level capture would swallow it.
    command = [str(venv_python), "-m", "pytest", "-q", "-p", "no:cacheprovider", "--capture=sys",
               str(ROOT / "tests" / "python"), *options.pytest_args]
    log("$ " + " ".join(command))
    # From a neutral directory, so that the sanitized build is what gets imported.
    status = subprocess.call(command, env=env, cwd=str(BUILD))

    found = sorted(reports.iterdir())
    for report in found:
        print(f"\n===== {report.name} =====")
        print(report.read_text(errors="replace")[-30000:], end="")
    seconds = time.monotonic() - started
    if found:
        log(f"FAILED: {len(found)} sanitizer report(s) in {reports} ({seconds:.0f} s)")
        return 1
    if status != 0:
        log(f"FAILED: pytest exited with {status} ({seconds:.0f} s)")
        return 1
    log(f"no sanitizer report, all tests passed ({seconds:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
