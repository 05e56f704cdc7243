"""The worker: runs one call of the low-level module and sends back its answer.

The caller starts this file as ``python -I -S``, imported as the module
``_worker`` (it imports nothing of the package: only the standard modules it
names, then ``_tavik``). The process it starts, the supervisor, leads a
session of its own and is a child subreaper; it forks the worker proper,
which runs the module, and stays behind: whatever the agent starts, in any
group or session, double forks included, stays below the supervisor, which
ends all of it when the caller dies, when the worker dies, and after a
successful call. The supervisor's exit status is the worker's.

Descriptors, as the caller hands them:

    0   the request; the caller keeps its end open for as long as it lives
    1   the answer, as frames
    3   the write end of the events channel, kept for the agent only when
        the call asks for that channel

The request: an eight-byte little-endian length, then a marshalled dict
with the keys of REQUEST_KEYS:

    path      the caller's module search path, for _tavik
    prompt    the prompt, str
    events    whether the module reads the events (json_events)
    channels  the channels asked for: "prompt", "reason", "events"
    ignored   the signal numbers the agent gets ignored
    cwd       the agent's folder
    env       the agent's whole environment, bytes to bytes
    whole     True: the events' text in one frame, as the module made it

The answer: frames of one kind byte, an eight-byte little-endian length and
the payload. Kinds:

    E   a batch of events: the JSON text of an array of them, UTF-8
    R   the end: one byte, 1 when events were asked for, then the JSON
        text of the result, UTF-8
    A   a RuntimeError of the module: a marshalled (message, reason or None)
    I   an internal failure of the module: its message, UTF-8
    X   another exception: a marshalled (module, qualname, message,
        traceback text, pickle or None)
    W   the worker could not start: its message, UTF-8

The ending of a call (``ending``) is written here once, as steps: the
caller drives it with time.sleep or asyncio.sleep, the supervisor with
time.sleep.
"""

from __future__ import annotations

import gc
import marshal
import os
import sys
import time

# Checkers take this name as true; the typing module's import would slow the start.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import signal
    from typing import Any, Generator, Iterable, NoReturn, Optional
else:
    try:
        # The signal module's core, without the enum classes that make its
        # import cost a tenth of the worker's start.
        import _signal as signal
    except ImportError:
        import signal

EVENTS = b"E"
RESULT = b"R"
AGENT = b"A"
INTERNAL = b"I"
EXCEPTION = b"X"
UNSTARTED = b"W"
LENGTH_BYTES = 8
HEADER_BYTES = 1 + LENGTH_BYTES
REQUEST_KEYS = ("path", "prompt", "events", "channels", "ignored", "cwd", "env", "whole")
EVENTS_FD = 3

# The size of a batch of events, in characters of their JSON text.
BATCH_CHARACTERS = 1 << 18
# How long the polite signal has before the kill.
GRACE_SECONDS = 2.0
# How long killed processes are given to be gone.
KILLED_SECONDS = 1.0
POLL_SECONDS = 0.01
# The most of the reason channel that is read: its end.
REASON_BYTES = 1 << 16
_PR_SET_CHILD_SUBREAPER = 36


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def read_exactly(fd: int, size: int) -> bytearray:
    data = bytearray(size)
    view = memoryview(data)
    done = 0
    while done < size:
        got = os.readv(fd, [view[done:]])
        if got == 0:
            raise EOFError
        done += got
    return data


def send(kind: bytes, payload: bytes) -> None:
    write_all(1, kind + len(payload).to_bytes(LENGTH_BYTES, "little"))
    write_all(1, payload)


def above_streams(fd: int, inheritable: bool = False) -> int:
    """The descriptor moved above 2 when it took a standard stream's number
    (a caller that closed descriptor 2): the agent must not get it there."""
    if fd <= 2:
        import fcntl

        moved = fcntl.fcntl(fd, fcntl.F_DUPFD if inheritable else fcntl.F_DUPFD_CLOEXEC, 3)
        os.close(fd)
        return moved
    return fd


# The processes of a call: every descendant of one process.

def _children(pid: int) -> list[int]:
    found: list[int] = []
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for thread in threads:
        try:
            with open(f"/proc/{pid}/task/{thread}/children", "rb") as listing:
                found.extend(int(child) for child in listing.read().split())
        except OSError:
            return _children_by_scan(pid)
    return found


def _children_by_scan(pid: int) -> list[int]:
    """For a kernel without the children lists: every process's parent."""
    found: list[int] = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = _stat(int(name))
            if fields is not None and int(fields[1]) == pid:
                found.append(int(name))
    return found


def _stat(pid: int) -> Optional[list[bytes]]:
    """The fields of /proc/PID/stat after the name: state, parent, group, ..."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().rpartition(b")")[2].split()
    except OSError:
        return None


def descendants(root: int, besides: int = 0) -> list[int]:
    """Every descendant of root that has not ended (zombies have), but
    besides, which is left out with its own descendants."""
    found: list[int] = []
    seen = {root, besides}
    pending = [root]
    while pending:
        for child in _children(pending.pop()):
            if child in seen:
                continue
            seen.add(child)
            pending.append(child)
            fields = _stat(child)
            if fields is not None and fields[0] not in (b"Z", b"X"):
                found.append(child)
    return found


def _signal_all(pids: Iterable[int], number: int) -> bool:
    """Signals each; False when one of them refused (another user's)."""
    reached = True
    for pid in pids:
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass
        except PermissionError:
            reached = False
    return reached


def ending(root: int, grace: float = GRACE_SECONDS, besides: int = 0,
           polite: int = signal.SIGTERM,
           first: Optional[Iterable[int]] = None) -> Generator[float, None, bool]:
    """Ends every descendant of root, as steps: yields how long to pause
    before the next one, and returns whether all of it is gone. The polite
    signal, the grace, then the kill (``killing``). Root itself is left to
    the one who drives this: a subreaper, it holds what the others leave
    behind until the end.

    With first, only those get the polite signal and the grace lasts until
    they are gone (a program that ends its own children on that signal);
    whatever is left then is killed at once."""
    left = descendants(root, besides)
    if not left:
        return True
    watched = None if first is None else set(first)
    _signal_all(left if watched is None else watched.intersection(left), polite)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        yield POLL_SECONDS
        left = descendants(root, besides)
        if not left:
            return True
        if watched is not None and not watched.intersection(left):
            break
    return (yield from killing(root, besides))


def killing(root: int, besides: int = 0) -> Generator[float, None, bool]:
    """SIGKILL to every descendant of root, again for those that a dying one
    leaves behind, until none is left or the time for that is over. A
    refused signal (another user's process) is no success: it runs on."""
    deadline = time.monotonic() + KILLED_SECONDS
    while True:
        left = descendants(root, besides)
        if not left:
            return True
        _signal_all(left, signal.SIGKILL)
        if time.monotonic() > deadline:
            return False
        yield POLL_SECONDS / 2


def sleep_through(steps: Generator[float, None, bool]) -> bool:
    """Drives steps with time.sleep; their result."""
    try:
        pause = next(steps)
        while True:
            time.sleep(pause)
            pause = next(steps)
    except StopIteration as done:
        return bool(done.value)


def end_now(root: int, grace: float = GRACE_SECONDS, besides: int = 0) -> bool:
    """The ending, driven by time.sleep. An exception during a pause (Ctrl-C)
    cuts the grace short: the kill comes first, then it propagates."""
    try:
        return sleep_through(ending(root, grace, besides))
    except BaseException:
        sleep_through(killing(root, besides))
        raise


# The supervisor.

def become_subreaper() -> None:
    """Orphans of the agent's descendants become this process's children
    instead of init's, so that the ending still finds them. The C library's
    prctl, through the core of ctypes (the ctypes package costs a few ms)."""
    try:
        import _ctypes

        core: Any = _ctypes
        number = type("Int", (core._SimpleCData,), {"_type_": "i"})
        function = type("Function", (core.CFuncPtr,),
                        {"_flags_": core.FUNCFLAG_CDECL, "_restype_": number})
        library = type("Library", (), {"_handle": core.dlopen(None, os.RTLD_NOW)})
        prctl = function(("prctl", library()))
        prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except Exception:
        pass  # no prctl: double forks escape to init, as without tavik


def supervise(worker: int, lifeline: int) -> NoReturn:
    """Waits for the worker's end or the caller's, ends everything below
    this process, and exits as the worker did."""
    import select

    poller = select.poll()
    poller.register(0, 0)  # only its end: the caller has gone
    poller.register(lifeline, select.POLLIN)
    answered = False
    while True:
        ready = dict(poller.poll())
        if lifeline in ready:
            data = os.read(lifeline, 16)
            if data:
                if b"done" in data and not answered:
                    answered = True
                    # The worker has answered and closed its end of the answer
                    # pipe; it has no child left (the agent's orphans are
                    # this process's). Once they are ended, the caller's end
                    # of the pipe closes and its call returns, while the
                    # worker and this process exit.
                    end_now(os.getpid(), besides=worker)
                    os.close(1)
                continue
            break
        if 0 in ready:
            # The caller died, or dropped a spare: nothing of the call may stay.
            end_now(os.getpid())
            os._exit(0)
    _, status = os.waitpid(worker, 0)
    end_now(os.getpid())
    _reap_all()
    if answered or not os.WIFSIGNALED(status):
        os._exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 0)
    number = os.WTERMSIG(status)
    try:
        signal.signal(number, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, (number,))
    except (OSError, ValueError):
        pass
    os.kill(os.getpid(), number)
    os._exit(128 + number)


def _reap_all() -> None:
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if not pid:
            return


# The worker proper.

def close_inherited(kept: tuple[int, ...] = (0, 1, 2, EVENTS_FD)) -> None:
    """The caller's spawn leaves its inheritable descriptors open here, and
    the agent inherits whatever this process holds: all but the kept go."""
    try:
        names = os.listdir("/proc/self/fd")
    except OSError:
        names = [str(fd) for fd in range(3, 1024)]
    for name in names:
        if int(name) not in kept:
            try:
                os.close(int(name))
            except OSError:
                pass  # the listing's own descriptor, closed already


def anonymous_file(name: str) -> int:
    """An inheritable file with no name in the file system."""
    try:
        fd = os.memfd_create(name, 0)
    except (AttributeError, OSError):
        import tempfile

        fd = os.dup(tempfile.TemporaryFile().fileno())
        os.set_inheritable(fd, True)
    return above_streams(fd, inheritable=True)


def prompt_channel(prompt: str) -> None:
    """The prompt in an anonymous file: no trace in any command line."""
    fd = anonymous_file("tavik-prompt")
    write_all(fd, prompt.encode("utf-8"))
    os.lseek(fd, 0, os.SEEK_SET)
    os.environ["TAVIK_PROMPT_FD"] = str(fd)


def reason_channel() -> int:
    fd = anonymous_file("tavik-reason")
    os.environ["TAVIK_REASON_FD"] = str(fd)
    return fd


def read_reason(fd: int) -> Optional[str]:
    """What the agent wrote to the reason channel: its last 64 KiB, trailing
    white space stripped; None when that leaves nothing."""
    try:
        size = os.fstat(fd).st_size
        data = os.pread(fd, REASON_BYTES, max(0, size - REASON_BYTES))
    except OSError:
        return None
    text = data.decode("utf-8", "replace").rstrip()
    return text or None


def install_json() -> None:
    """The module hands its values to Python through json.loads of the JSON
    text its writer makes. Here that text is all the caller needs: it reads
    the values itself, with its own json.loads. So json here is a module whose
    loads gives the text back as it is. (Importing the real json package would
    also cost as much as the rest of the worker's start.)"""
    def loads(text: str) -> str:
        return text

    module: Any = type(sys)("json")
    module.loads = loads
    sys.modules["json"] = module


def element_scanner() -> Any:
    """Finds where each value of an array's text ends, with the C scanner that
    json.loads runs (the values it makes are dropped at once). Made on the
    decoder's settings as json.loads has them by default; an interpreter
    whose scanner wants settings not named here gets the json package's own."""
    import _json

    class Settings:
        strict = True
        object_hook = None
        object_pairs_hook = None
        parse_float = float
        parse_int = int
        parse_constant = float

        def __getattr__(self, name: str) -> None:
            if name.endswith("_hook"):
                return None  # a hook that newer decoders offer, unset
            raise AttributeError(name)

    settings: Any = Settings()
    try:
        return _json.make_scanner(settings)
    except Exception:
        from json.decoder import JSONDecoder

        decoder: Any = JSONDecoder()
        return decoder.scan_once


def send_events(text: str) -> None:
    """Sends the events' array in batches of whole events, each an array of
    its own: the caller reads each in a few milliseconds (an event loop stays
    free, other threads get the interpreter lock between them) while this
    process finds the next."""
    if text == "[]":
        return
    scan = element_scanner()
    start = index = 1
    while True:
        end = scan(text, index)[1]
        last = text[end] == "]"
        if last or end - start >= BATCH_CHARACTERS:
            send(EVENTS, ("[" + text[start:end] + "]").encode("utf-8"))
            start = end + 1
        if last:
            return
        index = end + 1


def send_exception(error: BaseException) -> None:
    import traceback

    kind = type(error)
    try:
        import pickle

        pickled: Optional[bytes] = pickle.dumps(error, protocol=pickle.HIGHEST_PROTOCOL)
    except BaseException:
        pickled = None
    try:
        message = str(error)
    except BaseException:
        message = ""
    text = "".join(traceback.format_exception(kind, error, error.__traceback__))
    send(EXCEPTION, marshal.dumps((kind.__module__, kind.__qualname__, message, text, pickled)))


def import_module_from(folders: list[str]) -> None:
    """Imports _tavik from the caller's folders, after the standard library's
    own: a module of the caller's (a select.py) must not take a standard
    module's place here, and the folders go again at once."""
    kept = sys.path[:]
    sys.path.extend(folders)
    try:
        import _tavik  # noqa: F401  # pyright: ignore[reportUnusedImport]
    except ImportError:
        pass  # the call's own import reports it
    finally:
        sys.path[:] = kept


def read_request() -> dict[str, Any]:
    size = int.from_bytes(read_exactly(0, LENGTH_BYTES), "little")
    request: dict[str, Any] = marshal.loads(read_exactly(0, size))
    return request


def take_on(request: dict[str, Any]) -> None:
    """Started ahead of its call, the worker takes on the call's environment
    and signal dispositions now, for the agent to inherit: the caller's
    ignored signals stay ignored, every other one has its default action
    (the interpreter ignores SIGPIPE and SIGXFSZ, and the supervisor others),
    and none is blocked."""
    environment = request["env"]
    for key in [key for key in os.environb if key not in environment]:
        del os.environb[key]
    for key, value in environment.items():
        if os.environb.get(key) != value:
            os.environb[key] = value
    ignored = set(request["ignored"])
    for number in range(1, signal.NSIG):
        if number in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            signal.signal(number, signal.SIG_IGN if number in ignored else signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # one that the C library keeps for itself
    signal.pthread_sigmask(signal.SIG_SETMASK, ())


def run_call(request: dict[str, Any]) -> None:
    """Runs the module and sends its answer."""
    channels = request["channels"]
    prompt = request["prompt"]
    if "prompt" in channels:
        prompt_channel(prompt)
        prompt = "-"
    reason = reason_channel() if "reason" in channels else None
    if "events" in channels:
        os.environ["TAVIK_EVENTS_FD"] = str(EVENTS_FD)
    else:
        os.close(EVENTS_FD)
    install_json()
    try:
        os.chdir(request["cwd"])
        import_module_from(request["path"])
        import _tavik

        # The texts of the values (see install_json).
        texts: Any = _tavik.run(prompt, json_events=request["events"])
        result, events = texts
    except RuntimeError as error:
        why = read_reason(reason) if reason is not None else None
        send(AGENT, marshal.dumps((str(error), why)))
    except BaseException as error:
        # The module's internal-failure class is its only one.
        if type(error).__module__ == "_tavik":
            send(INTERNAL, str(error).encode("utf-8", "surrogatepass"))
        else:
            send_exception(error)
    else:
        try:
            if events is not None:
                if request["whole"]:
                    send(EVENTS, events.encode("utf-8"))
                else:
                    send_events(events)
            send(RESULT, (b"\1" if events is not None else b"\0") + result.encode("utf-8"))
        except BaseException as error:
            send_exception(error)


def serve(lifeline: int, ready: int) -> NoReturn:
    """The worker proper, a child of the supervisor."""
    # The module is imported while the request is awaited: a spare worker
    # is then that much further when its call comes.
    import_module_from(sys.argv[1:])
    try:
        request = read_request()
    except EOFError:
        os._exit(0)  # a spare that no call took
    # The agent starts only below a subreaper (see main).
    os.read(ready, 1)
    os.close(ready)
    # Nothing here makes cycles: the collector would only cost time.
    gc.disable()
    take_on(request)
    run_call(request)
    os.close(1)
    os.write(lifeline, b"done")
    # Freeing the objects would only delay the caller.
    os._exit(0)


def main() -> NoReturn:
    close_inherited()
    # The group that the endings reach must be this process's own: the caller
    # starts it as a session leader, but a worker run by hand is not.
    if os.getpgid(0) != os.getpid():
        os.setsid()
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
        # A signal to the whole group must leave the supervisor standing.
        signal.signal(number, signal.SIG_IGN)
    reader, writer = (above_streams(fd) for fd in os.pipe())
    go, ready = (above_streams(fd) for fd in os.pipe())
    try:
        worker = os.fork()
    except OSError as error:
        try:
            send(UNSTARTED, f"cannot start the worker process: {error.strerror}".encode())
        except OSError:
            pass  # a spare let go of: no call waits for this
        os._exit(0)
    if worker == 0:
        try:
            os.close(reader)
            os.close(ready)
            serve(writer, go)
        except BaseException as error:
            try:
                send_exception(error)
            finally:
                os._exit(1)
    os.close(writer)
    os.close(go)
    os.close(EVENTS_FD)
    # While the worker imports the module: the first fork is not delayed.
    become_subreaper()
    try:
        os.write(ready, b"1")
    except OSError:
        pass  # the worker has gone already: a spare that no call took
    os.close(ready)
    supervise(worker, reader)


if __name__ == "__main__":
    main()
