"""Which interpreter runs the workers, and where they find the modules."""

from __future__ import annotations

import functools
import importlib.util
import os
import re
import sys

from ._errors import WorkerError

# The worker is imported as a module of its own, from its folder, so that its
# compiled form is used (a script is compiled anew at every start); the
# folder leaves the search path at once, so it can hide no other module.
_HERE = os.path.dirname(os.path.abspath(__file__))
# Compiled here, where tavik is imported: compiling on the first call's
# thread, which may have the smallest stack, recurses too deep for it.
_PYTHON = re.compile(r"python", re.IGNORECASE)
WORKER = ("import sys; sys.path.insert(0, %r); import _worker; del sys.path[0]; "
          "_worker.main()" % _HERE)


def interpreter() -> str:
    """The interpreter that runs the workers: this one."""
    executable = sys.executable
    name = os.path.basename(executable or "")
    # Embedded, sys.executable is the host program (or nothing): running it
    # with the worker's arguments would start that program.
    if not executable or not _PYTHON.match(name) \
            or not os.access(executable, os.X_OK):
        raise WorkerError(
            "cannot start a worker process: tavik runs each call in a new process of this "
            f"Python interpreter, and sys.executable ({executable!r}) is not one (an embedded "
            "interpreter?)")
    return executable


@functools.lru_cache(maxsize=None)
def module_folder() -> tuple[str, ...]:
    """The folder of _tavik, which a worker imports while it waits for its
    request (none when this process cannot find it: the worker then reports
    the import's error)."""
    module = importlib.util.find_spec("_tavik")
    return () if module is None or not module.origin else (os.path.dirname(module.origin),)


def _absolute(entry: str) -> str:
    """The entry made absolute, as the import system takes it; '' and
    relative entries from a working folder that was removed are left as they
    are (the import system finds nothing there either)."""
    try:
        return os.path.abspath(entry) if entry else os.getcwd()
    except FileNotFoundError:
        return entry


def search_path() -> list[str]:
    """Where the worker looks for _tavik: where this process found it and
    the package (an editable install's finder included), then this process's
    sys.path, made absolute, since the worker may run in another folder."""
    found = [*module_folder(), os.path.dirname(_HERE)]
    # Entries that are not str (which the import system skips) are left out.
    entries: list[object] = list(sys.path)
    for entry in entries:
        if isinstance(entry, str):
            found.append(_absolute(entry))
    unique: list[str] = []
    for entry in found:
        if entry and entry not in unique:
            unique.append(entry)
    return unique
