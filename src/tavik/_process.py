"""One worker process: started in a session of its own, fed its request,
drained of its answer, and ended whole (the agent and whatever it started)
on a time limit, a cancel or any exception in the caller."""

from __future__ import annotations

import asyncio
import atexit
import errno
import fcntl
import os
import select
import signal
import subprocess
import threading
import time
from typing import Any, Optional

from . import _protocol
from ._errors import AgentTimeout, WorkerError
from ._worker import group_running
from ._arguments import Call

# How long the polite signal has before the kill.
GRACE_SECONDS = 2.0
_POLL_SECONDS = 0.01
_KILLED_SECONDS = 1.0
_SET_PIPE_SIZE = getattr(fcntl, "F_SETPIPE_SZ", 1031)
_pidfd_open = getattr(os, "pidfd_open", None)


def _timeout_error(call: Call) -> AgentTimeout:
    assert call.timeout is not None
    return AgentTimeout(f"codex did not finish within {call.timeout:g} seconds", call.timeout)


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

    def wait(self, timeout: Optional[float] = None) -> int:
        if timeout is None:
            while self.returncode is None:
                try:
                    _, status = os.waitpid(self.pid, 0)
                except ChildProcessError:
                    self.returncode = 0
                else:
                    self.returncode = os.waitstatus_to_exitcode(status)
            return self.returncode
        deadline = time.monotonic() + timeout
        pause = 0.0005
        while self.poll() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise subprocess.TimeoutExpired("tavik worker", timeout)
            time.sleep(min(pause, left))
            pause = min(pause * 2, 0.05)
        assert self.returncode is not None
        return self.returncode

    def kill(self) -> None:
        if self.returncode is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _above_standard_streams(fd: int) -> int:
    """The descriptor itself, or a copy of it above 2 when it is one of the
    standard streams' numbers (a caller that closed one of them)."""
    if fd > 2:
        return fd
    copy = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
    os.close(fd)
    return copy


class Started:
    """A worker process that waits for its request, with the caller's ends of
    its two pipes."""

    def __init__(self) -> None:
        executable = _protocol.interpreter()
        request_read, self.request_fd = map(_above_standard_streams, os.pipe())
        self.answer_fd, answer_write = map(_above_standard_streams, os.pipe())
        try:
            try:
                fcntl.fcntl(self.answer_fd, _SET_PIPE_SIZE, _protocol.PIPE_BYTES)
            except OSError:
                pass  # above the system's limit for pipes: the default serves
            # posix_spawn, not subprocess: before 3.10 subprocess forks, which
            # copies this process's page tables while holding the interpreter
            # lock (milliseconds for a large caller, stalling every thread
            # and an event loop); the C library's spawn shares the memory.
            # The worker closes every descriptor it inherits but 0, 1 and 2.
            self.process = Child(os.posix_spawn(
                executable, [executable, "-I", "-S", "-c", _protocol.WORKER,
                             *_protocol.module_folder()], os.environ,
                file_actions=[(os.POSIX_SPAWN_DUP2, request_read, 0),
                              (os.POSIX_SPAWN_DUP2, answer_write, 1)],
                setsid=True, setsigmask=(), setsigdef=(signal.SIGPIPE, signal.SIGXFSZ)))
        except BaseException:
            os.close(self.request_fd)
            os.close(self.answer_fd)
            raise
        finally:
            os.close(request_read)
            os.close(answer_write)
        os.set_blocking(self.request_fd, False)
        os.set_blocking(self.answer_fd, False)
        self.owner = os.getpid()
        self.stderr = _stderr_identity()

    def fits(self) -> bool:
        """Whether a spare started earlier is still what a new one would be:
        this process's, alive, and holding the standard error the agent must
        get (descriptor 2 may have been moved since)."""
        return (self.owner == os.getpid() and self.process.poll() is None
                and self.stderr == _stderr_identity())

    def close(self) -> None:
        """Lets an unused worker go: at the end of its request pipe it exits."""
        for fd in (self.request_fd, self.answer_fd):
            try:
                os.close(fd)
            except OSError:
                pass

    def reap(self) -> None:
        try:
            self.process.wait(1.0)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def _stderr_identity() -> Optional[tuple[int, int]]:
    try:
        status = os.fstat(2)
    except OSError:
        return None
    return status.st_dev, status.st_ino


class _Spares:
    """One worker started ahead of the next call, so that a call does not wait
    for an interpreter to start: each call takes it (when it still fits) and
    starts the next one, which boots while the call runs. Every worker still
    serves one call only."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._spare: Optional[Started] = None
        # Spares let go of: told to exit, reaped later, so that no call waits.
        self._retired: list[Started] = []
        os.register_at_fork(after_in_child=self._forget)
        atexit.register(self.close)

    def take(self) -> Started:
        with self._lock:
            spare, self._spare = self._spare, None
            self._retired = [old for old in self._retired if old.process.poll() is None]
        if spare is not None and not spare.fits():
            self._retire(spare)
            spare = None
        started = spare if spare is not None else Started()
        with self._lock:
            wanted = self._spare is None  # another call may have started one
        if wanted:
            try:
                following: Optional[Started] = Started()
            except (OSError, WorkerError):
                following = None
            with self._lock:
                if self._spare is None:
                    self._spare, following = following, None
            if following is not None:
                self._retire(following)
        return started

    def _retire(self, spare: Started) -> None:
        spare.close()
        with self._lock:
            self._retired.append(spare)

    def _forget(self) -> None:
        # A child of fork must not use, nor end, its parent's spares.
        self._lock = threading.Lock()
        spare, self._spare = self._spare, None
        self._retired = []
        if spare is not None:
            spare.close()

    def close(self) -> None:
        with self._lock:
            spare, self._spare = self._spare, None
            retired, self._retired = self._retired, []
        if spare is not None and spare.owner == os.getpid():
            spare.close()
            retired.append(spare)
        for old in retired:
            if old.owner == os.getpid():
                old.reap()


spares = _Spares()


class Worker:
    def __init__(self, call: Call) -> None:
        self.call = call
        self.deadline = None if call.timeout is None else time.monotonic() + call.timeout
        prompt_fd = _protocol.uses_adapter(call)
        environment = _protocol.adapter_environment(call) if prompt_fd else call.env
        request = _protocol.request(call, environment, _protocol.search_path(), prompt_fd)
        self._out = memoryview(request)
        self.answer = _protocol.Answer()
        started = self._started = spares.take()
        self.process = started.process
        self.request_fd, self.answer_fd = started.request_fd, started.answer_fd
        # The worker leads its own session: its group is the agent's too.
        self.group = self.process.pid
        self._writing = True

    # The exchange, in steps that either driver calls when a pipe is ready.

    def remaining(self) -> Optional[float]:
        if self.deadline is None:
            return None
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise _timeout_error(self.call)
        return left

    def write_some(self) -> None:
        """Sends what the request pipe takes. The request end stays open
        afterwards: its closing is how the worker's watchdog learns that the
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

    def died(self) -> WorkerError:
        """The error for a worker whose answer ended early, once its group is gone."""
        try:
            returncode = self.process.wait(1.0)
        except subprocess.TimeoutExpired:
            returncode = None
        self.end()
        return _protocol.died(self.process.returncode if returncode is None else returncode)

    def close(self) -> None:
        self._started.close()

    # Ending the group.

    def _signal(self, number: int) -> bool:
        """Sends a signal to the whole group; False when the group is gone."""
        try:
            os.killpg(self.group, number)
        except ProcessLookupError:
            return False
        except PermissionError:
            # A process of the group changed its user; the rest were reached.
            return True
        return True

    def _gone(self) -> bool:
        self.process.poll()  # reaps the worker, which is one of the group
        return not group_running(self.group)

    def end(self) -> None:
        """SIGTERM to the group, SIGKILL after the grace to what is left, and
        the worker reaped: nothing of the call outlives this."""
        try:
            if self._signal(signal.SIGTERM):
                deadline = time.monotonic() + GRACE_SECONDS
                while not self._gone() and time.monotonic() < deadline:
                    time.sleep(_POLL_SECONDS)
        finally:
            self._kill_and_reap()

    def _kill_and_reap(self) -> None:
        self._signal(signal.SIGKILL)
        self.process.wait()
        # A killed process is gone once the system has run it to its end.
        deadline = time.monotonic() + _KILLED_SECONDS
        while group_running(self.group) and time.monotonic() < deadline:
            time.sleep(_POLL_SECONDS / 2)

    async def end_async(self) -> None:
        try:
            if self._signal(signal.SIGTERM):
                deadline = time.monotonic() + GRACE_SECONDS
                while not self._gone() and time.monotonic() < deadline:
                    await asyncio.sleep(_POLL_SECONDS)
        finally:
            self._signal(signal.SIGKILL)
            self.process.wait()
        deadline = time.monotonic() + _KILLED_SECONDS
        while group_running(self.group) and time.monotonic() < deadline:
            await asyncio.sleep(_POLL_SECONDS / 2)

    # The synchronous driver: the calling thread waits in poll(), which
    # holds no interpreter lock.

    def exchange(self) -> tuple[Any, Optional[list[Any]]]:
        poller = select.poll()
        poller.register(self.request_fd, select.POLLOUT)
        poller.register(self.answer_fd, select.POLLIN)
        try:
            while not self.answer.done:
                left = self.remaining()
                for fd, _ in poller.poll(None if left is None else max(1, int(left * 1000) + 1)):
                    if fd == self.request_fd:
                        self.write_some()
                        if not self._writing:
                            poller.unregister(self.request_fd)
                    else:
                        self.read_frame()
        except EOFError:
            raise self.died() from None
        # It exits right after its answer.
        self.process.wait()
        return self.answer.outcome()

    # The asyncio driver: the same steps from the loop's callbacks.

    async def exchange_async(self) -> tuple[Any, Optional[list[Any]]]:
        loop = asyncio.get_running_loop()
        finished: asyncio.Future[None] = loop.create_future()

        def fail(error: BaseException) -> None:
            if not finished.done():
                finished.set_exception(error)

        def writable() -> None:
            self.write_some()
            if not self._writing:
                loop.remove_writer(self.request_fd)

        def readable() -> None:
            try:
                self.read_frame()
            except EOFError:
                loop.remove_reader(self.answer_fd)
                fail(EOFError())
            except BaseException as error:
                loop.remove_reader(self.answer_fd)
                fail(error)
            else:
                if self.answer.done and not finished.done():
                    finished.set_result(None)

        def expired() -> None:
            fail(_timeout_error(self.call))

        loop.add_writer(self.request_fd, writable)
        loop.add_reader(self.answer_fd, readable)
        timer = None if self.deadline is None else loop.call_at(
            loop.time() + (self.deadline - time.monotonic()), expired)
        try:
            await finished
        except EOFError:
            raise self.died() from None
        finally:
            if timer is not None:
                timer.cancel()
            loop.remove_writer(self.request_fd)
            loop.remove_reader(self.answer_fd)
        await self._reaped(loop)
        return self.answer.outcome()

    async def _reaped(self, loop: asyncio.AbstractEventLoop) -> None:
        """Waits for the worker's exit without blocking the loop: on its pidfd
        where the system has them, else by polling."""
        pidfd = None
        if _pidfd_open is not None:
            try:
                pidfd = _pidfd_open(self.process.pid)
            except OSError as error:
                if error.errno not in (errno.ENOSYS, errno.EPERM, errno.EINVAL):
                    raise
        if pidfd is None:
            while self.process.poll() is None:
                await asyncio.sleep(_POLL_SECONDS)
            return
        try:
            exited = loop.create_future()
            def ready() -> None:
                if not exited.done():
                    exited.set_result(None)

            loop.add_reader(pidfd, ready)
            try:
                await asyncio.wait_for(exited, 5.0)
            except asyncio.TimeoutError:
                await self.end_async()
            finally:
                loop.remove_reader(pidfd)
        finally:
            os.close(pidfd)
        self.process.wait()
