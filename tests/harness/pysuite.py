"""The Python suite in a session's fresh virtual environment: the wheel and
the dependency group "test" installed, pytest run from a folder outside the
tree, so that the installed module is the one imported."""

from __future__ import annotations

import os
import re
from pathlib import Path

from . import BUILD, ROOT, requirements

# Variables that make the Dask and pyright tests fail where their tools are
# missing, rather than skip: set only in the run that installs them.
EVERYTHING_VARIABLES = ("TAVIK_TEST_DASK", "TAVIK_TEST_PYRIGHT")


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
    folder = BUILD / "suite" / re.sub(r"[^\w.-]+", "_", session.name).strip("_")
    folder.mkdir(parents=True, exist_ok=True)
    session.chdir(str(folder))
    session.run("python", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                str(ROOT / "tests" / "python"), *session.posargs, env=env)
