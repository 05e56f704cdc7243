"""The exceptions a call raises, and how the module's messages map onto them."""

from __future__ import annotations

import re
from typing import Any, List, Optional


class TavikError(Exception):
    """Base class of the errors that tavik raises for a call that could not
    give a result: the agent's failures, the time limit and the worker's."""


class AgentError(TavikError, RuntimeError):
    """The agent's run failed. ``message`` is the low-level module's message,
    unchanged; a subclass says which way it failed. Derives from
    RuntimeError, which the low-level module raises for all of them.

    With the "reason" channel, ``reason`` is what the agent wrote there
    (else None), and the text is ``f"{message}: {reason}"``; without one,
    the text is the message. With the "events" channel, ``events`` is the
    list of the events read from it before the failure (else None)."""

    reason: Optional[str] = None
    events: Optional[List[Any]] = None

    @property
    def message(self) -> str:
        return str(self.args[0]) if self.args else ""

    def __str__(self) -> str:
        return f"{self.message}: {self.reason}" if self.reason else self.message


class AgentStartError(AgentError):
    """The agent could not be started ("failed to execute codex: ...").

    ``errno`` is the system's error number (``errno.ENOENT`` for a program
    that is not found), or None when the arguments could not be passed at
    all (a prompt holding U+0000)."""

    def __init__(self, message: str, errno: Optional[int] = None) -> None:
        super().__init__(message)
        self.errno = errno


class AgentFailed(AgentError):
    """The agent ended with a failure ("codex exited with ...").

    ``returncode`` is its exit status when it exited, else None; ``signal``
    the number of the signal that ended it, else None; ``core_dumped``
    whether that signal left a core dump."""

    def __init__(self, message: str, returncode: Optional[int] = None,
                 signal: Optional[int] = None, core_dumped: bool = False) -> None:
        super().__init__(message)
        self.returncode = returncode
        self.signal = signal
        self.core_dumped = core_dumped


class AgentOutputError(AgentError):
    """The agent exited with status 0 but its output cannot be used: it is
    not UTF-8 ("invalid UTF-8 output: ..."), or it holds no result ("codex
    output missing turn.result payload")."""


class FakeResultError(AgentError):
    """``TAVIK_FAKE_RESULT`` is set but is not one JSON document ("invalid
    TAVIK_FAKE_RESULT: ..."); no agent was started."""


class AgentTimeout(TavikError, TimeoutError):
    """The call's time limit ran out. The agent's whole process group was
    ended (a polite SIGTERM, then SIGKILL after a grace) before this was
    raised. ``timeout`` is the limit, in seconds."""

    def __init__(self, message: str, timeout: float) -> None:
        super().__init__(message)
        self.timeout = timeout

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""

    def __reduce__(self) -> tuple[object, ...]:
        return (type(self), (str(self), self.timeout))


class WorkerError(TavikError, RuntimeError):
    """The worker process that runs a call could not be started, or ended
    without an answer (killed, or out of memory). ``returncode`` is the
    worker's status as ``subprocess`` gives it (negative for a signal), or
    None when it never ran."""

    def __init__(self, message: str, returncode: Optional[int] = None) -> None:
        super().__init__(message)
        self.returncode = returncode


class RemoteError(TavikError):
    """An exception raised in the worker that could not be rebuilt here
    (it cannot be pickled, or its class cannot be imported). ``type_name``
    is the qualified name of its class, ``message`` its text, and
    ``remote_traceback`` the worker's traceback, as text."""

    def __init__(self, type_name: str, message: str, remote_traceback: str = "") -> None:
        super().__init__(f"{type_name}: {message}" if message else type_name)
        self.type_name = type_name
        self.message = message
        self.remote_traceback = remote_traceback

    def __reduce__(self) -> tuple[object, ...]:
        return (type(self), (self.type_name, self.message, self.remote_traceback))


class InternalFailure(BaseException):
    """A fault inside the low-level module itself, after it wrote a report
    to standard error. Like the low-level module's own class, it derives
    directly from BaseException, so ``except Exception`` does not take it."""


_ERRNO = re.compile(r"\(os error (\d+)\)\Z")
_EXIT = re.compile(r"exit status: (\d+)\Z")
_SIGNAL = re.compile(r"signal: (\d+)(?: \(SIG[A-Z0-9]+\))?( \(core dumped\))?\Z")


def agent_error(message: str) -> AgentError:
    """The exception for one RuntimeError message of the low-level module."""
    if message.startswith("failed to execute codex: "):
        number = _ERRNO.search(message)
        return AgentStartError(message, int(number.group(1)) if number else None)
    if message.startswith("codex exited with "):
        how = message[len("codex exited with "):]
        exited = _EXIT.match(how)
        if exited:
            return AgentFailed(message, returncode=int(exited.group(1)))
        killed = _SIGNAL.match(how)
        if killed:
            return AgentFailed(message, signal=int(killed.group(1)),
                               core_dumped=killed.group(2) is not None)
        return AgentFailed(message)
    if message.startswith("invalid TAVIK_FAKE_RESULT: "):
        return FakeResultError(message)
    if message.startswith("invalid UTF-8 output: ") or message == (
            "codex output missing turn.result payload"):
        return AgentOutputError(message)
    return AgentError(message)
