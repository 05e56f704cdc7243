"""The wheels the sessions test.

"ordinary": what `pip wheel` makes of this tree, built once for every
session that tests it, and again only when the sources it is made of
change. "release": the release build's manylinux2014 wheels, made by the
`release` session; a session that tests one stops when it is missing or
older than the sources.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

from . import BUILD, ROOT
from .locks import held

ORDINARY = BUILD / "wheels" / "ordinary"
RELEASE = BUILD / "release"
RELEASE_DIST = RELEASE / "dist"
# What a wheel is made of: a change anywhere else leaves it as it was.
SOURCES = ("src", "CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE")


def source_digest() -> str:
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-co", "--exclude-standard",
                             "-z", "--", *SOURCES], capture_output=True, check=True).stdout
    digest = hashlib.sha256()
    for name in sorted(filter(None, listed.split(b"\0"))):
        path = ROOT / os.fsdecode(name)
        if path.is_file():
            digest.update(name + b"\0" + path.read_bytes() + b"\0")
    return digest.hexdigest()


def _stamp(folder: Path) -> Path:
    return folder / "sources.sha256"


def _fresh(folder: Path) -> bool:
    try:
        return _stamp(folder).read_text() == source_digest()
    except OSError:
        return False


def _only(paths: list, what: str, session) -> Path:
    if len(paths) != 1:
        session.error(f"expected one {what}, found {[path.name for path in paths]}")
    return paths[0]


def build_ordinary(session) -> Path:
    """The ordinary wheel, built unless it is there for these sources."""
    with held("wheel"):
        if _fresh(ORDINARY):
            wheel = _only(sorted(ORDINARY.glob("*.whl")), f"wheel in {ORDINARY}", session)
            session.log(f"{wheel.name} is up to date")
            return wheel
        digest = source_digest()
        shutil.rmtree(ORDINARY, ignore_errors=True)
        ORDINARY.mkdir(parents=True)
        # The suite's own interpreter builds it, whichever session asks: the
        # wheel is the same for every interpreter (the stable ABI).
        session.run(sys.executable, "-m", "pip", "wheel", "--no-deps",
                    "--disable-pip-version-check", "-w", str(ORDINARY), str(ROOT),
                    external=True)
        wheel = _only(sorted(ORDINARY.glob("*.whl")), "wheel from pip wheel", session)
        _stamp(ORDINARY).write_text(digest)
        session.log(f"built {wheel.name}")
        return wheel


def build_release(session) -> None:
    """The release artefacts and their checks (release/build_release.py)."""
    with held("release"):
        digest = source_digest()
        _stamp(RELEASE).unlink(missing_ok=True)
        session.run(sys.executable, str(ROOT / "release" / "build_release.py"),
                    *session.posargs, external=True)
        _stamp(RELEASE).write_text(digest)


def get(session, kind: str, machine: str | None = None) -> Path:
    """The wheel of this kind that the session tests."""
    if kind == "ordinary":
        return build_ordinary(session)
    machine = machine or os.uname().machine
    if not _fresh(RELEASE):
        session.error("no release build of these sources: run nox -s release first")
    return _only(sorted(RELEASE_DIST.glob(f"*manylinux2014_{machine}.whl")),
                 f"{machine} wheel in {RELEASE_DIST}", session)
