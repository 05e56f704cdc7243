"""The test stages, one nox session each.

    python3 tests/run_all.py                   # all of them, side by side
    nox -l                                     # the sessions
    nox -s "tests-3.12(wheel='ordinary')" -- -k run -x

The Python suite runs per interpreter and wheel ("ordinary": the wheel `pip
wheel` makes from this tree, built once for all sessions; "release": the
release build's manylinux2014 wheel, which needs `nox -s release` first).
Arguments after `--` go to pytest. CONTRIBUTING.md lists every session.
"""

from __future__ import annotations

import json
import os
import signal
import sys
from pathlib import Path

import nox

# The top of the tree, where the harness (tests/harness) and the release
# build's helpers (release/) are found: nox puts nothing on sys.path.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from tests.harness import (arm64, codex_cli, cpp, cpp_aarch64, interpreters,  # noqa: E402
                           lint, pysuite, requirements, sanitized, sid, wheels)
from tests.harness.cmake import ensure as ensure_cmake  # noqa: E402
from tests.harness.stages import stage  # noqa: E402

nox.options.envdir = "build/nox"
nox.options.error_on_missing_interpreters = False
# venv, not virtualenv: recent virtualenv no longer makes 3.9 environments.
nox.options.default_venv_backend = "venv"

HOST = interpreters.found()
interpreters.link_for_nox(HOST)
# The session that makes each kind of wheel, which a session on it waits for.
WHEELS = {"ordinary": "wheel", "release": "release"}
ON_ITS_WHEEL = {"wheel": WHEELS}
# The CMake presets with a workflow, but the cross build, which has a session of its own.
CPP_PRESETS = [preset["name"] for preset in json.loads(
    (Path(__file__).resolve().parent / "CMakePresets.json").read_text())["workflowPresets"]
    if preset["name"] != cpp_aarch64.PRESET]
# The compiler for the wheel and the tests' preloaded libraries; nm and
# readelf for the build tests; pip, venv and the headers of the system's own
# interpreter, which builds the wheel where no other is found.
PYTHON_PACKAGES = ("build-essential", "binutils", "python3-pip", "python3-venv", "python3-dev")


def _end_group_on_sigterm() -> None:
    """A SIGTERM (the suite ending this session) ends the session's whole
    process group and unwinds, so that mounts are undone and no child is
    left running. Received whatever this process inherited: a handler
    replaces an ignored disposition, and the signal is unblocked. (The
    tests set every other signal back to what a fresh process has
    themselves: tests/python/conftest.py.)"""

    def end(signum, frame):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            os.killpg(0, signal.SIGTERM)
        except OSError:
            pass
        raise KeyboardInterrupt

    if os.getpgrp() == os.getpid():
        signal.signal(signal.SIGTERM, end)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})


_end_group_on_sigterm()


@stage(packages=PYTHON_PACKAGES, minutes=1)
@nox.session(name="wheel")
def wheel_session(session):
    """The ordinary wheel, with `pip wheel`, for every session that tests it."""
    wheels.build_ordinary(session)


@stage(packages=PYTHON_PACKAGES, needs=[ON_ITS_WHEEL], pytest=True, minutes=3.5)
@nox.session(python=interpreters.host_versions(HOST))
@nox.parametrize("wheel", list(WHEELS))
def tests(session, wheel):
    """The Python suite on a host interpreter, in a fresh virtual environment."""
    newest = interpreters.text(max(HOST)) if HOST else None
    pysuite.run(session, wheels.get(session, wheel),
                everything=wheel == "ordinary" and session.python == newest)


# Its packages are installed by the session itself, once it knows that it
# can run here: a machine that cannot make a network namespace skips it.
@stage(needs=["wheel"], pytest=True, minutes=0.4)
@nox.session(name="codex-cli", python=interpreters.text(max(HOST)) if HOST else None)
def codex_cli_session(session):
    """The adapter and the package against the real codex CLI, in a network namespace."""
    reason = codex_cli.unavailable()
    if reason:
        session.skip(reason)
    codex_cli.run(session, wheels.get(session, "ordinary"))


# The debug build of the system's default CPython.
@stage(packages=("python3-dbg", "python3-dev", "python3-venv"), needs=["wheel"], pytest=True,
       minutes=6.5)
@nox.session(python=interpreters.debug() or "python3-dbg")
def debug(session):
    """The Python suite on Debian's debug build of CPython, with the ordinary wheel."""
    pysuite.run(session, wheels.get(session, "ordinary"))


@stage(packages=("debootstrap",), minutes=3)
@nox.session(name="sid-tree", venv_backend="none")
def sid_tree(session):
    """A Debian sid tree with CPython 3.14 and 3.15, and their test dependencies."""
    sid.prepare(session)


def _sid_session(version: str):
    # The packages build the wheel on this machine; the tree has its own.
    @stage(packages=PYTHON_PACKAGES, needs=["sid-tree", ON_ITS_WHEEL], pytest=True, minutes=3)
    @nox.session(name=f"sid-{version}", venv_backend="none")
    @nox.parametrize("wheel", list(WHEELS))
    def run(session, wheel):
        """The Python suite on CPython {version} in the sid tree (needs sid-tree)."""
        sid.run_suite(session, version, wheels.get(session, wheel))

    run.__doc__ = run.__doc__.format(version=version)
    return run


for _version in sid.VERSIONS:
    _sid_session(_version)


@stage(packages=("build-essential", "googletest", "libgtest-dev", "clang", "libclang-rt-14-dev"),
       minutes=2.5)
@nox.session(name="cpp")
@nox.parametrize("preset", CPP_PRESETS)
def cpp_session(session, preset):
    """The module and the C++ tests, built by one CMake preset, run with ctest."""
    ensure_cmake(session)
    cpp.build_and_test(session, preset)


@stage(packages=("qemu-user-static", "libc6-arm64-cross", "googletest"), minutes=6)
@nox.session(name="cpp-aarch64")
def cpp_aarch64_session(session):
    """The C++ tests cross-built for aarch64 by zig's clang, run under qemu."""
    ensure_cmake(session)
    cpp_aarch64.build_and_test(session)


@stage(packages=("build-essential", "clang", "clang-format", "clang-tidy", "googletest",
                 "libgtest-dev"), minutes=0.7)
@nox.session(name="lint")
def lint_session(session):
    """clang-format, clang-tidy and the unwind rule."""
    ensure_cmake(session)
    lint.check(session)


@stage(packages=("clang", "libclang-rt-14-dev", "llvm"), minutes=2)
@nox.session
def fuzz(session):
    """The fuzz targets: the regression cases, then a bounded fuzzing run."""
    ensure_cmake(session)
    seconds = os.environ.get("TAVIK_FUZZ_SECONDS", "60")
    session.run("python", "fuzz/run.py", "--seconds", seconds, *session.posargs)


@stage(packages=("build-essential", "python3-dev"), pytest=True, minutes=6)
@nox.session(name="sanitized", python=sanitized.interpreter(HOST))
def sanitized_session(session):
    """The Python suite on a module built with AddressSanitizer and UBSan."""
    ensure_cmake(session)
    sanitized.run_suite(session)


@stage(minutes=0.5)
@nox.session
def docs(session):
    """The documentation site, built with mkdocs --strict: no broken link or reference."""
    session.install(*requirements.group("docs"))
    session.run("mkdocs", "build", "--strict", "--site-dir", "build/site",
                env={"NO_MKDOCS_2_WARNING": "1"})


@stage(packages=("binutils",), minutes=9)
@nox.session(venv_backend="none")
def release(session):
    """The sdist and the manylinux2014 wheels, built twice and checked."""
    wheels.build_release(session)


@stage(packages=("qemu-user-static", "build-essential", "binutils"), needs=["release"],
       pytest=True, minutes=10)
@nox.session(name="aarch64")
def aarch64_session(session):
    """The Python suite on the release build's aarch64 wheel, under qemu."""
    arm64.run_suite(session, wheels.get(session, "release", machine="aarch64"))
