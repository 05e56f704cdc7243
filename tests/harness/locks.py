"""Locks between sessions that run at the same time: what one of them makes
(a wheel, a tree) the others wait for and then find made."""

from __future__ import annotations

import contextlib
import fcntl

from . import BUILD


@contextlib.contextmanager
def held(name: str):
    folder = BUILD / "locks"
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / f"{name}.lock", "w") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)
