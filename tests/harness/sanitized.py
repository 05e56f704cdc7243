"""The Python suite on a module built with AddressSanitizer and
UndefinedBehaviorSanitizer; any sanitizer report fails the session.

The module is built by the CMake preset `sanitize` (gcc; errors are not
recovered from) for the session's interpreter (CPython 3.12, else 3.11),
into whose virtual environment the test dependencies go. tests/python runs
there with the module (and beside it the tavik package, linked from the
source tree) on PYTHONPATH and the sanitizer runtimes preloaded.

Every process of the run inherits the preload: the interpreter, the fresh
interpreters that tests start, the agents (/bin/sh) and the tools they run.
AddressSanitizer's reports go to files in build/rel-sanitize/reports, one per
process, so that a report from a process whose output a test captures is not
lost; the session fails when any file is there. An undefined-behaviour
report always goes to standard error and ends the process (nothing
recovers), so it fails the test or the run that met it. Leaks are looked for
in the interpreters only (their option file is chosen by program name), with
tests/lsan.supp hiding the interpreter's and numpy's own blocks; the shell
and the tools run with leak detection off.
"""

from __future__ import annotations

import os
import shutil
import time
from pathlib import Path

import nox

from . import BUILD, ROOT, interpreters
from .commands import output
from .pysuite import pytest_command

WORK = BUILD / "rel-sanitize"
# The preset's binaryDir.
MODULE = BUILD / "preset" / "sanitize"
PREFERRED = ((3, 12), (3, 11))
INTERPRETER_NAMES = ("python", "python3", "python3.11", "python3.12")
JOBS = min(4, os.cpu_count() or 2)


def interpreter(found: dict) -> str:
    """The CPython the session's virtual environment is made of: 3.12, else
    3.11, of those found (interpreters.found())."""
    for version in PREFERRED:
        if version in found:
            return found[version][0]
    return interpreters.text(PREFERRED[0])  # nox reports it missing


def _build_module(session) -> Path:
    session.log("building the module with the sanitizers")
    python = Path(session.bin) / "python"
    session.run("cmake", "--preset", "sanitize", f"-DPython_EXECUTABLE={python}",
                external=True, silent=True)
    session.run("cmake", "--build", "--preset", "sanitize", "-j", str(JOBS), external=True)
    if not list(MODULE.glob("_tavik*.so")):
        session.error(f"the build made no _tavik shared object in {MODULE}")
    return MODULE


def _runtime(session, name: str) -> str:
    path = output(["gcc", f"-print-file-name={name}"])
    if not os.path.isabs(path):
        session.error(f"gcc does not know {name}")
    return path


def _environment(session, module_dir: Path, reports: Path) -> dict:
    options = WORK / "options"
    options.mkdir(parents=True, exist_ok=True)
    # Leak detection for the interpreters only: %b is the program's name.
    for name in INTERPRETER_NAMES:
        (options / f"{name}.asan").write_text("detect_leaks=1\n")
    return {
        "LD_PRELOAD": f"{_runtime(session, 'libasan.so')}:{_runtime(session, 'libubsan.so')}",
        "ASAN_OPTIONS": ":".join([
            "detect_leaks=0", "halt_on_error=1", "strict_string_checks=1",
            "detect_stack_use_after_return=1", "check_initialization_order=1",
            f"log_path={reports}/asan", f"include_if_exists={options}/%b.asan"]),
        "LSAN_OPTIONS": f"suppressions={ROOT / 'tests' / 'lsan.supp'}:print_suppressions=0",
        "UBSAN_OPTIONS": f"print_stacktrace=1:halt_on_error=1:log_path={reports}/ubsan",
        "PYTHONPATH": str(module_dir),
    }


def run_suite(session) -> None:
    started = time.monotonic()
    session.install("pytest", "numpy>=2")
    module_dir = _build_module(session)
    # The pure-Python package beside the sanitized module, as the wheel has it.
    package = module_dir / "tavik"
    if package.is_symlink() or package.exists():
        package.unlink()
    package.symlink_to(ROOT / "src" / "tavik", target_is_directory=True)

    reports = WORK / "reports"
    shutil.rmtree(reports, ignore_errors=True)
    reports.mkdir(parents=True)
    env = _environment(session, module_dir, reports)
    failed = None
    # From a neutral directory, so that the sanitized build is what gets imported.
    with session.chdir(WORK):
        try:
            # Capture at the level of sys.stdout and sys.stderr only: the
            # undefined behaviour runtime writes its report to descriptor 2
            # whatever log_path says when AddressSanitizer is loaded too, and
            # every such report ends the process, so a descriptor-level
            # capture would swallow it.
            session.run(*pytest_command("python", ROOT / "tests" / "python", session.posargs,
                                        "--capture=sys"), env=env)
        except nox.command.CommandFailed as error:
            failed = error.reason or "pytest failed"

    found = sorted(reports.iterdir())
    for report in found:
        print(f"\n===== {report.name} =====")
        print(report.read_text(errors="replace")[-30000:], end="")
    seconds = time.monotonic() - started
    if found:
        session.error(f"{len(found)} sanitizer report(s) in {reports} ({seconds:.0f} s)")
    if failed:
        session.error(f"{failed} ({seconds:.0f} s)")
    session.log(f"no sanitizer report, all tests passed ({seconds:.0f} s)")
