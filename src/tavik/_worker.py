"""The worker: runs one call of the low-level module and sends back its answer.

The caller starts it as ``python -I -S`` in a session of its own, importing
this file as the module ``_worker``, so it imports nothing of the package: only the standard modules it names and
``_tavik``, from the folders the caller sends. Descriptor 0 brings the
request and stays open while the caller lives; descriptor 1 takes the
answer, as frames: one kind byte, an eight-byte little-endian length, the
payload. Kinds:

    E   a batch of events: the JSON text of an array of them, UTF-8
    R   the end: one byte, 1 when events were asked for, then the JSON
        text of the result, UTF-8
    A   a RuntimeError of the module: its message, UTF-8
    I   an internal failure of the module: its message, UTF-8
    X   another exception: a marshalled (module, qualname, message,
        traceback text, pickle or None)

Before it calls the module it forks a watchdog that ends the session when
the caller dies: while the module runs it holds the interpreter lock, so no
thread of the worker could watch.
"""

from __future__ import annotations

import gc
import marshal
import os
import sys

# Checkers take this name as true; the typing module's import would slow the start.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import signal
    from typing import Any, NoReturn
else:
    try:
        # The signal module's core, without the enum classes that make its
        # import cost a tenth of the worker's start.
        import _signal as signal
    except ImportError:
        import signal

# The size of a batch of events, in characters of their JSON text.
BATCH_CHARACTERS = 1 << 18
# How long the watchdog gives the session after the polite signal.
GRACE_SECONDS = 2.0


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


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def send(kind: bytes, payload: bytes) -> None:
    write_all(1, kind + len(payload).to_bytes(8, "little"))
    write_all(1, payload)


def group_running(group: int) -> bool:
    """Whether a process of the group still runs. A signal reaches zombies
    too, and where nothing reaps orphans (a container whose first process
    is not an init) they stay: those that are left count as gone."""
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    try:
        names = os.listdir("/proc")
    except OSError:
        return True
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                fields = stat.read().rpartition(b")")[2].split()
        except OSError:
            continue
        if len(fields) > 2 and int(fields[2]) == group and fields[0] not in (b"Z", b"X"):
            return True
    return False


def end_group(group: int) -> None:
    """SIGTERM to the session's group, SIGKILL to what is left after the grace."""
    import time

    try:
        os.killpg(group, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + GRACE_SECONDS
    while time.monotonic() < deadline and group_running(group):
        time.sleep(0.02)
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def watch(group: int, lifeline: int) -> None:
    """The watchdog: ends the group when the caller's end of descriptor 0
    closes (the caller died) before the worker has said it is done."""
    import select

    # Out of the group, so that the ending signals spare it, and without the
    # answer pipe, so that the caller sees its end when the worker dies.
    os.setpgid(0, 0)
    os.close(1)
    poller = select.poll()
    poller.register(0, select.POLLIN)
    poller.register(lifeline, select.POLLIN)
    while True:
        ready = dict(poller.poll())
        # The worker says "done" before it exits, and the caller closes its
        # end only after that: the lifeline is read first.
        if lifeline in ready:
            if os.read(lifeline, 4) == b"done":
                return
            break
        if 0 in ready:
            end_group(group)
            return
    # The worker died without an answer. A living caller ends the group
    # itself; stay until the group is gone, or the caller is.
    poller.unregister(lifeline)
    while group_running(group):
        if poller.poll(200):
            end_group(group)
            return


def start_watchdog() -> int:
    """Forks the watchdog; returns the worker's end of the lifeline."""
    # The group that the watchdog may end must be the worker's own: the
    # caller starts it as a session leader, but a worker run by hand is not.
    if os.getpgid(0) != os.getpid():
        os.setsid()
    reader, writer = os.pipe()  # both close on exec: the agent gets neither
    group = os.getpid()
    if os.fork() == 0:
        try:
            os.close(writer)
            watch(group, reader)
        finally:
            os._exit(0)
    os.close(reader)
    return writer


def prompt_descriptor(prompt: str) -> int:
    """The prompt in an anonymous file that the agent inherits: no name in
    the file system, and no trace in any command line."""
    try:
        fd = os.memfd_create("tavik-prompt", 0)
    except (AttributeError, OSError):
        import tempfile

        fd = os.dup(tempfile.TemporaryFile().fileno())
        os.set_inheritable(fd, True)
    write_all(fd, prompt.encode("utf-8"))
    os.lseek(fd, 0, os.SEEK_SET)
    os.environ["TAVIK_PROMPT_FD"] = str(fd)
    return fd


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
            send(b"E", ("[" + text[start:end] + "]").encode("utf-8"))
            start = end + 1
        if last:
            return
        index = end + 1


def send_exception(error: BaseException) -> None:
    import traceback

    kind = type(error)
    try:
        import pickle

        pickled = pickle.dumps(error, protocol=pickle.HIGHEST_PROTOCOL)
    except BaseException:
        pickled = None
    try:
        message = str(error)
    except BaseException:
        message = ""
    text = "".join(traceback.format_exception(kind, error, error.__traceback__))
    send(b"X", marshal.dumps((kind.__module__, kind.__qualname__, message, text, pickled)))


def close_inherited() -> None:
    """The caller's spawn leaves its inheritable descriptors open here, and
    the agent inherits whatever this process holds: all but 0, 1 and 2 go."""
    try:
        names = os.listdir("/proc/self/fd")
    except OSError:
        names = [str(fd) for fd in range(3, 1024)]
    for name in names:
        if int(name) > 2:
            try:
                os.close(int(name))
            except OSError:
                pass  # the listing's own descriptor, closed already


def main() -> NoReturn:
    close_inherited()
    # The module is imported while the request is awaited: a spare worker
    # is then that much further when its call comes.
    if len(sys.argv) > 1:
        sys.path.insert(0, sys.argv[1])
        try:
            import _tavik  # noqa: F401
        except ImportError:
            pass  # reported with the call, from the request's search path
        del sys.path[0]
    try:
        request = marshal.loads(read_exactly(0, int.from_bytes(read_exactly(0, 8), "little")))
    except EOFError:
        os._exit(0)  # a spare that no call took
    sys.path[:0] = request["path"]
    # Started ahead of its call, the worker takes on the call's environment
    # and folder now, for the agent to inherit.
    environment = request["env"]
    for key in [key for key in os.environb if key not in environment]:
        del os.environb[key]
    for key, value in environment.items():
        if os.environb.get(key) != value:
            os.environb[key] = value
    # Nothing here makes cycles: the collector would only cost time.
    gc.disable()
    # The agent gets the signal dispositions that subprocess would give it at
    # the time of the call: the caller's ignored signals stay ignored, every
    # other one has its default action (the interpreter ignores SIGPIPE and
    # SIGXFSZ, and a spare worker may have started under other settings).
    # No signal is blocked.
    ignored = set(request["ignored"])
    for number in range(1, signal.NSIG):
        if number in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            signal.signal(number, signal.SIG_IGN if number in ignored else signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # one that the C library keeps for itself
    signal.pthread_sigmask(signal.SIG_SETMASK, ())
    lifeline = start_watchdog()
    prompt = request["prompt"]
    if request["prompt_fd"]:
        prompt_descriptor(prompt)
        prompt = "-"
    install_json()
    try:
        os.chdir(request["cwd"])
        import _tavik

        # The texts of the values (see install_json).
        texts: Any = _tavik.run(prompt, json_events=request["events"])
        result, events = texts
    except RuntimeError as error:
        send(b"A", str(error).encode("utf-8", "surrogatepass"))
    except BaseException as error:
        # The module's internal-failure class is its only one.
        if type(error).__module__ == "_tavik":
            send(b"I", str(error).encode("utf-8", "surrogatepass"))
        else:
            send_exception(error)
    else:
        try:
            if events is not None:
                send_events(events)
            send(b"R", (b"\1" if events is not None else b"\0") + result.encode("utf-8"))
        except BaseException as error:
            send_exception(error)
    os.write(lifeline, b"done")
    # Freeing the objects would only delay the caller.
    os._exit(0)


if __name__ == "__main__":
    main()
