"""The module and the C++ tests, by one CMake preset (CMakePresets.json):
configure, build and ctest, each logged by nox."""

from __future__ import annotations

import os


def jobs() -> str:
    """The processors this process may run on."""
    return str(len(os.sched_getaffinity(0)))


def build_and_test(session, preset: str) -> None:
    # The session's interpreter: its venv has the headers of the one nox used.
    session.run("cmake", "--preset", preset, f"-DPython_EXECUTABLE={session.bin}/python",
                external=True)
    session.run("cmake", "--build", "--preset", preset, "--parallel", jobs(), external=True)
    session.run("ctest", "--preset", preset, "--parallel", jobs(), external=True)
