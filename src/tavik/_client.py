"""The client: ``Codex``, its threads and their turns, over ``codex exec``.

The names follow the codex CLI's TypeScript SDK in Python spelling
(``Codex``, ``startThread`` as ``start_thread``, ``resumeThread`` as
``resume_thread``, ``run``, ``runStreamed`` as ``run_streamed``,
``finalResponse`` as ``final_response``), with an asyncio twin of each call.

Each turn is one call as ``tavik.run`` makes it: a worker process runs the
bundled adapter ``tavik-codex``, which runs ``codex exec --json``, with the
options of the client, the thread and the turn in its environment
(``TAVIK_CODEX_*``). Time limits, cancels and Ctrl-C end the CLI and all it
started, as they end any call.
"""

from __future__ import annotations

import os
import threading
from types import TracebackType
from typing import (Any, Callable, Dict, Generic, List, Mapping, NamedTuple, Optional, Protocol,
                    Sequence, Type, TypeVar, Union, cast, overload)

from . import _process
from ._adapter import CHANNELS, adapter_program
from ._arguments import Call, StrPath, check
from ._errors import AgentError
from ._events import ThreadEvent, ThreadItem, Usage
from ._options import (ConfigValue, SandboxMode, Schema, ThreadOptions,
                       check_env, check_images, check_program, check_schema, check_thread_id,
                       thread_options, turn_environment)

__all__ = ["AsyncStreamedTurn", "Codex", "OutputModel", "StreamedTurn", "Thread", "Turn",
           "TurnResult"]

R = TypeVar("R")
M = TypeVar("M", covariant=True)
Environment = Mapping[str, Optional[str]]
Config = Mapping[str, ConfigValue]
Images = Sequence[StrPath]


class OutputModel(Protocol[M]):
    """A class that gives a JSON schema and validates a reply against it, as a
    pydantic 2 model class does."""

    def model_json_schema(self) -> Dict[str, Any]: ...

    def model_validate_json(self, json_data: str, /) -> M: ...


class TurnResult(Generic[R]):
    """What a turn ended with: its final response and what it cost.

    ``final_response`` is the text of the turn's last agent message (None when
    it had none); with an output schema, the JSON value that message holds
    (a dict for a JSON object; the text when it is not one JSON document),
    or, for a model class, the instance ``model_validate_json`` made of it.
    ``usage`` is the ``usage`` of the turn's ``turn.completed`` event (None
    when the CLI printed none).
    """

    __slots__ = ("final_response", "usage")

    def __init__(self, final_response: R, usage: Optional[Usage]) -> None:
        self.final_response = final_response
        self.usage = usage

    def __repr__(self) -> str:
        return f"{type(self).__name__}(final_response={self.final_response!r}, usage={self.usage!r})"


class Turn(TurnResult[R]):
    """A finished turn of ``Thread.run``: the final response and usage, with
    ``items``, the items of its ``item.completed`` events in order, and
    ``events``, every event the CLI printed, in order (plain dicts, typed as
    ``ThreadEvent`` and ``ThreadItem``)."""

    __slots__ = ("items", "events")

    def __init__(self, final_response: R, usage: Optional[Usage], items: List[ThreadItem],
                 events: List[ThreadEvent]) -> None:
        super().__init__(final_response, usage)
        self.items = items
        self.events = events

    def __repr__(self) -> str:
        return (f"Turn(final_response={self.final_response!r}, usage={self.usage!r}, "
                f"items=[{len(self.items)} items], events=[{len(self.events)} events])")


class _Settings(NamedTuple):
    """What a thread takes from its client."""

    env: Optional[Dict[str, Optional[str]]]
    codex_path: Optional[str]


class _Collector:
    """Takes a turn's events as they come: the thread's id (handed on at once),
    and what the turn's outcome is made of. With keep False it keeps no event
    nor item."""

    __slots__ = ("started", "keep", "events", "items", "message", "usage")

    def __init__(self, started: Callable[[str], None], keep: bool) -> None:
        self.started = started
        self.keep = keep
        self.events: List[ThreadEvent] = []
        self.items: List[ThreadItem] = []
        self.message: Optional[str] = None
        self.usage: Optional[Usage] = None

    def see(self, event: Any) -> None:
        if self.keep:
            self.events.append(event)
        if not isinstance(event, dict):
            return
        seen = cast("Dict[str, Any]", event)
        kind = seen.get("type")
        if kind == "item.completed":
            item: Any = seen.get("item")
            if self.keep:
                self.items.append(item)
            if isinstance(item, dict):
                found = cast("Dict[str, Any]", item)
                text = found.get("text")
                if found.get("type") == "agent_message" and isinstance(text, str):
                    self.message = text
        elif kind == "thread.started":
            thread_id = seen.get("thread_id")
            if isinstance(thread_id, str) and thread_id:
                self.started(thread_id)
        elif kind == "turn.completed":
            usage = seen.get("usage")
            if isinstance(usage, dict):
                self.usage = cast(Usage, usage)


class _Prepared(NamedTuple):
    """One turn, checked: its call, and its schema (whose file lives while the
    turn runs)."""

    call: Call
    schema: Optional[Schema]

    def outcome(self, collector: _Collector, result: Any) -> Any:
        if self.schema is None:
            return result
        return self.schema.response(result, collector.message)


class Thread:
    """A conversation with the agent: each turn after the first resumes it.

    Made by ``Codex.start_thread`` or ``Codex.resume_thread``. ``id`` is the
    thread's id: None for a new thread until its first turn has printed its
    ``thread.started`` event. A thread runs one turn at a time; several
    threads run side by side.

    The methods of a turn take the same arguments:

    prompt: the user's message (any length: it goes to the CLI through a
        private descriptor, not its command line).
    output_schema: a JSON schema the final response must follow: a dict
        (written to a private temporary file, removed after the turn), the
        path of a JSON file, or a class with ``model_json_schema()`` and
        ``model_validate_json()`` (a pydantic 2 model), whose instance the
        final response then is. The CLI's ``--output-schema``.
    images: paths of image files to attach to the prompt (``--image``).
    timeout: seconds for the whole turn, or None for no limit; then the CLI
        and all it started are ended and ``AgentTimeout`` is raised.

    A turn that fails raises as ``tavik.run`` does: ``AgentFailed`` when the
    CLI reports a failed turn or exits with a failure, ``AgentTimeout``,
    ``WorkerError``; ``TypeError`` and ``ValueError`` for wrong arguments,
    before any process starts.
    """

    def __init__(self, settings: _Settings, options: ThreadOptions,
                 thread_id: Optional[str]) -> None:
        self._settings = settings
        self._options = options
        self._id = thread_id
        self._lock = threading.Lock()
        self._running = False

    @property
    def id(self) -> Optional[str]:
        """The thread's id (the ``thread_id`` of its ``thread.started`` event), or
        None before the first turn of a new thread has begun."""
        return self._id

    def __repr__(self) -> str:
        return f"Thread(id={self._id!r})"

    def _started(self, thread_id: str) -> None:
        self._id = thread_id

    def _begin(self, function: str, prompt: object, output_schema: object, images: object,
               timeout: object) -> _Prepared:
        """The turn's call, once every argument is checked; the thread is then
        busy until ``_end``."""
        schema = check_schema(function, output_schema)
        paths = check_images(function, images)
        with self._lock:
            if self._running:
                raise RuntimeError("a turn of this thread is still running: a thread runs one "
                                   "turn at a time")
            self._running = True
        try:
            path = schema.write() if schema is not None else None
            environment = turn_environment(self._options, self._settings.env,
                                           self._settings.codex_path, self._id, paths, path)
            call = check(function, prompt, False, timeout, self._options.cwd, environment,
                         _adapter(environment), CHANNELS)
        except BaseException:
            self._end(schema)
            raise
        return _Prepared(call, schema)

    def _end(self, schema: Optional[Schema]) -> None:
        """Removes the schema's file and frees the thread; idempotent."""
        if schema is not None:
            schema.remove()
        with self._lock:
            self._running = False

    @overload
    def run(self, prompt: str, *, output_schema: None = None, images: Optional[Images] = None,
            timeout: Optional[float] = None) -> Turn[Optional[str]]: ...
    @overload
    def run(self, prompt: str, *, output_schema: OutputModel[R], images: Optional[Images] = None,
            timeout: Optional[float] = None) -> Turn[R]: ...
    @overload
    def run(self, prompt: str, *, output_schema: Union[Mapping[str, Any], StrPath],
            images: Optional[Images] = None, timeout: Optional[float] = None) -> Turn[Any]: ...
    def run(self, prompt: str, *, output_schema: Any = None, images: Optional[Images] = None,
            timeout: Optional[float] = None) -> Turn[Any]:
        """Run one turn and wait for its end; return the ``Turn``.

        The calling thread waits without the interpreter lock, as in
        ``tavik.run``; any exception while it waits (KeyboardInterrupt too)
        ends the CLI and all it started before it propagates. A failed
        turn's error has ``events``, the events the CLI printed before it
        failed.
        """
        turn = self._begin("run", prompt, output_schema, images, timeout)
        collector = _Collector(self._started, keep=True)
        try:
            with _process.stream(turn.call) as events:
                try:
                    for event in events:
                        collector.see(event)
                except BaseException as error:
                    _with_events(error, collector)
                    raise
                assert events.result is not None
                response = turn.outcome(collector, events.result.result)
        finally:
            self._end(turn.schema)
        return Turn(response, collector.usage, collector.items, collector.events)

    @overload
    async def arun(self, prompt: str, *, output_schema: None = None,
                   images: Optional[Images] = None,
                   timeout: Optional[float] = None) -> Turn[Optional[str]]: ...
    @overload
    async def arun(self, prompt: str, *, output_schema: OutputModel[R],
                   images: Optional[Images] = None, timeout: Optional[float] = None) -> Turn[R]: ...
    @overload
    async def arun(self, prompt: str, *, output_schema: Union[Mapping[str, Any], StrPath],
                   images: Optional[Images] = None,
                   timeout: Optional[float] = None) -> Turn[Any]: ...
    async def arun(self, prompt: str, *, output_schema: Any = None,
                   images: Optional[Images] = None, timeout: Optional[float] = None) -> Turn[Any]:
        """``run`` for asyncio: the same arguments, turn and errors. The event loop
        goes on meanwhile; cancelling the task ends the CLI and all it started,
        and waits for that, before the ``CancelledError`` propagates."""
        turn = self._begin("arun", prompt, output_schema, images, timeout)
        collector = _Collector(self._started, keep=True)
        try:
            async with _process.astream(turn.call) as events:
                try:
                    async for event in events:
                        collector.see(event)
                except BaseException as error:
                    _with_events(error, collector)
                    raise
                assert events.result is not None
                response = turn.outcome(collector, events.result.result)
        finally:
            self._end(turn.schema)
        return Turn(response, collector.usage, collector.items, collector.events)

    @overload
    def run_streamed(self, prompt: str, *, output_schema: None = None,
                     images: Optional[Images] = None,
                     timeout: Optional[float] = None) -> StreamedTurn[Optional[str]]: ...
    @overload
    def run_streamed(self, prompt: str, *, output_schema: OutputModel[R],
                     images: Optional[Images] = None,
                     timeout: Optional[float] = None) -> StreamedTurn[R]: ...
    @overload
    def run_streamed(self, prompt: str, *, output_schema: Union[Mapping[str, Any], StrPath],
                     images: Optional[Images] = None,
                     timeout: Optional[float] = None) -> StreamedTurn[Any]: ...
    def run_streamed(self, prompt: str, *, output_schema: Any = None,
                     images: Optional[Images] = None,
                     timeout: Optional[float] = None) -> StreamedTurn[Any]:
        """Start one turn; return its ``StreamedTurn``, an iterator of its events
        as the CLI prints them. The CLI starts here; ``timeout`` covers the
        whole iteration."""
        turn = self._begin("run_streamed", prompt, output_schema, images, timeout)
        try:
            events = _process.stream(turn.call)
        except BaseException:
            self._end(turn.schema)
            raise
        return StreamedTurn(turn, events, self._started, self._end)

    @overload
    def arun_streamed(self, prompt: str, *, output_schema: None = None,
                      images: Optional[Images] = None,
                      timeout: Optional[float] = None) -> AsyncStreamedTurn[Optional[str]]: ...
    @overload
    def arun_streamed(self, prompt: str, *, output_schema: OutputModel[R],
                      images: Optional[Images] = None,
                      timeout: Optional[float] = None) -> AsyncStreamedTurn[R]: ...
    @overload
    def arun_streamed(self, prompt: str, *, output_schema: Union[Mapping[str, Any], StrPath],
                      images: Optional[Images] = None,
                      timeout: Optional[float] = None) -> AsyncStreamedTurn[Any]: ...
    def arun_streamed(self, prompt: str, *, output_schema: Any = None,
                      images: Optional[Images] = None,
                      timeout: Optional[float] = None) -> AsyncStreamedTurn[Any]:
        """``run_streamed`` for asyncio: an ``AsyncStreamedTurn``, for ``async for``
        (not a coroutine: no ``await`` before it). The CLI starts here."""
        turn = self._begin("arun_streamed", prompt, output_schema, images, timeout)
        try:
            events = _process.astream(turn.call)
        except BaseException:
            self._end(turn.schema)
            raise
        return AsyncStreamedTurn(turn, events, self._started, self._end)


def _with_events(error: BaseException, collector: _Collector) -> None:
    """A failed turn's error holds the events the turn had printed."""
    if isinstance(error, AgentError) and error.events is None:
        error.events = list(collector.events)


def _adapter(overlay: Mapping[str, Optional[str]]) -> str:
    """The adapter, found on the PATH the CLI gets, else beside this interpreter."""
    path = overlay["PATH"] if "PATH" in overlay else os.environ.get("PATH")
    return adapter_program({"PATH": os.defpath if path is None else path})


class _Streamed(Generic[R]):
    """What the two streamed turns share: the collector, the turn's end and
    its outcome."""

    def __init__(self, turn: _Prepared, started: Callable[[str], None],
                 end: Callable[[Optional[Schema]], None]) -> None:
        self._prepared = turn
        self._end: Optional[Callable[[Optional[Schema]], None]] = end
        self._collector = _Collector(started, keep=False)
        self._outcome: Optional[TurnResult[R]] = None

    @property
    def turn(self) -> TurnResult[R]:
        """The turn's ``TurnResult`` (final response and usage), once the
        iteration has ended without an error; ``RuntimeError`` before."""
        if self._outcome is None:
            raise RuntimeError("the turn has not ended: iterate over its events first"
                               if self._end is not None else
                               "the turn did not end well: it was left early or failed")
        return self._outcome

    def _succeeded(self, result: Any) -> None:
        try:
            response = self._prepared.outcome(self._collector, result)
            self._outcome = TurnResult(cast(R, response), self._collector.usage)
        finally:
            self._free()

    def _free(self) -> None:
        end, self._end = self._end, None
        if end is not None:
            end(self._prepared.schema)


class StreamedTurn(_Streamed[R]):
    """One turn's events as the CLI prints them, from ``Thread.run_streamed``.

    Iterate over it (once): each event comes as soon as it is printed, in
    order, as a plain dict (typed ``ThreadEvent``). When the turn has ended
    well the iteration stops and ``turn`` is its ``TurnResult``; a failed
    turn raises its error (``AgentFailed``, ``AgentTimeout``, ...) from the
    iteration, after its last event. The stream keeps no event it has
    handed on.

    Leaving early ends the turn as a cancel does, the CLI and all it started
    ended and waited for: ``close()``, the end of a ``with`` block, or a
    ``break`` (the stream is then collected; with a name still bound to it,
    use ``with`` or ``close()``).
    """

    def __init__(self, turn: _Prepared, events: _process.Stream, started: Callable[[str], None],
                 end: Callable[[Optional[Schema]], None]) -> None:
        super().__init__(turn, started, end)
        self._events: Optional[_process.Stream] = events

    def __iter__(self) -> StreamedTurn[R]:
        return self

    def __next__(self) -> ThreadEvent:
        events = self._events
        if events is None:
            raise StopIteration
        try:
            event = next(events)
        except StopIteration:
            self._events = None
            assert events.result is not None
            self._succeeded(events.result.result)
            raise
        except BaseException:
            self.close()
            raise
        self._collector.see(event)
        return cast(ThreadEvent, event)

    def close(self) -> None:
        """Ends the turn if it still runs, and waits for that; idempotent."""
        events, self._events = self._events, None
        try:
            if events is not None:
                events.close()
        finally:
            self._free()

    def __enter__(self) -> StreamedTurn[R]:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


class AsyncStreamedTurn(_Streamed[R]):
    """``StreamedTurn`` for asyncio, from ``Thread.arun_streamed``: ``async for``,
    then ``turn``. ``await aclose()``, the end of an ``async with`` block, a
    ``break`` or a cancel of the task that awaits the next event end the turn
    (the CLI and all it started) before going on. The event loop is not
    stalled meanwhile: the events are decoded a little at a time."""

    def __init__(self, turn: _Prepared, events: _process.AsyncStream,
                 started: Callable[[str], None], end: Callable[[Optional[Schema]], None]) -> None:
        super().__init__(turn, started, end)
        self._events: Optional[_process.AsyncStream] = events

    def __aiter__(self) -> AsyncStreamedTurn[R]:
        return self

    async def __anext__(self) -> ThreadEvent:
        events = self._events
        if events is None:
            raise StopAsyncIteration
        try:
            event = await events.__anext__()
        except StopAsyncIteration:
            self._events = None
            assert events.result is not None
            self._succeeded(events.result.result)
            raise
        except BaseException:
            await self.aclose()
            raise
        self._collector.see(event)
        return cast(ThreadEvent, event)

    async def aclose(self) -> None:
        """Ends the turn if it still runs, and waits for that; idempotent."""
        events, self._events = self._events, None
        try:
            if events is not None:
                await events.aclose()
        finally:
            self._free()

    async def __aenter__(self) -> AsyncStreamedTurn[R]:
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]],
                        error: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.aclose()

    def __del__(self) -> None:
        # Collected unfinished: the stream's own collection ends the call.
        self._events = None
        self._free()


class Codex:
    """The codex CLI as a client: what stays the same across its threads.

    All parameters are keyword-only and checked here, before any process
    starts (``TypeError`` or ``ValueError`` naming the parameter):

    model: the model (``--model``).
    sandbox: ``"read-only"``, ``"workspace-write"`` or
        ``"danger-full-access"`` (``--sandbox``).
    cwd: the CLI's working folder, its workspace (default: this process's
        at each turn); a relative path is taken from the current folder now.
    skip_git_repo_check: let the CLI run outside a git repository
        (``--skip-git-repo-check``).
    config: overrides of the CLI's ``config.toml``, each a ``-c key=value``
        with the value written as a TOML literal (str, int, float, bool,
        dates and times, lists and dicts of them). A nested dict sets
        dotted keys (``{"features": {"x": True}}`` is ``-c features.x=true``;
        a top-level key may be a dotted path itself); a dict with a key
        that is not a bare TOML key (a path, say) goes as an inline table.
    env: variables for the CLI on top of this process's environment, as
        ``tavik.run`` takes them (None removes one). The adapter's option
        variables (``TAVIK_CODEX_MODEL``, ``..._SANDBOX``,
        ``..._OUTPUT_SCHEMA``, ``..._IMAGES``, ``..._RESUME``,
        ``..._ARGS``), ``TAVIK_CODEX_BIN`` and ``TAVIK_BIN`` are refused:
        the options set them (and this process's own option variables are
        not passed on).
    codex_path: the CLI (``TAVIK_CODEX_BIN``): a name searched on ``PATH``,
        or a path, made absolute now (default: ``TAVIK_CODEX_BIN`` of the
        environment, else ``codex`` on ``PATH``).

    The thread options (model to skip_git_repo_check, and config) can be given
    again to ``start_thread`` and ``resume_thread``, for that thread; a
    thread's config is merged over the client's, key by key.
    """

    def __init__(self, *, model: Optional[str] = None, sandbox: Optional[SandboxMode] = None,
                 cwd: Optional[StrPath] = None, skip_git_repo_check: Optional[bool] = None,
                 config: Optional[Config] = None, env: Optional[Environment] = None,
                 codex_path: Optional[StrPath] = None) -> None:
        self._options = thread_options("Codex", model, sandbox, cwd, skip_git_repo_check,
                                       config)
        self._settings = _Settings(check_env("Codex", env), check_program("Codex", codex_path))

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={value!r}" for name, value in self._options._asdict().items()
                          if value not in (None, ()))
        return f"Codex({shown})"

    def start_thread(self, *, model: Optional[str] = None, sandbox: Optional[SandboxMode] = None,
                     cwd: Optional[StrPath] = None, skip_git_repo_check: Optional[bool] = None,
                         config: Optional[Config] = None) -> Thread:
        """A new thread; its options override the client's (None: the client's).
        No process starts until its first turn."""
        options = thread_options("start_thread", model, sandbox, cwd, skip_git_repo_check,
                                 config)
        return Thread(self._settings, options.over(self._options), None)

    def resume_thread(self, thread_id: str, *, model: Optional[str] = None,
                      sandbox: Optional[SandboxMode] = None, cwd: Optional[StrPath] = None,
                      skip_git_repo_check: Optional[bool] = None,
                           config: Optional[Config] = None) -> Thread:
        """The thread of an earlier run (by this process or another), by its id:
        its next turn resumes it (``codex exec resume ID``). The CLI finds the
        thread in its ``CODEX_HOME``; an unknown id fails at the first turn."""
        known = check_thread_id("resume_thread", thread_id)
        options = thread_options("resume_thread", model, sandbox, cwd, skip_git_repo_check,
                                 config)
        return Thread(self._settings, options.over(self._options), known)
