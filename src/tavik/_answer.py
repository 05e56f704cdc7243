"""A worker's answer, taken in frame by frame as its bytes arrive, and the
events of the events channel, taken in line by line."""

from __future__ import annotations

import json
import marshal
import os
import pickle
from collections import deque
from typing import Any, Deque, List, Optional

from ._errors import AgentError, InternalFailure, RemoteError, WorkerError, agent_error
from ._protocol import (AGENT, EVENTS, EXCEPTION, HEADER_BYTES, INTERNAL, RESULT, UNSTARTED,
                        parse_header)


def stock_loads() -> bool:
    """Whether json.loads is the json package's own. A replaced one gets its
    calls as the low-level module makes them (the result's text, then the
    events' text, each a str); the package's own, which makes the same
    objects either way, gets the events in batches, as bytes."""
    loads: Any = json.loads
    code = getattr(loads, "__code__", None)
    return (getattr(loads, "__module__", None) == "json" and code is not None
            and code.co_name == "loads" and code.co_filename == json.__file__)


def _loads(text: Any) -> Any:
    # Looked up at each use, as the low-level module does.
    return json.loads(text)


class Answer:
    """The worker's answer: read_from() until done, then outcome() gives the
    result or raises the call's error."""

    def __init__(self, whole: bool = False) -> None:
        self._header = bytearray()
        self._kind = b""
        self._body: Optional[bytearray] = None
        self._view: Optional[memoryview] = None
        self._filled = 0
        self._whole = whole
        self._text: Optional[bytearray] = None
        self._events: list[Any] = []
        self.frames = 0
        self.done = False
        self._result: Optional[bytearray] = None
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
        data = os.read(fd, HEADER_BYTES - len(self._header))
        if not data:
            return False
        self._header += data
        if len(self._header) == HEADER_BYTES:
            self._kind, size = parse_header(bytes(self._header))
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
        if kind == EVENTS:
            if self._whole:
                self._text = body
            else:
                # Called here, not through a helper: a thread with the
                # smallest stack has few frames to spare below json.loads.
                self._events.extend(json.loads(body))
            return
        self.done = True
        if kind == RESULT:
            self._result = body  # decoded by outcome(), nearer the caller
            return
        try:
            self._end(kind, body)
        except BaseException as error:
            self._error = error

    def _end(self, kind: bytes, body: bytearray) -> None:
        if kind == AGENT:
            message, reason = marshal.loads(body)
            error = agent_error(message)
            error.reason = reason
            self._error = error
        elif kind == INTERNAL:
            self._error = InternalFailure(body.decode("utf-8", "surrogatepass"))
        elif kind == EXCEPTION:
            self._error = remote_exception(*marshal.loads(body))
        elif kind == UNSTARTED:
            self._error = WorkerError(body.decode("utf-8", "replace"))
        else:
            self._error = WorkerError(f"the worker sent a frame of unknown kind {kind!r}")

    @property
    def error(self) -> Optional[BaseException]:
        return self._error

    def outcome(self) -> tuple[Any, Optional[list[Any]]]:
        if self._error is not None:
            error, self._error = self._error, None
            raise error
        body = self._result
        assert body is not None
        if not self._whole:
            return json.loads(body[1:]), self._events if body[0] else None
        result = json.loads(body[1:].decode("utf-8"))
        if not body[0]:
            return result, None
        return result, json.loads(self._text.decode("utf-8") if self._text is not None else "[]")


class EventLines:
    """The events channel: its bytes split into lines, each decoded with
    json.loads as it is complete. ``taken`` holds the decoded events that
    are not yet handed on."""

    def __init__(self) -> None:
        self._partial = bytearray()
        self.taken: Deque[Any] = deque()

    def feed(self, data: bytes) -> None:
        start = 0
        if self._partial:
            end = data.find(b"\n")
            if end < 0:
                self._partial += data
                return
            self._partial += data[:end]
            line, self._partial = bytes(self._partial), bytearray()
            self._line(line)
            start = end + 1
        while True:
            end = data.find(b"\n", start)
            if end < 0:
                self._partial += data[start:]
                return
            self._line(data[start:end])
            start = end + 1

    def _line(self, line: bytes) -> None:
        if line.strip():
            self.taken.append(_loads(line.decode("utf-8")))

    def finish(self) -> None:
        """The channel's last line, when it did not end in a newline."""
        line, self._partial = bytes(self._partial), bytearray()
        self._line(line)

    def drain(self) -> List[Any]:
        taken = list(self.taken)
        self.taken.clear()
        return taken


def with_events(error: BaseException, events: Optional[List[Any]]) -> BaseException:
    if isinstance(error, AgentError):
        error.events = events
    return error


def remote_exception(module: str, qualname: str, message: str, text: str,
                     pickled: Optional[bytes]) -> BaseException:
    """The worker's exception as itself when it can be rebuilt here, else a
    RemoteError with its type's name and its message."""
    if pickled is not None:
        try:
            error = pickle.loads(pickled)
        except Exception:
            pass
        else:
            if isinstance(error, BaseException):
                return error
    name = qualname if module in ("builtins", "__main__") else f"{module}.{qualname}"
    return RemoteError(name, message, text)
