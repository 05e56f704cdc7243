"""A batch: many prompts through ``tavik.arun``, N at a time under one event
loop, each finished call appended to the results file at once.

Everything runs in the loop's thread, so the records are written one at a
time. Ctrl-C (SIGINT) and SIGTERM stop the batch: no call starts after
them, and the running calls are cancelled, which ends each agent's process
group before its task is done; a call that was cancelled leaves no line, so
the next run gives it again, and one that finished all the same is kept."""

from __future__ import annotations

import asyncio
import errno
import inspect
import os
import resource
import signal
import sys
import time
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, TextIO

from . import InternalFailure, WorkerError, arun, run
from ._batch_files import Prompt, ResultsFile
from ._process import GRACE_SECONDS


class Options(NamedTuple):
    jobs: int
    timeout: Optional[float]
    cwd: Optional[str]
    agent: Optional[str]
    events: bool
    # The codex CLI through the client (a _cli_client.CommandClient), else None.
    client: Any = None


class Outcome(NamedTuple):
    """How a batch ended: the signal that interrupted it (None when it ran to
    its end) and the ids of the input whose last record is a failure."""

    interrupted: Optional[int]
    failed: List[str]


def _clock(seconds: float) -> str:
    whole = int(seconds)
    hours, rest = divmod(whole, 3600)
    minutes, seconds_left = divmod(rest, 60)
    if hours:
        return f"{hours}:{minutes:02d}:{seconds_left:02d}"
    return f"{minutes}:{seconds_left:02d}"


class Progress:
    """The progress line on a terminal, redrawn in place after each call and
    once a second."""

    def __init__(self, prog: str, stream: TextIO, total: int, done: int, failed: int) -> None:
        self.prog = prog
        self.stream = stream
        self.total = total
        self.done = done
        self.failed = failed
        self.finished = 0  # by this run, for the rate
        self.running = 0
        self.started = time.monotonic()
        self._timer: Optional[asyncio.TimerHandle] = None

    def text(self) -> str:
        elapsed = time.monotonic() - self.started
        rate = self.finished * 60 / elapsed if elapsed > 0 else 0.0
        return (f"{self.prog}: {self.done}/{self.total} done, {self.failed} failed, "
                f"{self.running} running, {_clock(elapsed)} elapsed, {rate:.1f}/min")

    def draw(self) -> None:
        # Back to the start of the line, and clear what a longer line left.
        self.stream.write("\r" + self.text() + "\x1b[K")
        self.stream.flush()

    def tick(self, loop: asyncio.AbstractEventLoop) -> None:
        self.draw()
        self._timer = loop.call_later(1.0, self.tick, loop)

    def stop(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
        self.draw()
        self.stream.write("\n")
        self.stream.flush()


# The bundled adapter's program name, and the channels asked of it: the
# prompt through a descriptor, and a failure's reason.
ADAPTER = "tavik-codex"
ADAPTER_CHANNELS = ("prompt", "reason")
_takes_channels: List[bool] = []
_CALLS = (run, arun)


def call_keywords(agent: Optional[str]) -> Dict[str, Any]:
    """The keywords beyond the call's own for ``run`` and ``arun``: the
    adapter's channels when the agent is the adapter and this tavik has
    channels at all."""
    if not _takes_channels:
        _takes_channels.append(all("channels" in inspect.signature(function).parameters
                                   for function in _CALLS))
    program = agent if agent is not None else os.environ.get("TAVIK_BIN", "codex")
    if _takes_channels[0] and os.path.basename(program) == ADAPTER:
        return {"channels": ADAPTER_CHANNELS}
    return {}


def call_error(error: BaseException) -> BaseException:
    """The error to show for a failed call: running out of descriptors,
    which reaches the caller as a bare OSError from the worker's pipes, is
    the worker's error, said plainly."""
    if isinstance(error, OSError) and error.errno in (errno.EMFILE, errno.ENFILE):
        if error.errno == errno.EMFILE:
            limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
            where = ("this process may have " + ("" if limit == resource.RLIM_INFINITY
                                                 else f"{limit} ")
                     + "open at a time (ulimit -n) and has them all open")
        else:
            where = "the system's table of open files is full"
        return WorkerError(f"the call's worker process could not be run: too many open "
                           f"files: {where}")
    return error


def error_record(error: BaseException) -> Dict[str, str]:
    """A failed call's "error" member: its type and message, and the agent's
    reason when the error carries one (the message then leaves it out)."""
    reason: object = getattr(error, "reason", None)
    if reason is None:
        return {"type": type(error).__name__, "message": str(error)}
    message: object = getattr(error, "message", None)
    return {"type": type(error).__name__,
            "message": message if isinstance(message, str) else str(error),
            "reason": str(reason)}


async def _call(prompt: Prompt, options: Options) -> Dict[str, Any]:
    started = time.monotonic()
    record: Dict[str, Any] = {"id": prompt.id}
    turn: Dict[str, Any] = {}
    try:
        if options.client is not None:
            turn = await options.client.arun(prompt.text, options.timeout, options.events)
            result, events = turn.pop("result"), turn.pop("events", None)
        else:
            result, events = await arun(prompt.text, events=options.events,
                                        timeout=options.timeout, cwd=options.cwd,
                                        agent=options.agent, **call_keywords(options.agent))
    except (Exception, InternalFailure) as error:
        record["ok"] = False
        record["seconds"] = round(time.monotonic() - started, 3)
        record["error"] = error_record(call_error(error))
        return record
    record["ok"] = True
    record["seconds"] = round(time.monotonic() - started, 3)
    record["result"] = result
    record.update(turn)  # the thread's id and the usage, from the client
    if options.events:
        record["events"] = events
    return record


async def _run(pending: Sequence[Prompt], results: ResultsFile, options: Options,
               progress: Optional[Progress]) -> Optional[int]:
    loop = asyncio.get_running_loop()
    queue = iter(pending)
    interrupted: List[int] = []
    stopped: List[BaseException] = []
    tasks: List["asyncio.Future[None]"] = []
    stopping = False

    def stop() -> None:
        nonlocal stopping
        # Nothing starts after this, even where a cancel is lost inside a
        # call (a call that then finishes is recorded, and its worker ends).
        stopping = True
        for task in tasks:
            task.cancel()

    async def worker() -> None:
        try:
            while not stopping:
                prompt = next(queue, None)
                if prompt is None:
                    return
                if progress is not None:
                    progress.running += 1
                try:
                    record = await _call(prompt, options)
                finally:
                    if progress is not None:
                        progress.running -= 1
                results.append(record)
                if progress is not None:
                    progress.done += 1
                    progress.finished += 1
                    progress.failed += not record["ok"]
                    progress.draw()
        except asyncio.CancelledError:
            raise
        except BaseException as error:
            # A record that cannot be written stops the whole batch.
            stopped.append(error)
            stop()

    backstop: Optional[asyncio.TimerHandle] = None

    def interrupt(number: int) -> None:
        nonlocal backstop
        interrupted.append(number)
        # Again on a second signal: a call still ending its agent's group
        # then kills what is left at once. A call still running once the
        # grace is over gets that second cancel on its own.
        stop()
        if backstop is None:
            backstop = loop.call_later(GRACE_SECONDS + 0.5, stop)

    caught = (signal.SIGINT, signal.SIGTERM)
    for number in caught:
        loop.add_signal_handler(number, interrupt, number)
    tasks.extend(asyncio.ensure_future(worker())
                 for _ in range(min(options.jobs, len(pending))))
    if progress is not None:
        progress.tick(loop)
    try:
        await asyncio.gather(*tasks, return_exceptions=True)
    finally:
        if backstop is not None:
            backstop.cancel()
        for number in caught:
            loop.remove_signal_handler(number)
        if progress is not None:
            progress.stop()
    if stopped:
        raise stopped[0]
    return interrupted[0] if interrupted else None


def run_batch(prompts: Sequence[Prompt], results: ResultsFile, options: Options,
              retry_failed: bool, show_progress: bool, prog: str = "tavik") -> Outcome:
    """Runs the prompts that the results file does not hold yet (nor, with
    retry_failed, those it holds as failures) and records each as it ends."""
    if retry_failed:
        results.forget_failures({p.id for p in prompts})
    pending = [p for p in prompts if p.id not in results.outcomes]
    progress = None
    if show_progress:
        done = len(prompts) - len(pending)
        failed = sum(1 for p in prompts if results.outcomes.get(p.id) is False)
        progress = Progress(prog, sys.stderr, len(prompts), done, failed)
    interrupted = asyncio.run(_run(pending, results, options, progress))
    failed_ids = [p.id for p in prompts if results.outcomes.get(p.id) is False]
    return Outcome(interrupted, failed_ids)
