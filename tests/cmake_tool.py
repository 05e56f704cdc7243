"""A CMake new enough for this project, for the scripts that call cmake.

The stable-ABI component of FindPython came with CMake 3.26. When the cmake
on PATH is older (Debian 12 has 3.25), CMake from PyPI is installed into a
virtual environment under build/tools/cmake and used instead.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TOOLS = ROOT / "build" / "tools" / "cmake"
MINIMUM = (3, 26)
# The PyPI release the suite falls back to; the suite is proven with it.
PYPI_REQUIREMENT = "cmake==4.5.1"


class CMakeUnavailable(Exception):
    pass


def cmake_version(cmake: str) -> tuple | None:
    try:
        done = subprocess.run([cmake, "--version"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    found = re.search(r"cmake version (\d+)\.(\d+)", done.stdout)
    return (int(found.group(1)), int(found.group(2))) if done.returncode == 0 and found else None


def describe(version: tuple | None) -> str:
    return "{}.{}".format(*version) if version else "none"


def installed_cmake(python: str = sys.executable) -> Path | None:
    """None when the cmake on PATH is new enough, else the directory of one
    installed from PyPI (cmake and ctest).

    Raises CMakeUnavailable with a one-line reason when neither can be had."""
    on_path = shutil.which("cmake")
    version = cmake_version(on_path) if on_path else None
    if version and version >= MINIMUM:
        return None
    bin_dir = TOOLS / "bin"
    if (cmake_version(str(bin_dir / "cmake")) or (0, 0)) >= MINIMUM:
        return bin_dir
    print(f"[cmake] the cmake on PATH is {describe(version)}, this project needs "
          f"{describe(MINIMUM)} or later: installing {PYPI_REQUIREMENT} from PyPI into {TOOLS}",
          flush=True)
    shutil.rmtree(TOOLS, ignore_errors=True)
    steps = ([python, "-m", "venv", str(TOOLS)],
             [str(bin_dir / "python"), "-m", "pip", "install", "-q",
              "--disable-pip-version-check", PYPI_REQUIREMENT])
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout + done.stderr)
            raise CMakeUnavailable(f"'{' '.join(step)}' failed (status {done.returncode})")
    installed = cmake_version(str(bin_dir / "cmake"))
    if not installed or installed < MINIMUM:
        raise CMakeUnavailable(f"the cmake installed from PyPI is {describe(installed)}")
    return bin_dir


def ensure_cmake(python: str = sys.executable) -> None:
    """Makes `cmake` and `ctest` on this process's PATH, which children
    inherit, new enough; raises CMakeUnavailable when it cannot."""
    directory = installed_cmake(python)
    if directory is None:
        return
    parts = os.environ.get("PATH", "").split(os.pathsep)
    if parts[0] != str(directory):
        os.environ["PATH"] = os.pathsep.join([str(directory), *parts])
