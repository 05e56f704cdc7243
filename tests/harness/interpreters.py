"""The CPython interpreters of this machine: one per minor version, on PATH
and under pyenv (pyenv's builds first), and Debian's debug build."""

from __future__ import annotations

import glob
import os
import re
import subprocess

from . import BUILD

MINIMUM = (3, 9)
# Tested on every machine, skipped where missing; others found are added.
EXPECTED = ((3, 9), (3, 10), (3, 11), (3, 12), (3, 13))
# Where nox looks for "python3.X": links to the interpreters found.
LINKS = BUILD / "interpreters"


def version_of(path: str) -> tuple | None:
    """(major, minor, micro) of a CPython, or None for anything else."""
    try:
        out = subprocess.run(
            [path, "-c", "import sys, platform; print(platform.python_implementation(), "
                         "*sys.version_info[:3])"],
            capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    parts = out.stdout.split()
    if out.returncode != 0 or len(parts) != 4 or parts[0] != "CPython":
        return None
    return tuple(int(part) for part in parts[1:])


def found() -> dict:
    """{(major, minor): (path, version)} of CPython 3.9 and later."""
    candidates = []
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(pyenv_root, "versions", "*", "bin", "python3")))
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        if "shims" in directory or os.path.abspath(directory) == str(LINKS):
            continue  # pyenv's shims resolve to one of its versions above
        for path in sorted(glob.glob(os.path.join(directory, "python3*"))):
            if re.fullmatch(r"python3(\.\d+)?", os.path.basename(path)):
                candidates.append(path)
    chosen = {}
    for path in candidates:
        if not os.access(path, os.X_OK):
            continue
        version = version_of(path)
        if version and version[:2] >= MINIMUM and version[:2] not in chosen:
            chosen[version[:2]] = (path, version)
    return dict(sorted(chosen.items()))


def text(version) -> str:
    return ".".join(map(str, version))


def host_versions(chosen: dict) -> list:
    """The minor versions that get a session: the expected ones and any other found."""
    return [text(v) for v in sorted(set(EXPECTED) | set(chosen))]


def link_for_nox(chosen: dict) -> None:
    """Puts python3.X links to the found interpreters first on PATH, so that
    nox finds each where this module did (a pyenv version is not always
    reachable through its shims)."""
    LINKS.mkdir(parents=True, exist_ok=True)
    for version, (path, _) in chosen.items():
        link = LINKS / f"python{text(version)}"
        if not (link.is_symlink() and os.readlink(link) == path):
            tmp = link.with_name(link.name + f".{os.getpid()}")
            tmp.unlink(missing_ok=True)
            tmp.symlink_to(path)
            os.replace(tmp, link)
    parts = os.environ.get("PATH", "").split(os.pathsep)
    if parts[:1] != [str(LINKS)]:
        os.environ["PATH"] = os.pathsep.join([str(LINKS), *parts])


def debug() -> str | None:
    """The highest Debian debug build of CPython 3.9 or later, or None."""
    best = None
    for path in glob.glob("/usr/bin/python3.*-dbg"):
        version = version_of(path)
        if version and version[:2] >= MINIMUM and (best is None or version > best[1]):
            best = (path, version)
    return best[0] if best else None
