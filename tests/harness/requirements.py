"""The dependency groups of pyproject.toml, for this interpreter or for
another one (the sid tree's, the emulated aarch64 one), whose markers are
decided here so that pip fetches for it what it would choose itself."""

from __future__ import annotations

import nox
from packaging.requirements import Requirement

from . import ROOT


def group(name: str) -> list:
    return list(nox.project.dependency_groups(nox.project.load_toml(ROOT / "pyproject.toml"),
                                              name))


def group_for(name: str, version: str) -> list:
    """The group's requirements that hold on CPython `version` ("3.14"),
    without their markers."""
    environment = {"python_version": version, "python_full_version": f"{version}.0",
                   "implementation_name": "cpython", "platform_python_implementation": "CPython",
                   "sys_platform": "linux", "os_name": "posix"}
    chosen = []
    for text in group(name):
        requirement = Requirement(text)
        if requirement.marker is None or requirement.marker.evaluate(environment):
            requirement.marker = None
            chosen.append(str(requirement))
    return chosen
