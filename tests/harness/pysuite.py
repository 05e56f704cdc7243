"""The Python suite in a session's fresh virtual environment: the wheel and
the dependency group "test" installed, pytest run from a folder outside the
tree, so that the installed module is the one imported."""

from __future__ import annotations

import os
from pathlib import Path

from . import BUILD, ROOT, folder_name, requirements

# Variables that make the Dask and pyright tests fail where their tools are
# missing, rather than skip: set only in the run that installs them.
EVERYTHING_VARIABLES = ("TAVIK_TEST_DASK", "TAVIK_TEST_PYRIGHT")


def pytest_command(python, tests, posargs, *options) -> list:
    """The command line of every run of the Python suite, with `python`
    (a path, or "python" for the session's own) and the tests' folder as
    the run sees it."""
    return [str(python), "-m", "pytest", "-q", "-p", "no:cacheprovider", *options, str(tests),
            *posargs]


def run(session, wheel: Path, everything: bool = False) -> None:
    """With everything, the groups "distributed" (Dask) and "checkers"
    (pyright) are installed too, and their tests must run."""
    groups = requirements.group("test")
    if everything:
        groups += requirements.group("distributed") + requirements.group("checkers")
    session.install(str(wheel), *groups)
    env = {"TAVIK_WHEEL": str(wheel)}
    for name in EVERYTHING_VARIABLES:
        os.environ.pop(name, None)
        if everything:
            env[name] = "1"
    if everything:
        session.log("this run also has Dask and pyright: their tests run here")
    folder = BUILD / "suite" / folder_name(session.name)
    folder.mkdir(parents=True, exist_ok=True)
    session.chdir(str(folder))
    session.run(*pytest_command("python", ROOT / "tests" / "python", session.posargs), env=env)
