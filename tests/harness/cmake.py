"""A CMake new enough for this project in a session.

The stable-ABI component of FindPython came with CMake 3.26. When the cmake
on PATH is older (Debian 12 has 3.25) or missing, the session installs CMake
from PyPI into its virtual environment, which comes first on its PATH.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess

MINIMUM = (3, 26)
# The PyPI release the suite falls back to; the suite is proven with it.
PYPI_REQUIREMENT = "cmake==4.5.1"


def version(cmake: str) -> tuple | None:
    try:
        done = subprocess.run([cmake, "--version"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    found = re.search(r"cmake version (\d+)\.(\d+)", done.stdout)
    return (int(found.group(1)), int(found.group(2))) if done.returncode == 0 and found else None


def ensure(session) -> None:
    """cmake and ctest of 3.26 or later first on the session's PATH."""
    on_path = shutil.which("cmake", path=os.pathsep.join([session.bin, os.environ.get("PATH", "")]))
    have = version(on_path) if on_path else None
    if have and have >= MINIMUM:
        return
    session.log(f"the cmake on PATH is {'.'.join(map(str, have)) if have else 'none'}; "
                f"installing {PYPI_REQUIREMENT}")
    session.install(PYPI_REQUIREMENT)
