"""tavik-codex: the agent program for _tavik that runs the codex CLI's
scripted mode, ``codex exec --json``.

_tavik starts its agent as ``PROGRAM [--json-events] [--json-result] PROMPT``
or ``PROGRAM login`` and takes the result from the last turn.result line it
prints. The CLI's exec mode takes its prompt on standard input and prints
its own events, without a turn.result line. This adapter sits between them:
it runs ``codex exec [OPTIONS] --json [resume ID] -``, writes the prompt to
the CLI, passes every line the CLI prints on as it comes (with
--json-events), and ends with ``{"type":"turn.result","result":...}``
carrying the text of the last completed agent message.

The exec mode's options come from environment variables, since the
contract's command line has no room for them; see ``exec_options``.
"""

from __future__ import annotations

import ctypes
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from types import FrameType
from typing import Any, Callable, Dict, List, Mapping, NoReturn, Optional, Sequence, Tuple, cast

NAME = "tavik-codex"
USAGE = "usage: tavik-codex [--json-events] [--json-result] PROMPT, or tavik-codex login"
CONTRACT_FLAGS = ("--json-events", "--json-result")
SANDBOX_MODES = ("read-only", "workspace-write", "danger-full-access")
CANCEL_SIGNALS = (signal.SIGINT, signal.SIGTERM)
# How long a cancelled CLI gets to end on its own before it is killed: less
# than the grace that tavik.run gives the whole group, so that the adapter
# still ends by the cancel signal itself, not by the SIGKILL after it.
GRACE_SECONDS = 1.0
EXIT_USAGE = 2
EXIT_CANNOT_RUN = 126
EXIT_NOT_FOUND = 127
PR_SET_PDEATHSIG = 1


class Refused(Exception):
    """A setting or a start that fails before the CLI runs: one line, one status."""

    def __init__(self, message: str, status: int = EXIT_USAGE) -> None:
        super().__init__(message)
        self.status = status


def say(message: str) -> None:
    try:
        sys.stderr.write(f"{NAME}: {message}\n")
        sys.stderr.flush()
    except OSError:
        pass


# Settings


def setting(env: Mapping[str, str], name: str) -> Optional[str]:
    value = env.get(name)
    if value == "":
        raise Refused(f"{name} is empty")
    return value


def existing_file(name: str, path: str) -> str:
    if not os.path.isfile(path):
        raise Refused(f"{name}: no such file: {path!r}")
    return path


def exec_options(env: Mapping[str, str]) -> Tuple[List[str], bool]:
    """The CLI's arguments after ``exec``, and whether the result is parsed as JSON.

    Each value goes in one ``--option=VALUE`` argument, so that a value that
    begins with '-' cannot be taken for an option. ``--json`` comes after
    the images and the extra arguments: ``--image`` takes every following
    value that is not an option, and would take the prompt's '-' too.
    """
    options: List[str] = []
    images = setting(env, "TAVIK_CODEX_IMAGES")
    if images is not None:
        for path in images.split(os.pathsep):
            if not path:
                raise Refused("TAVIK_CODEX_IMAGES holds an empty file name")
            if "," in path:
                # The CLI splits --image values at commas.
                raise Refused(f"TAVIK_CODEX_IMAGES: a file name with a comma cannot be passed: {path!r}")
            options.append("--image=" + existing_file("TAVIK_CODEX_IMAGES", path))
    model = setting(env, "TAVIK_CODEX_MODEL")
    if model is not None:
        options.append("--model=" + model)
    sandbox = setting(env, "TAVIK_CODEX_SANDBOX")
    if sandbox is not None:
        if sandbox not in SANDBOX_MODES:
            raise Refused(f"TAVIK_CODEX_SANDBOX: {sandbox!r} is not one of {', '.join(SANDBOX_MODES)}")
        options.append("--sandbox=" + sandbox)
    schema = setting(env, "TAVIK_CODEX_OUTPUT_SCHEMA")
    if schema is not None:
        options.append("--output-schema=" + existing_file("TAVIK_CODEX_OUTPUT_SCHEMA", schema))
    extra = env.get("TAVIK_CODEX_ARGS")
    if extra is not None:
        try:
            options.extend(shlex.split(extra))
        except ValueError as error:
            raise Refused(f"TAVIK_CODEX_ARGS: {error}") from None
    options.append("--json")
    resume = setting(env, "TAVIK_CODEX_RESUME")
    if resume is not None:
        if resume.startswith("-") or resume != resume.strip():
            raise Refused(f"TAVIK_CODEX_RESUME: not a thread id: {resume!r}")
        # codex exec resume [SESSION_ID] [PROMPT]: the id, then '-' for stdin.
        options.extend(["resume", resume])
    options.append("-")
    return options, schema is not None


def find_cli(env: Mapping[str, str]) -> str:
    """The CLI: TAVIK_CODEX_BIN, else codex on PATH. Never TAVIK_BIN, which names this adapter."""
    name = setting(env, "TAVIK_CODEX_BIN")
    variable = " (TAVIK_CODEX_BIN)" if name is not None else ""
    name = name or "codex"
    found = shutil.which(name, path=env.get("PATH", os.defpath))
    if found is None:
        raise Refused(f"cannot find the codex CLI {name!r}{variable}", EXIT_NOT_FOUND)
    try:
        if os.path.samefile(found, sys.argv[0]):
            raise Refused(f"the codex CLI {name!r}{variable} is this adapter itself")
    except OSError:
        pass
    return found


def read_prompt(argument: str, env: Mapping[str, str]) -> bytes:
    """The prompt's bytes: from the descriptor that TAVIK_PROMPT_FD names, else the argument."""
    number = env.get("TAVIK_PROMPT_FD")
    if number is None:
        return os.fsencode(argument)
    if not re.fullmatch("[0-9]+", number):
        raise Refused(f"TAVIK_PROMPT_FD: not a descriptor number: {number!r}")
    fd = int(number)
    if fd <= 2:
        raise Refused(f"TAVIK_PROMPT_FD: descriptor {fd} is a standard stream")
    chunks: List[bytes] = []
    try:
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError as error:
        raise Refused(f"TAVIK_PROMPT_FD: cannot read descriptor {fd}: {error.strerror}") from None
    finally:
        try:
            os.close(fd)
        except OSError:
            pass
    return b"".join(chunks)


def cli_environment(env: Mapping[str, str]) -> Dict[str, str]:
    return {name: value for name, value in env.items() if name != "TAVIK_PROMPT_FD"}


# The child and the signals that cancel it


class Child:
    """The one CLI process of this adapter, as the cancel handler sees it."""

    pid: Optional[int] = None
    reaped = False
    cancelling = False


def death_signal_setter() -> Optional[Callable[[], None]]:
    """Asks the kernel to kill the child when this adapter dies, even by SIGKILL."""
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    kill = int(signal.SIGKILL)

    def set_death_signal() -> None:
        prctl(PR_SET_PDEATHSIG, kill, 0, 0, 0)

    return set_death_signal


def spawn(argv: Sequence[str], env: Mapping[str, str], stdin: Optional[int],
          stdout: Optional[int]) -> "subprocess.Popen[bytes]":
    set_death_signal = death_signal_setter()
    parent = os.getpid()
    # Blocked until the child's pid is known, so that a cancel arriving
    # meanwhile is handled with the child in view; the child gets the
    # mask back.
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, CANCEL_SIGNALS)

    def in_child() -> None:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        if set_death_signal is not None:
            set_death_signal()
            if os.getppid() != parent:
                os.kill(os.getpid(), signal.SIGKILL)

    try:
        process = subprocess.Popen(argv, stdin=stdin, stdout=stdout, env=dict(env), preexec_fn=in_child)
        Child.pid = process.pid
    except OSError as error:
        status = EXIT_NOT_FOUND if isinstance(error, FileNotFoundError) else EXIT_CANNOT_RUN
        raise Refused(f"cannot run {argv[0]!r}: {error.strerror}", status) from None
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    return process


def wait_child(process: "subprocess.Popen[bytes]") -> int:
    """Waits for the child's end and reaps it; returns the wait status."""
    # Waited for without reaping first: a cancel that comes in now still
    # signals a pid that is the child's (a zombie keeps its pid).
    os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, CANCEL_SIGNALS)
    try:
        _, status = os.waitpid(process.pid, 0)
        Child.reaped = True
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    process.returncode = os.waitstatus_to_exitcode(status)
    return status


def send(pid: int, signum: int) -> None:
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


def has_ended(pid: int) -> bool:
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return True


def stop_child(signum: int) -> None:
    """Passes the signal on to the child and waits a grace for its end, then kills it.

    A cancel of the whole process group reaches the child too, so it may
    see the signal twice; the one passed on is what ends a child of a
    cancel aimed at this adapter alone.

    The child is left unreaped: its pid stays its own until then.
    """
    pid = Child.pid
    if pid is None or Child.reaped:
        return
    send(pid, signum)
    deadline = time.monotonic() + GRACE_SECONDS
    while not has_ended(pid):
        if time.monotonic() >= deadline:
            send(pid, signal.SIGKILL)
            os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
            return
        time.sleep(0.01)


def reap_ended_child() -> None:
    """Reaps a child that has ended, so that no zombie of it outlives this adapter."""
    if Child.pid is None or Child.reaped:
        return
    signal.pthread_sigmask(signal.SIG_BLOCK, CANCEL_SIGNALS)
    try:
        if os.waitpid(Child.pid, os.WNOHANG)[0]:
            Child.reaped = True
    except ChildProcessError:
        Child.reaped = True


def die_by_signal(signum: int) -> NoReturn:
    """Ends this process by the signal, so that whoever waits for it sees that signal."""
    if signum not in (signal.SIGKILL, signal.SIGSTOP):
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    signal.raise_signal(signum)
    # A signal whose default action is not to end the process.
    os._exit(128 + signum)


def on_cancel(signum: int, frame: Optional[FrameType]) -> None:
    if Child.cancelling:
        # A second cancel while the first waits out its grace: no more grace.
        if Child.pid is not None and not Child.reaped:
            send(Child.pid, signal.SIGKILL)
        return
    Child.cancelling = True
    stop_child(signum)
    reap_ended_child()
    die_by_signal(signum)


def install_cancel_handlers() -> None:
    for signum in CANCEL_SIGNALS:
        # An ignored signal stays ignored, for the child too (nohup).
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, on_cancel)


def end_like_child(status: int) -> int:
    if os.WIFSIGNALED(status):
        die_by_signal(os.WTERMSIG(status))
    return os.WEXITSTATUS(status)


# A run


def feed(fd: int, data: bytes) -> None:
    """Writes the prompt to the CLI's standard input and closes it."""
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(fd, view):]
    except OSError:
        pass  # the CLI stopped reading; how it ends says why
    finally:
        os.close(fd)


class Turn:
    """What the adapter keeps of the CLI's events: the last agent message and the failures."""

    def __init__(self) -> None:
        self.message: Optional[str] = None
        self.failures: List[str] = []

    def see(self, line: bytes) -> None:
        # Most lines are of no kind looked at here, and parsing every one
        # takes most of the adapter's time. A line that holds none of the
        # three words, nor a \u escape that could spell one, is none of them.
        if not (b"agent_message" in line or b"turn.failed" in line or b"error" in line or b"\\u" in line):
            return
        try:
            event = _object(json.loads(line))
        except (ValueError, RecursionError):
            return  # not JSON, or not UTF-8: passed on, not looked at
        if event is None:
            return
        kind = event.get("type")
        if kind == "item.completed":
            item = _object(event.get("item"))
            if item is not None and item.get("type") == "agent_message":
                text = item.get("text")
                if isinstance(text, str):
                    self.message = text
        elif kind == "turn.failed":
            error = _object(event.get("error"))
            message = error.get("message") if error is not None else None
            self.failures.append("codex turn failed: " + (message if isinstance(message, str) else "no message"))
        elif kind == "error":
            message = event.get("message")
            self.failures.append("codex error: " + (message if isinstance(message, str) else "no message"))


def _object(value: object) -> Optional[Dict[str, Any]]:
    """A JSON object as a dictionary; None for any other value."""
    return cast("Dict[str, Any]", value) if isinstance(value, dict) else None


def refuse_constant(name: str) -> Any:
    raise ValueError(name)


def result_line(message: Optional[str], parse: bool) -> bytes:
    """The turn.result line: the message's text, or with an output schema the
    JSON value it holds. A text that is not JSON (or holds NaN, or a number
    that no double holds) stays the text."""
    value: Any = message
    if parse and message is not None:
        try:
            value = json.loads(message, parse_constant=refuse_constant)
        except (ValueError, RecursionError):
            value = message
    for result in (value, message):
        try:
            text = json.dumps({"type": "turn.result", "result": result}, ensure_ascii=False, allow_nan=False)
            return text.encode("utf-8") + b"\n"
        except (ValueError, RecursionError):
            continue  # UnicodeEncodeError (a lone surrogate) is a ValueError too
    return json.dumps({"type": "turn.result", "result": message}).encode("ascii") + b"\n"


def run_turn(cli: str, options: Sequence[str], prompt: bytes, env: Mapping[str, str],
             events: bool, parse: bool) -> int:
    read_end, write_end = os.pipe()
    try:
        process = spawn([cli, "exec", *options], env, stdin=read_end, stdout=subprocess.PIPE)
    finally:
        os.close(read_end)
    # The feeder keeps the cancel signals blocked, so that they reach the
    # main thread and interrupt its read.
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, CANCEL_SIGNALS)
    try:
        threading.Thread(target=feed, args=(write_end, prompt), name="prompt", daemon=True).start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)

    assert process.stdout is not None
    out = sys.stdout.buffer
    turn = Turn()
    try:
        for line in iter(process.stdout.readline, b""):
            turn.see(line)
            if events:
                out.write(line if line.endswith(b"\n") else line + b"\n")
                out.flush()
    except BrokenPipeError:
        # Nobody reads the events, nor would the result.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
        stop_child(signal.SIGTERM)
        wait_child(process)
        say("standard output closed: codex stopped")
        return 1
    finally:
        process.stdout.close()

    status = wait_child(process)
    for failure in turn.failures:
        say(failure)
    if os.WIFSIGNALED(status):
        signum = os.WTERMSIG(status)
        say(f"codex was killed by signal {signum} ({signal_name(signum)})")
        die_by_signal(signum)
    code = os.WEXITSTATUS(status)
    if code != 0:
        if not turn.failures:
            say(f"codex exited with status {code}")
        return code
    if turn.failures:
        return 1
    out.write(result_line(turn.message, parse))
    out.flush()
    return 0


def signal_name(signum: int) -> str:
    try:
        return signal.Signals(signum).name
    except ValueError:
        return "no name"


def parse_contract(arguments: Sequence[str]) -> Tuple[bool, str]:
    """Whether --json-events was given, and the prompt argument (always last)."""
    if not arguments:
        raise Refused(USAGE)
    *flags, prompt = arguments
    for flag in flags:
        if flag not in CONTRACT_FLAGS:
            raise Refused(USAGE)
    return "--json-events" in flags, prompt


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    install_cancel_handlers()
    env = dict(os.environ)
    try:
        if arguments == ["login"]:
            process = spawn([find_cli(env), "login"], cli_environment(env), stdin=None, stdout=None)
            return end_like_child(wait_child(process))
        events, argument = parse_contract(arguments)
        options, parse = exec_options(env)
        cli = find_cli(env)
        prompt = read_prompt(argument, env)
        if sys.stdout is None:
            raise Refused("standard output is not open")
        return run_turn(cli, options, prompt, cli_environment(env), events, parse)
    except Refused as refused:
        say(str(refused))
        return refused.status


if __name__ == "__main__":
    sys.exit(main())
