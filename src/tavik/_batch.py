"""A batch: many prompts through ``tavik.arun``, N at a time under one event
loop, each finished call appended to the results file at once.

Everything runs in the loop's thread, so the records are written one at a
time. Ctrl-C (SIGINT) and SIGTERM cancel the running calls, which ends each
agent's process group before its task is done; a call that was cancelled
leaves no line, so the next run gives it again."""

from __future__ import annotations

import asyncio
import signal
import sys
import time
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, TextIO

from . import InternalFailure, arun
from ._batch_files import Prompt, ResultsFile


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

    def __init__(self, stream: TextIO, total: int, done: int, failed: int) -> None:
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
        return (f"tavik: {self.done}/{self.total} done, {self.failed} failed, "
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


def _error_record(error: BaseException) -> Dict[str, str]:
    return {"type": type(error).__name__, "message": str(error)}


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
                                        agent=options.agent)
    except (Exception, InternalFailure) as error:
        record["ok"] = False
        record["seconds"] = round(time.monotonic() - started, 3)
        record["error"] = _error_record(error)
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

    def stop() -> None:
        for task in tasks:
            task.cancel()

    async def worker() -> None:
        try:
            for prompt in queue:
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

    tasks = [asyncio.ensure_future(worker()) for _ in range(min(options.jobs, len(pending)))]

    def interrupt(number: int) -> None:
        interrupted.append(number)
        # Again on a second signal: a call still ending its agent's group
        # then kills what is left at once.
        stop()

    caught = (signal.SIGINT, signal.SIGTERM)
    for number in caught:
        loop.add_signal_handler(number, interrupt, number)
    if progress is not None:
        progress.tick(loop)
    try:
        await asyncio.gather(*tasks, return_exceptions=True)
    finally:
        for number in caught:
            loop.remove_signal_handler(number)
        if progress is not None:
            progress.stop()
    if stopped:
        raise stopped[0]
    return interrupted[0] if interrupted else None


def run_batch(prompts: Sequence[Prompt], results: ResultsFile, options: Options,
              retry_failed: bool, show_progress: bool) -> Outcome:
    """Runs the prompts that the results file does not hold yet (nor, with
    retry_failed, those it holds as failures) and records each as it ends."""
    if retry_failed:
        results.forget_failures({p.id for p in prompts})
    pending = [p for p in prompts if p.id not in results.outcomes]
    progress = None
    if show_progress:
        done = len(prompts) - len(pending)
        failed = sum(1 for p in prompts if results.outcomes.get(p.id) is False)
        progress = Progress(sys.stderr, len(prompts), done, failed)
    interrupted = asyncio.run(_run(pending, results, options, progress))
    failed_ids = [p.id for p in prompts if results.outcomes.get(p.id) is False]
    return Outcome(interrupted, failed_ids)
