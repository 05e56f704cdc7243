"""Drive the codex coding agent from Python.

``tavik.run(prompt)`` runs the agent on one prompt and returns its result and
every event it printed; ``await tavik.arun(prompt)`` does the same in asyncio.
Each call runs in a worker process of its own, so the calling thread waits
without holding the interpreter lock: other threads and an event loop go on,
calls from a thread pool or ``asyncio.gather`` run side by side, and a time
limit, a cancel or Ctrl-C ends the agent and everything it started.
``tavik.auth()`` runs the agent's login. The low-level module ``_tavik``
does the work inside each worker.
"""

from __future__ import annotations

from typing import Any, Iterable, List, Literal, Mapping, Optional, cast, overload

from . import _process
from ._arguments import StrPath, check, check_provider
from ._errors import (
    AgentError,
    AgentFailed,
    AgentOutputError,
    AgentStartError,
    AgentTimeout,
    FakeResultError,
    InternalFailure,
    RemoteError,
    TavikError,
    WorkerError,
)
from ._result import RunResult
from ._client import (AsyncStreamedTurn, Codex, OutputModel, StreamedTurn, Thread, Turn,
                      TurnResult)
# The unions of the event and item types, for annotations: type aliases, not
# classes, and so not in __all__ (they have no docstring at run time).
from ._events import ThreadEvent as ThreadEvent, ThreadItem as ThreadItem
from ._events import (AgentMessageItem, CommandExecutionItem, ErrorItem, FileChangeItem,
                      FileUpdateChange, ItemCompletedEvent, ItemStartedEvent,
                      ItemUpdatedEvent, McpToolCallItem, ReasoningItem, ThreadError,
                      ThreadErrorEvent, ThreadStartedEvent,
                      TodoItem, TodoListItem, TurnCompletedEvent, TurnFailedEvent,
                      TurnStartedEvent, Usage, WebSearchItem)

__version__ = "0.1.0"

__all__ = [
    "AgentError",
    "AgentFailed",
    "AgentOutputError",
    "AgentStartError",
    "AgentTimeout",
    "FakeResultError",
    "InternalFailure",
    "RemoteError",
    "RunResult",
    "TavikError",
    "WorkerError",
    "arun",
    "auth",
    "close_spare_workers",
    "run",
    "AsyncStreamedTurn",
    "Codex",
    "OutputModel",
    "StreamedTurn",
    "Thread",
    "Turn",
    "TurnResult",
    "AgentMessageItem",
    "CommandExecutionItem",
    "ErrorItem",
    "FileChangeItem",
    "FileUpdateChange",
    "ItemCompletedEvent",
    "ItemStartedEvent",
    "ItemUpdatedEvent",
    "McpToolCallItem",
    "ReasoningItem",
    "ThreadError",
    "ThreadErrorEvent",
    "ThreadStartedEvent",
    "TodoItem",
    "TodoListItem",
    "TurnCompletedEvent",
    "TurnFailedEvent",
    "TurnStartedEvent",
    "Usage",
    "WebSearchItem",
    "spare_workers",
]

Environment = Mapping[str, Optional[str]]
Channel = Literal["prompt", "reason", "events"]
spare_workers = _process.spare_workers
close_spare_workers = _process.close_spare_workers


@overload
def run(prompt: str, *, events: Literal[True] = True, timeout: Optional[float] = None,
        cwd: Optional[StrPath] = None, env: Optional[Environment] = None,
        agent: Optional[StrPath] = None, channels: Iterable[Channel] = ()) -> RunResult[Optional[List[Any]]]: ...
@overload
def run(prompt: str, *, events: Literal[False], timeout: Optional[float] = None,
        cwd: Optional[StrPath] = None, env: Optional[Environment] = None,
        agent: Optional[StrPath] = None, channels: Iterable[Channel] = ()) -> RunResult[None]: ...
@overload
def run(prompt: str, *, events: bool, timeout: Optional[float] = None,
        cwd: Optional[StrPath] = None, env: Optional[Environment] = None,
        agent: Optional[StrPath] = None, channels: Iterable[Channel] = ()) -> RunResult[Optional[List[Any]]]: ...
def run(prompt: str, *, events: bool = True, timeout: Optional[float] = None,
        cwd: Optional[StrPath] = None, env: Optional[Environment] = None,
        agent: Optional[StrPath] = None, channels: Iterable[Channel] = ()) -> RunResult[Any]:
    """Run the agent on one prompt; return ``RunResult(result, events)``.

    The agent is started as ``codex [--json-events] --json-result PROMPT``
    (``--json-events`` unless ``events`` is False) in a worker process, in a
    session of its own, and its JSON-lines output is read as the low-level
    ``_tavik.run`` reads it. ``result`` is the "result" member of the last
    turn.result event; ``events`` the list of every JSON event, or None when
    ``events`` is False or ``TAVIK_FAKE_RESULT`` canned the result.

    The calling thread waits without the interpreter lock, so other threads
    run meanwhile, and calls from several threads run side by side.

    timeout: seconds, or None for no limit. When it runs out, the agent's
        whole process group (the agent and whatever it started) gets SIGTERM,
        then SIGKILL after a grace of 2 seconds, and ``AgentTimeout`` (a
        ``TimeoutError``) is raised.
    cwd: the agent's working directory (default: this process's).
    env: variables to set for the agent on top of this process's
        environment; a value of None removes that variable.
    agent: the agent program, as ``TAVIK_BIN`` names it (default: the
        ``TAVIK_BIN`` of the environment, else ``codex`` on ``PATH``). A
        name without ``/`` is searched on ``PATH``; a relative path is
        taken from the agent's working directory.

    channels: what the agent gets beside its command line (any of
        "prompt", "reason", "events"): the prompt in a descriptor named by
        ``TAVIK_PROMPT_FD`` (the prompt argument is then ``-``); a file
        named by ``TAVIK_REASON_FD`` for why it failed, which becomes the
        error's ``reason``; a pipe named by ``TAVIK_EVENTS_FD`` for its
        events, one JSON line each, which a failure's error carries as
        ``events``. An agent that does not use one leaves it empty.

    Any exception while the call waits (KeyboardInterrupt included) ends the
    agent and everything it started, in whatever process group or session,
    the same way before it propagates; so does a successful end, for what
    the agent left running.

    Raises ``AgentStartError``, ``AgentFailed``, ``AgentOutputError`` and
    ``FakeResultError`` (all ``AgentError``, a ``RuntimeError``) with the
    low-level module's message; ``AgentTimeout``; ``WorkerError`` when the
    worker process cannot start or dies; ``TypeError`` and ``ValueError``
    for wrong arguments, before any process starts; ``UnicodeEncodeError``
    for a prompt with a lone surrogate; whatever ``json.loads`` raises in the
    worker (``MemoryError``, say), as itself; ``InternalFailure`` for a fault
    of the low-level module.
    """
    call = check("run", prompt, events, timeout, cwd, env, agent, channels)
    return _process.run(call)


@overload
async def arun(prompt: str, *, events: Literal[True] = True, timeout: Optional[float] = None,
               cwd: Optional[StrPath] = None, env: Optional[Environment] = None,
               agent: Optional[StrPath] = None, channels: Iterable[Channel] = ()) -> RunResult[Optional[List[Any]]]: ...
@overload
async def arun(prompt: str, *, events: Literal[False], timeout: Optional[float] = None,
               cwd: Optional[StrPath] = None, env: Optional[Environment] = None,
               agent: Optional[StrPath] = None, channels: Iterable[Channel] = ()) -> RunResult[None]: ...
@overload
async def arun(prompt: str, *, events: bool, timeout: Optional[float] = None,
               cwd: Optional[StrPath] = None, env: Optional[Environment] = None,
               agent: Optional[StrPath] = None, channels: Iterable[Channel] = ()) -> RunResult[Optional[List[Any]]]: ...
async def arun(prompt: str, *, events: bool = True, timeout: Optional[float] = None,
               cwd: Optional[StrPath] = None, env: Optional[Environment] = None,
               agent: Optional[StrPath] = None, channels: Iterable[Channel] = ()) -> RunResult[Any]:
    """``run`` for asyncio: the same arguments, result and errors.

    The event loop goes on while the agent runs: the worker's pipes are
    watched by the loop, and its answer is decoded in small batches. Calls
    gathered with ``asyncio.gather`` run side by side. Cancelling the task
    (``asyncio.wait_for`` does on its time limit) ends the agent's process
    group as the time limit does, and waits for it, before the
    ``CancelledError`` propagates.
    """
    call = check("arun", prompt, events, timeout, cwd, env, agent, channels)
    return await _process.arun(call)


def auth(provider: Optional[str] = None, *, device_auth: bool = False) -> None:
    """Run the agent's login (``codex login``) and wait for it.

    A login is interactive, so this is the low-level ``_tavik.auth`` called
    directly in this process, blocking it while the login runs. With
    ``TAVIK_SKIP_AUTH=1`` it returns at once. ``provider`` may be None or
    "codex" (in any mix of ASCII capitals); anything else raises
    ``ValueError``. Failures raise ``AgentStartError`` and ``AgentFailed``.

    ``device_auth=True`` runs ``AGENT login --device-auth`` instead, the
    CLI's login for a machine without a browser, with this process's
    standard output and error.
    """
    import _tavik

    checked = check_provider(provider)
    if not isinstance(cast(object, device_auth), bool):
        raise TypeError(f"auth() argument 'device_auth' must be bool, not "
                        f"{type(device_auth).__name__}")
    if device_auth:
        _login_on_another_device(checked)
        return
    try:
        _tavik.auth(checked)
    except RuntimeError as error:
        raise _errors_for(error) from None
    except BaseException as error:
        if type(error).__module__ == "_tavik":
            raise InternalFailure(str(error)) from error
        raise


def _login_on_another_device(provider: Optional[str]) -> None:
    """``_tavik.auth``'s checks and messages, for a login with one more
    argument than its command line has."""
    import os
    import signal
    import subprocess

    from ._errors import agent_error

    if os.environ.get("TAVIK_SKIP_AUTH") == "1":
        return
    if provider is not None and not (provider.isascii() and provider.lower() == "codex"):
        raise ValueError("Only the 'codex' provider is currently supported.")
    program = os.environ.get("TAVIK_BIN", "codex")
    try:
        done = subprocess.run([program, "login", "--device-auth"])
    except OSError as error:
        raise agent_error(f"failed to execute codex: {error.strerror} (os error {error.errno})"
                          ) from None
    if done.returncode > 0:
        raise agent_error(f"codex exited with exit status: {done.returncode}")
    if done.returncode < 0:
        number = -done.returncode
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = "unknown"
        raise agent_error(f"codex exited with signal: {number} ({name})")


def _errors_for(error: RuntimeError) -> AgentError:
    from ._errors import agent_error

    return agent_error(str(error))

