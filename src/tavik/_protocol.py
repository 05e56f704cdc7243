"""The caller's side of a worker: its command line, the request it is sent,
and the answer it gives, read frame by frame as the bytes arrive."""

from __future__ import annotations

import functools
import importlib.util
import marshal
import os
import re
import sys
from typing import Any, Mapping, Optional

from ._errors import InternalFailure, RemoteError, WorkerError, agent_error
from ._arguments import Call

# The worker is imported as a module of its own, from its folder, so that its
# compiled form is used (a script is compiled anew at every start); the
# folder leaves the search path at once, so it can hide no other module.
_HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = ("import sys; sys.path.insert(0, %r); import _worker; del sys.path[0]; "
          "_worker.main()" % _HERE)
ADAPTER = "tavik-codex"
HEADER = 9  # kind byte and eight-byte length
# The pipes carry megabytes: larger pipe buffers mean fewer wake-ups.
PIPE_BYTES = 1 << 20


def interpreter() -> str:
    """The interpreter that runs the workers: this one."""
    executable = sys.executable
    name = os.path.basename(executable or "")
    # Embedded, sys.executable is the host program (or nothing): running it
    # with the worker's arguments would start that program.
    if not executable or not re.match(r"python", name, re.IGNORECASE) \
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


def _package_folders() -> tuple[str, ...]:
    return (*module_folder(), os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def search_path() -> list[str]:
    """Where the worker looks for modules: where this process found tavik and
    _tavik (an editable install's finder included), then this process's
    sys.path, made absolute, since the worker may run in another folder."""
    found = [*_package_folders()]
    # Entries that are not str (which the import system skips) are left out.
    entries: list[object] = list(sys.path)
    for entry in entries:
        if isinstance(entry, str):
            found.append(os.path.abspath(entry) if entry else os.getcwd())
    unique: list[str] = []
    for entry in found:
        if entry not in unique:
            unique.append(entry)
    return unique


def uses_adapter(call: Call) -> bool:
    """Whether the call's agent is the bundled codex CLI adapter, to which the
    prompt goes through a descriptor instead of the command line."""
    environment = call.env if call.env is not None else os.environ
    program = environment.get("TAVIK_BIN", "codex")
    return os.path.basename(program) == ADAPTER


def adapter_environment(call: Call) -> Optional[dict[str, str]]:
    """The environment for a call with the adapter named without a folder: when
    it is not on the agent's PATH, the one installed beside this interpreter."""
    import shutil
    import sysconfig

    environment = dict(call.env if call.env is not None else os.environ)
    if environment.get("TAVIK_BIN") != ADAPTER:
        return call.env
    if shutil.which(ADAPTER, path=environment.get("PATH", os.defpath)):
        return call.env
    for folder in (sysconfig.get_path("scripts"), os.path.dirname(sys.executable)):
        candidate = os.path.join(folder, ADAPTER)
        if os.access(candidate, os.X_OK):
            environment["TAVIK_BIN"] = candidate
            return environment
    return call.env


def request(call: Call, environment: Optional[Mapping[str, str]], path: list[str],
            prompt_fd: bool) -> bytes:
    """The request: everything the worker applies before it runs the call,
    since it may have been started before the call (the environment as bytes,
    as this process would hand it to a child)."""
    source = os.environ if environment is None else environment
    payload = marshal.dumps({
        "path": path, "prompt": call.prompt, "events": call.events, "prompt_fd": prompt_fd,
        "ignored": ignored_signals(),
        "cwd": os.path.abspath(call.cwd if call.cwd is not None else os.curdir),
        "env": {os.fsencode(key): os.fsencode(value) for key, value in source.items()}})
    return len(payload).to_bytes(8, "little") + payload


def ignored_signals() -> list[int]:
    """The signals this process ignores, which a child of subprocess keeps
    ignoring (nohup's SIGHUP, say), but for SIGPIPE and SIGXFSZ, which the
    interpreter itself ignores and subprocess sets back to their default."""
    import signal

    kept: list[int] = []
    for number in signal.valid_signals():
        if number in (signal.SIGPIPE, signal.SIGXFSZ):
            continue
        try:
            if signal.getsignal(number) is signal.SIG_IGN:
                kept.append(int(number))
        except (OSError, ValueError):
            pass
    return kept


class Answer:
    """The worker's answer, taken in as its bytes arrive: feed() what was read
    until done, then outcome() gives the result or raises the call's error."""

    def __init__(self) -> None:
        self._header = bytearray()
        self._kind = b""
        self._body: Optional[bytearray] = None
        self._view: Optional[memoryview] = None
        self._filled = 0
        self._events: list[Any] = []
        self.frames = 0
        self.done = False
        self._outcome: Optional[tuple[Any, Optional[list[Any]]]] = None
        self._error: Optional[BaseException] = None

    def read_from(self, fd: int) -> bool:
        """One read from fd; False at the end of the pipe."""
        if self._view is not None:
            got = os.readv(fd, [self._view[self._filled:]])
            if got == 0:
                return False
            self._filled += got
            if self._filled == len(self._view):
                self._frame()
            return True
        data = os.read(fd, HEADER - len(self._header))
        if not data:
            return False
        self._header += data
        if len(self._header) == HEADER:
            self._kind = bytes(self._header[:1])
            size = int.from_bytes(self._header[1:], "little")
            self._header.clear()
            self._body = bytearray(size)
            self._view = memoryview(self._body)
            self._filled = 0
            if size == 0:
                self._frame()
        return True

    def _frame(self) -> None:
        kind, body = self._kind, self._body
        assert body is not None
        self._body = self._view = None
        self.frames += 1
        if kind == b"E":
            self._events.extend(_loads(body))
            return
        self.done = True
        if kind == b"R":
            result = _loads(body[1:])
            self._outcome = (result, self._events if body[0] else None)
        elif kind == b"A":
            self._error = agent_error(body.decode("utf-8", "surrogatepass"))
        elif kind == b"I":
            self._error = InternalFailure(body.decode("utf-8", "surrogatepass"))
        elif kind == b"X":
            self._error = remote_exception(*marshal.loads(body))
        else:
            self._error = WorkerError(f"the worker sent a frame of unknown kind {kind!r}")

    def outcome(self) -> tuple[Any, Optional[list[Any]]]:
        if self._error is not None:
            error, self._error = self._error, None
            raise error
        assert self._outcome is not None
        return self._outcome


def _loads(text: bytes | bytearray) -> Any:
    """The objects of a JSON text, made as the low-level module makes them:
    by json.loads, looked up at each use."""
    import json

    return json.loads(text)


def remote_exception(module: str, qualname: str, message: str, text: str,
                     pickled: Optional[bytes]) -> BaseException:
    """The worker's exception as itself when it can be rebuilt here, else a
    RemoteError with its type's name and its message."""
    if pickled is not None:
        try:
            import pickle

            error = pickle.loads(pickled)
        except Exception:
            pass
        else:
            if isinstance(error, BaseException):
                return error
    name = qualname if module in ("builtins", "__main__") else f"{module}.{qualname}"
    return RemoteError(name, message, text)


def died(returncode: Optional[int]) -> WorkerError:
    if returncode is not None and returncode < 0:
        import signal

        try:
            how = f"was killed by signal {-returncode} ({signal.Signals(-returncode).name})"
        except ValueError:
            how = f"was killed by signal {-returncode}"
    else:
        how = f"exited with status {returncode}"
    return WorkerError(f"the worker process {how} before it answered", returncode)
