"""The processes of a call: the worker started in a session of its own (or
taken ready from the spare), fed its request, drained of its answer and of
the events channel, and ended whole, the agent and everything it started in
any group or session, by one ending (``_worker.ending``) that the
synchronous side drives with time.sleep and the asynchronous side with
asyncio.sleep.

Nothing here imports asyncio until a coroutine runs: ``tavik.run`` works on
the smallest thread stack, where importing asyncio alone crashes.
"""

from __future__ import annotations

import atexit
import fcntl
import os
import resource
import select
import signal
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Generator, Optional, cast

from . import _worker
from ._answer import Answer, EventLines, stock_loads, with_events
from ._arguments import Call
from ._errors import WorkerError
from ._interpreter import WORKER, interpreter, module_folder, search_path
from ._messages import died, timed_out, unstarted
from ._protocol import EVENTS_FD, encode_request
from ._result import RunResult

if TYPE_CHECKING:
    import asyncio

GRACE_SECONDS = _worker.GRACE_SECONDS
_POLL_SECONDS = _worker.POLL_SECONDS
_KILLED_SECONDS = _worker.KILLED_SECONDS
# poll() takes its wait as a C int of milliseconds: longer waits are taken
# in turns.
_LONGEST_WAIT = 86400.0
# The pipes carry megabytes: larger pipe buffers mean fewer wake-ups.
PIPE_BYTES = 1 << 20
# How much of the events channel one step reads: about a millisecond of
# decoding, so that an event loop stays free.
_EVENT_BYTES = 1 << 16
_SET_PIPE_SIZE = getattr(fcntl, "F_SETPIPE_SZ", 1031)
_ALL_SIGNALS = set(signal.valid_signals()) - {signal.SIGKILL, signal.SIGSTOP}
# The import system's search, done where tavik is imported rather than on
# the first call's thread, which may have the smallest stack.
module_folder()


class _Masked:
    """Holds back this thread's signals (Ctrl-C's among them) while a
    worker's descriptors and process change hands: a handler that raises
    then finds them owned by something that cleans up."""

    def __enter__(self) -> None:
        # The mask as it is first (a call that changes nothing): a handler of
        # a signal that came just before may raise as the block is applied,
        # and the block must not outlive that.
        self._old = signal.pthread_sigmask(signal.SIG_BLOCK, ())
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, _ALL_SIGNALS)
        except BaseException:
            signal.pthread_sigmask(signal.SIG_SETMASK, self._old)
            raise

    def __exit__(self, *exc: object) -> None:
        signal.pthread_sigmask(signal.SIG_SETMASK, self._old)


_masked = _Masked


class _Descriptors:
    """The descriptors of every worker of this process, so that a child of
    fork() closes them all at once: a call's request pipe held open by a
    child would hide the caller's death from the supervisor."""

    def __init__(self) -> None:
        self._open: dict[int, object] = {}
        os.register_at_fork(after_in_child=self._forget)

    def own(self, fd: int) -> object:
        token = object()
        self._open[fd] = token
        return token

    def close(self, fd: int, token: object) -> None:
        if self._open.get(fd) is token:
            del self._open[fd]
            try:
                os.close(fd)
            except OSError:
                pass

    def _forget(self) -> None:
        for fd in list(self._open):
            try:
                os.close(fd)
            except OSError:
                pass
        self._open.clear()


_descriptors = _Descriptors()


class Child:
    """A child process, waited for as subprocess waits for one."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.returncode: Optional[int] = None

    def poll(self) -> Optional[int]:
        if self.returncode is None:
            try:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                self.returncode = 0  # reaped by someone else (SIGCHLD ignored)
            else:
                if pid:
                    self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self) -> int:
        while self.returncode is None:
            try:
                _, status = os.waitpid(self.pid, 0)
            except ChildProcessError:
                self.returncode = 0
            else:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def kill(self) -> bool:
        """SIGKILL; False when it was refused (the caller changed its user)."""
        if self.returncode is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            except PermissionError:
                return False
        return True


def _widen(fd: int) -> None:
    try:
        fcntl.fcntl(fd, _SET_PIPE_SIZE, PIPE_BYTES)
    except OSError:
        pass  # above the system's limit for pipes: the default serves


def _identity() -> tuple[object, ...]:
    """What an agent takes from its caller at the time of the call: the user
    and groups, the umask, the limits, the priority, and the standard error
    it writes to. A spare started under other ones no longer fits."""
    # The status file, not os.getgroups(), which up to 3.9 puts room for
    # 65536 groups on the stack: more than the smallest thread stack.
    try:
        with open("/proc/self/status", "rb") as status:
            credentials: object = [line for line in status
                                   if line.startswith((b"Uid:", b"Gid:", b"Groups:", b"Umask:"))]
    except OSError:
        credentials = (os.getresuid(), os.getresgid())
    try:
        stderr: object = os.fstat(2)
        stderr = (stderr.st_dev, stderr.st_ino)  # type: ignore[attr-defined]
    except OSError:
        stderr = None
    return (credentials, [resource.getrlimit(limit) for limit in _LIMITS],
            os.getpriority(os.PRIO_PROCESS, 0), stderr)


_LIMITS = [getattr(resource, name) for name in dir(resource) if name.startswith("RLIMIT_")]


class Started:
    """A supervisor process that waits for its request, with the caller's
    ends of its three pipes: request, answer and events channel."""

    def __init__(self) -> None:
        executable = interpreter()
        self._fds: list[tuple[int, object]] = []
        self.process: Optional[Child] = None
        with _masked():
            try:
                self._start(executable)
            except BaseException:
                self.close()
                raise

    def _start(self, executable: str) -> None:
        request_read, self.request_fd = self._own_pipe()
        self.answer_fd, answer_write = self._own_pipe()
        self.events_fd, events_write = self._own_pipe()
        _widen(self.answer_fd)
        try:
            # posix_spawn, not subprocess: before 3.10 subprocess forks, which
            # copies this process's page tables while holding the interpreter
            # lock (milliseconds for a large caller, stalling every thread
            # and an event loop); the C library's spawn shares the memory.
            # The supervisor closes every descriptor it inherits but these.
            pid = os.posix_spawn(
                executable, [executable, "-I", "-S", "-c", WORKER, *module_folder()],
                os.environ,
                file_actions=[(os.POSIX_SPAWN_DUP2, request_read, 0),
                              (os.POSIX_SPAWN_DUP2, answer_write, 1),
                              (os.POSIX_SPAWN_DUP2, events_write, EVENTS_FD)],
                setsid=True, setsigmask=(), setsigdef=(signal.SIGPIPE, signal.SIGXFSZ))
        except OSError as error:
            raise unstarted(error) from None
        finally:
            for fd in (request_read, answer_write, events_write):
                self._drop(fd)
        self.process = Child(pid)
        for fd in (self.request_fd, self.answer_fd, self.events_fd):
            os.set_blocking(fd, False)
        self.owner = os.getpid()
        self.identity = _identity()

    def _own_pipe(self) -> tuple[int, int]:
        ends = os.pipe()
        for fd in ends:
            self._fds.append((fd, _descriptors.own(fd)))
        moved = tuple(self._moved(fd) for fd in ends)
        return moved[0], moved[1]

    def _moved(self, fd: int) -> int:
        if fd > 2:
            return fd
        # A caller that closed a standard stream: its number is not for a pipe.
        above = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
        self._fds.append((above, _descriptors.own(above)))
        self._drop(fd)
        return above

    def _drop(self, fd: int) -> None:
        for entry in self._fds:
            if entry[0] == fd:
                self._fds.remove(entry)
                _descriptors.close(*entry)
                return

    def fits(self) -> bool:
        """Whether a spare started earlier is still what a new one would be:
        this process's, alive, and started under the caller's identity."""
        return (self.process is not None and self.owner == os.getpid()
                and self.process.poll() is None and self.identity == _identity())

    def close_events(self) -> None:
        self._drop(self.events_fd)

    def close(self) -> None:
        """Lets the supervisor go: at the end of its request pipe it ends
        what it started and exits."""
        with _masked():
            for entry in list(self._fds):
                self._fds.remove(entry)
                _descriptors.close(*entry)

    def __del__(self) -> None:
        # Dropped half-made (an exception in between): let the process go.
        if getattr(self, "_fds", None):
            # Kept for reaping first: an interrupt may still come as close()
            # lets the signals through again.
            if self.process is not None and self.process.returncode is None:
                spares.retired.append(self)
            self.close()

    def reap(self) -> None:
        """Waits for a let-go supervisor's exit (one still ending what its
        call left gets the grace), then kills it."""
        if self.process is None:
            return
        deadline = time.monotonic() + GRACE_SECONDS + 2 * _KILLED_SECONDS
        while self.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        if self.process.poll() is None and self.process.kill():
            self.process.wait()


class _Spares:
    """One worker started ahead of the next call, so that a call does not wait
    for an interpreter to start: each call takes it (when it still fits) and
    starts the next one, which boots while the call runs. Every worker still
    serves one call only."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._spare: Optional[Started] = None
        self.enabled = True
        # Spares let go of: told to exit, reaped later, so that no call waits.
        self.retired: list[Started] = []
        os.register_at_fork(after_in_child=self._forget)
        atexit.register(self.close)

    def take(self) -> Started:
        with self._lock:
            spare, self._spare = self._spare, None
            old, self.retired = self.retired, []
        for started in old:
            if started.process is not None and started.process.poll() is None:
                self.retired.append(started)
        if spare is not None and not spare.fits():
            self._retire(spare)
            spare = None
        return spare if spare is not None else Started()

    def replenish(self) -> None:
        """Starts the next spare, once a call's request is on its way: the
        spawn then delays no call."""
        if self.enabled:
            self._start_next()

    def _start_next(self) -> None:
        with self._lock:
            if self._spare is not None:
                return  # another call started one
        try:
            following: Optional[Started] = Started()
        except (OSError, WorkerError):
            return
        with self._lock:
            if self._spare is None and self.enabled:
                self._spare, following = following, None
        if following is not None:
            self._retire(following)

    def _retire(self, spare: Started) -> None:
        self.retired.append(spare)
        spare.close()

    def _forget(self) -> None:
        # A child of fork must not use, nor end, its parent's spares (their
        # descriptors are closed with every other worker's).
        self._lock = threading.Lock()
        self._spare = None
        self.retired = []

    def close(self) -> None:
        with self._lock:
            spare, self._spare = self._spare, None
            retired, self.retired = self.retired, []
        if spare is not None:
            retired.append(spare)
            spare.close()
        for old in retired:
            if old.owner == os.getpid():
                old.reap()


spares = _Spares()


def spare_workers(enabled: bool) -> None:
    """Whether a worker is started ahead of each next call (the default).
    Switched off, each call starts its own worker, and the spare that is
    waiting now is let go."""
    given = cast(object, enabled)  # callers may not be type-checked
    if not isinstance(given, bool):
        raise TypeError(f"spare_workers() argument 'enabled' must be bool, not "
                        f"{type(enabled).__name__}")
    spares.enabled = enabled
    if not enabled:
        spares.close()


def close_spare_workers() -> None:
    """Lets the spare worker go and waits for it (and for spares let go of
    earlier): afterwards no process of tavik's is left but those of calls
    that still run. The next call starts a spare again unless
    ``spare_workers(False)`` said otherwise."""
    spares.close()


def _request(call: Call, whole: bool) -> bytes:
    """Everything the worker applies before it runs the call, since it may
    have been started before the call (the environment as bytes, as this
    process would hand it to a child)."""
    source = os.environ if call.env is None else call.env
    return encode_request({
        "path": search_path(), "prompt": call.prompt, "events": call.events,
        "channels": list(call.channels), "ignored": ignored_signals(), "cwd": _folder(call),
        "env": {os.fsencode(key): os.fsencode(value) for key, value in source.items()},
        "whole": whole})


def _folder(call: Call) -> str:
    """The agent's folder, absolute. When this process's own folder was
    removed, the agent still gets it, through this process's /proc entry."""
    try:
        return os.path.abspath(call.cwd if call.cwd is not None else os.curdir)
    except FileNotFoundError:
        here = f"/proc/{os.getpid()}/cwd"
        return here if call.cwd is None else os.path.join(here, call.cwd)


def ignored_signals() -> list[int]:
    """The signals this process ignores, which a child of subprocess keeps
    ignoring (nohup's SIGHUP, say), but for SIGPIPE and SIGXFSZ, which the
    interpreter itself ignores and subprocess sets back to their default."""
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


class Worker:
    """One call's worker, from its request to its end."""

    def __init__(self, call: Call) -> None:
        self.call = call
        self.deadline = None if call.timeout is None else time.monotonic() + call.timeout
        self.whole = not stock_loads()
        self._out = memoryview(_request(call, self.whole))
        self.answer = Answer(self.whole)
        self.lines = EventLines() if "events" in call.channels else None
        self._ended = False
        self._closed = False
        with _masked():
            started = self._started = spares.take()
            if self.lines is None:
                started.close_events()
            else:
                _widen(started.events_fd)  # only for a call that reads it
            assert started.process is not None
            self.process = started.process
            self.request_fd, self.answer_fd = started.request_fd, started.answer_fd
            self.events_fd = started.events_fd if self.lines is not None else -1
            self._writing = True
            self._events_open = self.lines is not None

    # The exchange, in steps that each driver calls when a pipe is ready.

    def remaining(self) -> Optional[float]:
        if self.deadline is None:
            return None
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise timed_out(self.call.timeout or 0.0)
        return min(left, _LONGEST_WAIT)

    def write_some(self) -> None:
        """Sends what the request pipe takes. The request end stays open
        afterwards: its closing is how the supervisor learns that the
        caller died."""
        try:
            written = os.write(self.request_fd, self._out)
        except BlockingIOError:
            return
        except BrokenPipeError:
            written = len(self._out)  # the worker died; its answer's end tells
        self._out = self._out[written:]
        if not self._out:
            self._writing = False
            spares.replenish()

    def read_frame(self) -> None:
        """Reads until one more frame of the answer is in, the pipe is empty,
        or it ends; an end before the answer means the worker died."""
        frames = self.answer.frames
        while self.answer.frames == frames and not self.answer.done:
            try:
                if not self.answer.read_from(self.answer_fd):
                    raise EOFError
            except BlockingIOError:
                return

    def read_events(self) -> None:
        """One read of the events channel, its complete lines decoded."""
        assert self.lines is not None
        try:
            data = os.read(self.events_fd, _EVENT_BYTES)
        except BlockingIOError:
            return
        if data:
            self.lines.feed(data)
        else:
            self._events_open = False
            self.lines.finish()

    def drain_events(self) -> None:
        """After the answer: what the agent wrote before it exited is all in
        the pipe (a process of its that lives on may write more: not read)."""
        if self.lines is None:
            return
        while self._events_open:
            try:
                data = os.read(self.events_fd, PIPE_BYTES)
            except BlockingIOError:
                break
            if not data:
                break
            self.lines.feed(data)
        self._events_open = False
        self.lines.finish()

    def wanted(self) -> tuple[bool, bool]:
        """Whether the request is still being written, and whether the
        events channel is to be read."""
        return self._writing, self._events_open

    def step(self, fd: int) -> None:
        if fd == self.request_fd:
            self.write_some()
        elif fd == self.answer_fd:
            self.read_frame()
        else:
            self.read_events()

    def outcome(self, keep_events: bool) -> tuple[Any, Optional[list[Any]]]:
        """The call's result, or its error with the channel's events."""
        if self.answer.error is not None:
            with_events(self.answer.error, self.lines.drain()
                        if self.lines is not None and keep_events else None)
        return self.answer.outcome()

    def died(self) -> WorkerError:
        """The error for a worker whose answer ended early: the supervisor,
        which holds the answer pipe, has exited as its worker did (or is
        about to: its descriptors close just before its status is ready)."""
        deadline = time.monotonic() + _KILLED_SECONDS
        while self.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.0005)
        return died(self.process.returncode)

    def close(self) -> None:
        """Lets go of the call's descriptors. A supervisor not yet reaped (an
        interrupt cut its ending short) sees its request pipe close, ends
        what is left and exits; it is reaped with the retired spares."""
        with _masked():
            if not self._closed:
                self._closed = True
                self._started.close()
                if self.process.poll() is None:
                    spares.retired.append(self._started)

    def __del__(self) -> None:
        # A call dropped before its driver took it over (an interrupt).
        if not getattr(self, "_closed", True) and hasattr(self, "process"):
            self.close()

    # The ending: one sequence of steps for both drivers.

    def mark_ended(self) -> None:
        """The call ended by itself and was waited for: nothing is left to end."""
        self._ended = True

    def ending(self) -> Generator[float, None, bool]:
        """Every process of the call ended, then the supervisor killed and
        reaped; runs once."""
        if self._ended:
            return True
        self._ended = True
        if self.process.poll() is not None:
            # Reaped: its number may be another process's by now, and what it
            # started was its to end (what it could not end is init's).
            return True
        gone = yield from _worker.ending(self.process.pid)
        return (yield from self._last(gone))

    def killing(self) -> Generator[float, None, bool]:
        """The ending without its grace, for a second interrupt during it."""
        self._ended = True
        if self.process.poll() is not None:
            return True
        gone = yield from _worker.killing(self.process.pid)
        return (yield from self._last(gone))

    def _last(self, gone: bool) -> Generator[float, None, bool]:
        if self.process.poll() is None and not self.process.kill():
            gone = False
        deadline = time.monotonic() + _KILLED_SECONDS
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                return False  # refused: not waited for, lest the wait never end
            yield _POLL_SECONDS / 2
        return gone

    def end(self) -> None:
        """SIGTERM to every process of the call, SIGKILL after the grace to
        what is left, the supervisor reaped: nothing of the call outlives
        this (but another user's process, which refuses the signals)."""
        try:
            _worker.sleep_through(self.ending())
        except BaseException:
            _worker.sleep_through(self.killing())
            raise

    async def end_async(self) -> None:
        """end(), pausing on the event loop; a cancel during it cuts the
        grace short, kills, and then propagates."""
        import asyncio

        steps = self.ending()
        try:
            for pause in steps:
                await asyncio.sleep(pause)
        except BaseException:
            _worker.sleep_through(self.killing())
            raise

    # The synchronous driver: the calling thread waits in poll(), which
    # holds no interpreter lock.

    def pump(self, until: Callable[[], bool]) -> None:
        """Runs the exchange's steps until until() holds or the answer is in."""
        poller = select.poll()
        writing, reading = self.wanted()
        if writing:
            poller.register(self.request_fd, select.POLLOUT)
        poller.register(self.answer_fd, select.POLLIN)
        if reading:
            poller.register(self.events_fd, select.POLLIN)
        try:
            while not self.answer.done and not until():
                left = self.remaining()
                for fd, _ in poller.poll(None if left is None else int(left * 1000) + 1):
                    if fd == self.answer_fd:
                        self.read_frame()
                    elif fd == self.request_fd:
                        self.write_some()
                        if not self._writing:
                            poller.unregister(fd)
                    else:
                        self.read_events()
                        if not self._events_open:
                            poller.unregister(fd)
        except EOFError:
            raise self.died() from None

    def settled(self) -> bool:
        """Whether the answer pipe has ended after the answer: the supervisor
        closes its end once what the agent left running is ended too (it
        and the worker then exit, and are reaped later, by close())."""
        try:
            return os.read(self.answer_fd, 1) == b""
        except BlockingIOError:
            return False

    def wait_settled(self) -> None:
        poller = select.poll()
        poller.register(self.answer_fd, select.POLLIN)
        # Not bound by the time limit: the answer is in, and what the agent
        # left is ended within the grace.
        while not self.settled():
            poller.poll()

    def exchange(self, keep_events: bool = True) -> tuple[Any, Optional[list[Any]]]:
        # The events channel, when asked for, is kept only for a failure;
        # it is read while the call runs so that the agent never waits on it.
        self.pump(lambda: False)
        self.drain_events()
        self.wait_settled()
        self._ended = True
        return self.outcome(keep_events)

    # The asyncio driver: the same steps from the loop's callbacks.

    async def pump_async(self, until: Callable[[], bool]) -> None:
        import asyncio

        loop = asyncio.get_running_loop()
        if self.answer.done or until():
            return
        finished: asyncio.Future[None] = loop.create_future()
        writing, reading = self.wanted()

        def ready(fd: int) -> None:
            if finished.done():
                return
            try:
                self.step(fd)
            except BaseException as error:
                finished.set_exception(error)
                return
            if fd == self.request_fd and not self._writing:
                loop.remove_writer(fd)
            elif fd == self.events_fd and not self._events_open:
                loop.remove_reader(fd)
            if self.answer.done or until():
                finished.set_result(None)

        def expired() -> None:
            if not finished.done():
                finished.set_exception(timed_out(self.call.timeout or 0.0))

        if writing:
            loop.add_writer(self.request_fd, ready, self.request_fd)
        loop.add_reader(self.answer_fd, ready, self.answer_fd)
        if reading:
            loop.add_reader(self.events_fd, ready, self.events_fd)
        timer = None if self.deadline is None else loop.call_at(
            loop.time() + min(self.deadline - time.monotonic(), 1e9), expired)
        try:
            await finished
        except EOFError:
            # The supervisor has exited (it holds the answer pipe): reap it.
            raise self.died() from None
        finally:
            if timer is not None:
                timer.cancel()
            loop.remove_writer(self.request_fd)
            loop.remove_reader(self.answer_fd)
            if reading:
                loop.remove_reader(self.events_fd)

    async def exchange_async(self, keep_events: bool = True) -> tuple[Any, Optional[list[Any]]]:
        await self.pump_async(lambda: False)
        self.drain_events()
        await self.settled_async()
        self._ended = True
        return self.outcome(keep_events)

    async def settled_async(self) -> None:
        """settled(), on the loop. No wait_for: a cancel must always reach
        the caller."""
        import asyncio

        if self.settled():
            return
        loop = asyncio.get_running_loop()
        done: asyncio.Future[None] = loop.create_future()

        def ready() -> None:
            if done.done():
                return
            try:
                if self.settled():
                    done.set_result(None)
            except BaseException as error:
                done.set_exception(error)

        loop.add_reader(self.answer_fd, ready)
        try:
            await done
        finally:
            loop.remove_reader(self.answer_fd)


def run(call: Call) -> RunResult[Any]:
    """One call, from the calling thread."""
    with _masked():
        worker = Worker(call)
    # An interrupt that lands here drops the worker: its __del__ lets the
    # supervisor end the call.
    try:
        result, listed = worker.exchange()
    except BaseException:
        worker.end()
        raise
    finally:
        worker.close()
    return RunResult(result, listed)


async def arun(call: Call) -> RunResult[Any]:
    """One call, from a coroutine."""
    with _masked():
        worker = Worker(call)
    try:
        result, listed = await worker.exchange_async()
    except BaseException:
        await worker.end_async()
        raise
    finally:
        worker.close()
    return RunResult(result, listed)


class Stream:
    """The events of one call as they arrive: iterate over it, then read
    ``result``. Leaving early (``close()``, ``with``, a ``break`` and the
    stream's collection) ends the call as a cancel does."""

    def __init__(self, call: Call) -> None:
        self.result: Optional[RunResult[None]] = None
        self._finished = False
        with _masked():
            self._worker: Optional[Worker] = Worker(call)

    def __iter__(self) -> Stream:
        return self

    def __next__(self) -> Any:
        worker = self._worker
        if worker is None or worker.lines is None:
            raise StopIteration
        taken = worker.lines.taken
        if taken:
            return taken.popleft()
        if self._finished:
            raise StopIteration
        try:
            worker.pump(lambda: bool(taken))
            if not taken:
                worker.drain_events()
        except BaseException:
            self.close()
            raise
        if taken:
            return taken.popleft()
        return self._end()

    def _end(self) -> Any:
        worker = self._worker
        assert worker is not None
        self._finished = True
        try:
            worker.wait_settled()
            worker.mark_ended()
            result, _ = worker.outcome(keep_events=False)
        except BaseException:
            self.close()
            raise
        self.result = RunResult(result, None)
        self._close_worker()
        raise StopIteration

    def _close_worker(self) -> None:
        worker, self._worker = self._worker, None
        if worker is not None:
            worker.close()

    def close(self) -> None:
        """Ends the call, if it still runs, and waits for that; idempotent."""
        worker = self._worker
        if worker is None:
            return
        try:
            worker.end()
        finally:
            self._close_worker()

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


class AsyncStream:
    """Stream for asyncio: ``async for``, then ``result``; ``aclose()``, or
    cancelling the task that awaits the next event, ends the call."""

    def __init__(self, call: Call) -> None:
        self.result: Optional[RunResult[None]] = None
        self._finished = False
        with _masked():
            self._worker: Optional[Worker] = Worker(call)

    def __aiter__(self) -> AsyncStream:
        return self

    async def __anext__(self) -> Any:
        worker = self._worker
        if worker is None or worker.lines is None:
            raise StopAsyncIteration
        taken = worker.lines.taken
        if taken:
            return taken.popleft()
        if self._finished:
            raise StopAsyncIteration
        try:
            await worker.pump_async(lambda: bool(taken))
            if not taken:
                worker.drain_events()
            if taken:
                return taken.popleft()
            self._finished = True
            await worker.settled_async()
            worker.mark_ended()
            result, _ = worker.outcome(keep_events=False)
        except BaseException:
            await self.aclose()
            raise
        self.result = RunResult(result, None)
        self._close_worker()
        raise StopAsyncIteration

    def _close_worker(self) -> None:
        worker, self._worker = self._worker, None
        if worker is not None:
            worker.close()

    async def aclose(self) -> None:
        """Ends the call, if it still runs, and waits for that; idempotent."""
        worker = self._worker
        if worker is None:
            return
        try:
            await worker.end_async()
        finally:
            self._close_worker()

    async def __aenter__(self) -> AsyncStream:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __del__(self) -> None:
        # Collected unfinished, outside any loop: the blocking ending.
        worker, self._worker = self._worker, None
        if worker is not None:
            try:
                worker.end()
            finally:
                worker.close()


def stream(call: Call) -> Stream:
    """The call's events as they arrive (the call's channels include
    "events"; its module runs without --json-events)."""
    return Stream(call._replace(events=False))


def astream(call: Call) -> AsyncStream:
    """stream() for asyncio."""
    return AsyncStream(call._replace(events=False))
