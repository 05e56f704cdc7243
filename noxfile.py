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

import os
import signal
import sys
from pathlib import Path

import nox

# The top of the tree, where the harness (tests/harness) and the release
# build's helpers (release/) are found: nox puts nothing on sys.path.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from tests.harness import (apt, arm64, cpp, cpp_aarch64, interpreters, lint,  # noqa: E402
                           pysuite, requirements, sanitized, sid, wheels)
from tests.harness.cmake import ensure as ensure_cmake  # noqa: E402

nox.options.envdir = "build/nox"
nox.options.error_on_missing_interpreters = False
# venv, not virtualenv: recent virtualenv no longer makes 3.9 environments.
nox.options.default_venv_backend = "venv"

HOST = interpreters.found()
interpreters.link_for_nox(HOST)
WHEELS = ["ordinary", "release"]
CPP_PRESETS = ["gcc", "portable", "clang"]


def _default_signal_dispositions() -> None:
    """What a fresh process has: a shell's background job, or nohup, hands
    down SIGINT, SIGQUIT or SIGHUP ignored (and maybe signals blocked), and
    the tests of Ctrl-C and of what an agent inherits would see that."""
    for signum in signal.valid_signals():
        if signum not in (signal.SIGKILL, signal.SIGSTOP, signal.SIGPIPE) and \
                signal.getsignal(signum) == signal.SIG_IGN:
            signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, set())


_default_signal_dispositions()


def _end_group_on_sigterm() -> None:
    """A SIGTERM (the suite ending this session) ends the session's whole
    process group and unwinds, so that mounts are undone and no child is
    left running."""

    def end(signum, frame):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            os.killpg(0, signal.SIGTERM)
        except OSError:
            pass
        raise KeyboardInterrupt

    if os.getpgrp() == os.getpid():
        signal.signal(signal.SIGTERM, end)


_end_group_on_sigterm()


def packages(session) -> None:
    """The Debian packages of this session's stage, or a one-line error."""
    try:
        apt.install(apt.STAGE_PACKAGES[apt.stage_of(session.name)], session.log)
    except apt.Unavailable as error:
        session.error(str(error))


@nox.session(name="wheel")
def wheel_session(session):
    """The ordinary wheel, with `pip wheel`, for every session that tests it."""
    packages(session)
    wheels.build_ordinary(session)


@nox.session(python=interpreters.host_versions(HOST))
@nox.parametrize("wheel", WHEELS)
def tests(session, wheel):
    """The Python suite on a host interpreter, in a fresh virtual environment."""
    packages(session)
    newest = interpreters.text(max(HOST)) if HOST else None
    pysuite.run(session, wheels.get(session, wheel),
                everything=wheel == "ordinary" and session.python == newest)


@nox.session(python=interpreters.debug() or "python3-dbg")
def debug(session):
    """The Python suite on Debian's debug build of CPython, with the ordinary wheel."""
    packages(session)
    pysuite.run(session, wheels.get(session, "ordinary"))


@nox.session(name="sid-tree", venv_backend="none")
def sid_tree(session):
    """A Debian sid tree with CPython 3.14 and 3.15, and their test dependencies."""
    packages(session)
    sid.prepare(session)


def _sid_session(version: str):
    @nox.session(name=f"sid-{version}", venv_backend="none")
    @nox.parametrize("wheel", WHEELS)
    def run(session, wheel):
        """The Python suite on CPython {version} in the sid tree (needs sid-tree)."""
        sid.run_suite(session, version, wheels.get(session, wheel))

    run.__doc__ = run.__doc__.format(version=version)
    return run


for _version in sid.VERSIONS:
    _sid_session(_version)


@nox.session(name="cpp")
@nox.parametrize("preset", CPP_PRESETS)
def cpp_session(session, preset):
    """The module and the C++ tests, built by one CMake preset, run with ctest."""
    packages(session)
    ensure_cmake(session)
    cpp.build_and_test(session, preset)


@nox.session(name="cpp-aarch64")
def cpp_aarch64_session(session):
    """The C++ tests cross-built for aarch64 by zig's clang, run under qemu."""
    packages(session)
    ensure_cmake(session)
    cpp_aarch64.build_and_test(session)


@nox.session(name="lint")
def lint_session(session):
    """clang-format, clang-tidy and the unwind rule."""
    packages(session)
    ensure_cmake(session)
    lint.check(session)


@nox.session
def fuzz(session):
    """The fuzz targets: the regression cases, then a bounded fuzzing run."""
    packages(session)
    ensure_cmake(session)
    seconds = os.environ.get("TAVIK_FUZZ_SECONDS", "60")
    session.run("python", "fuzz/run.py", "--seconds", seconds, *session.posargs)


@nox.session(name="sanitized", python=sanitized.interpreter())
def sanitized_session(session):
    """The Python suite on a module built with AddressSanitizer and UBSan."""
    packages(session)
    ensure_cmake(session)
    sanitized.run_suite(session)


@nox.session
def docs(session):
    """The documentation site, built with mkdocs --strict: no broken link or reference."""
    session.install(*requirements.group("docs"))
    session.run("mkdocs", "build", "--strict", "--site-dir", "build/site",
                env={"NO_MKDOCS_2_WARNING": "1"})


@nox.session(venv_backend="none")
def release(session):
    """The sdist and the manylinux2014 wheels, built twice and checked."""
    packages(session)
    wheels.build_release(session)


@nox.session(name="aarch64")
def aarch64_session(session):
    """The Python suite on the release build's aarch64 wheel, under qemu."""
    packages(session)
    arm64.run_suite(session, wheels.get(session, "release", machine="aarch64"))
