"""tavik-codex: the agent program for _tavik that runs the codex CLI's
scripted mode, ``codex exec --json``.

_tavik starts its agent as ``PROGRAM [--json-events] [--json-result] PROMPT``
or ``PROGRAM login`` and takes the result from the last turn.result line it
prints. The CLI's exec mode takes its prompt on standard input and prints
its own events, without a turn.result line. This adapter sits between them:
it runs ``codex exec [OPTIONS] --json [resume ID] -``, writes the prompt to
the CLI, passes every line the CLI prints on as it comes (with
--json-events, and to the events channel), and ends with
``{"type":"turn.result","result":...}`` carrying the text of the last
completed agent message.

The outcome follows the CLI: turn.completed with exit status 0 is a
success; turn.failed or another status is a failure, whose reason goes to
the reason channel. Once turn.completed is out and the thread's rollout
holds the turn, the CLI is ended rather than waited for: what it does
after that (a look-up of its analytics host) can take seconds.

The exec mode's options come from environment variables, since the
contract's command line has no room for them; see ``exec_options``.
"""

from __future__ import annotations

import ctypes
import glob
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
from typing import IO, Any, Callable, Dict, List, Mapping, NoReturn, Optional, Sequence, Tuple, cast

from ._worker import ending, killing, sleep_through, write_all

NAME = "tavik-codex"
USAGE = ("usage: tavik-codex [--json-events] [--json-result] PROMPT, "
         "or tavik-codex login [--device-auth]")
CONTRACT_FLAGS = ("--json-events", "--json-result")
SANDBOX_MODES = ("read-only", "workspace-write", "danger-full-access")
CANCEL_SIGNALS = (signal.SIGINT, signal.SIGTERM)
# The descriptors of the agent channels, which the CLI does not get.
CHANNELS = ("TAVIK_PROMPT_FD", "TAVIK_REASON_FD", "TAVIK_EVENTS_FD")
# How long a cancelled CLI gets to end on its own before it is killed: less
# than the grace that tavik.run gives the whole group, so that the adapter
# still ends by the cancel signal itself, not by the SIGKILL after it.
GRACE_SECONDS = 1.0
# How long, after turn.completed, the rollout may take to show the turn
# before the adapter waits for the CLI's own end instead.
ROLLOUT_SECONDS = 1.0
# How long the CLI's standard error may stay open after its end (held by
# something it started) before the adapter stops reading it.
STDERR_DRAIN_SECONDS = 0.5
# What of the CLI's standard error a failure's reason may quote.
STDERR_TAIL_BYTES = 8192
STDERR_TAIL_LINES = 5
# _tavik reads a line of at most 127 nested containers; the turn.result
# object itself is one of them.
MAX_RESULT_DEPTH = 126
EXIT_USAGE = 2
EXIT_CANNOT_RUN = 126
EXIT_NOT_FOUND = 127
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
SURROGATE = re.compile("[\ud800-\udfff]")
TASK_COMPLETE = b'"type":"task_complete"'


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


def image_options(env: Mapping[str, str]) -> List[str]:
    images = setting(env, "TAVIK_CODEX_IMAGES")
    if images is None:
        return []
    options: List[str] = []
    for path in images.split(os.pathsep):
        if not path:
            raise Refused("TAVIK_CODEX_IMAGES holds an empty file name")
        if "," in path:
            # The CLI splits --image values at commas.
            raise Refused("TAVIK_CODEX_IMAGES: a file name with a comma cannot be passed: "
                          f"{path!r}")
        options.append("--image=" + existing_file("TAVIK_CODEX_IMAGES", path))
    return options


def exec_options(env: Mapping[str, str]) -> Tuple[List[str], bool]:
    """The CLI's arguments after ``exec``, and whether the result is parsed as JSON.

    Each value goes in one ``--option=VALUE`` argument, so that a value that
    begins with '-' cannot be taken for an option. ``--json`` comes after
    the images and the extra arguments: ``--image`` takes every following
    value that is not an option, and would take the prompt's '-' too.
    """
    options = image_options(env)
    model = setting(env, "TAVIK_CODEX_MODEL")
    if model is not None:
        options.append("--model=" + model)
    sandbox = setting(env, "TAVIK_CODEX_SANDBOX")
    if sandbox is not None:
        if sandbox not in SANDBOX_MODES:
            raise Refused(f"TAVIK_CODEX_SANDBOX: {sandbox!r} is not one of "
                          f"{', '.join(SANDBOX_MODES)}")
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
    """The CLI: TAVIK_CODEX_BIN, else codex on PATH; never TAVIK_BIN, which names this adapter."""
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


def descriptor(env: Mapping[str, str], name: str) -> Optional[int]:
    number = env.get(name)
    if number is None:
        return None
    if not re.fullmatch("[0-9]+", number):
        raise Refused(f"{name}: not a descriptor number: {number!r}")
    fd = int(number)
    if fd <= 2:
        raise Refused(f"{name}: descriptor {fd} is a standard stream")
    return fd


def read_prompt(argument: str, env: Mapping[str, str]) -> bytes:
    """The prompt's bytes: from the descriptor that TAVIK_PROMPT_FD names, else the argument."""
    fd = descriptor(env, "TAVIK_PROMPT_FD")
    if fd is None:
        return os.fsencode(argument)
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
    return {name: value for name, value in env.items() if name not in CHANNELS}


class Channels:
    """The reason and events channels of the caller, where it opened them."""

    def __init__(self, env: Mapping[str, str]) -> None:
        self.reason = descriptor(env, "TAVIK_REASON_FD")
        self.events = descriptor(env, "TAVIK_EVENTS_FD")

    def give_reason(self, reason: str) -> None:
        if self.reason is None or not reason:
            return
        try:
            write_all(self.reason, reason.encode("utf-8", "replace") + b"\n")
        except OSError:
            pass
        self.reason = None

    def pass_event(self, line: bytes) -> None:
        if self.events is None:
            return
        try:
            write_all(self.events, line)
        except OSError:
            self.events = None  # the caller stopped reading


# The CLI's process and the signals that cancel it


def become_subreaper() -> None:
    """Makes what the CLI leaves running when it ends (its start-up shell,
    say) a child of this adapter, to be ended and reaped here."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def end_leftovers() -> None:
    """Kills every process below this adapter and reaps them, the CLI
    reaped first. As a subreaper this adapter has them all below it."""
    sleep_through(killing(os.getpid()))
    deadline = time.monotonic() + GRACE_SECONDS
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.005)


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


class Cli:
    """The one codex process of this adapter, as the cancel handler sees it."""

    def __init__(self) -> None:
        self.process: Optional["subprocess.Popen[bytes]"] = None
        self.reaped = False

    @property
    def pid(self) -> Optional[int]:
        return self.process.pid if self.process is not None and not self.reaped else None

    def start(self, argv: Sequence[str], env: Mapping[str, str], own_group: bool,
              stdin: Optional[int] = None, stdout: Optional[int] = None,
              stderr: Optional[int] = None) -> "subprocess.Popen[bytes]":
        """Starts the CLI. In a group of its own, a cancel of this adapter's
        group reaches the CLI only as the SIGINT passed on, on which it ends
        its tool commands (it leaves them running on SIGTERM)."""
        set_death_signal = death_signal_setter()
        parent = os.getpid()
        # Blocked until the child's pid is known, so that a cancel arriving
        # meanwhile is handled with the child in view; the child gets the
        # mask back.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, CANCEL_SIGNALS)

        def in_child() -> None:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            if own_group:
                os.setpgid(0, 0)
            if set_death_signal is not None:
                set_death_signal()
                if os.getppid() != parent:
                    os.kill(os.getpid(), signal.SIGKILL)

        try:
            process = subprocess.Popen(argv, env=dict(env), preexec_fn=in_child, stdin=stdin,
                                       stdout=stdout, stderr=stderr)
            self.process = process
        except OSError as error:
            status = EXIT_NOT_FOUND if isinstance(error, FileNotFoundError) else EXIT_CANNOT_RUN
            raise Refused(f"cannot run {argv[0]!r}: {error.strerror}", status) from None
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        return process

    def has_ended(self) -> bool:
        pid = self.pid
        if pid is None:
            return True
        try:
            return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
        except ChildProcessError:
            return True

    def wait(self) -> int:
        """Waits for the CLI's end and reaps it; returns the wait status."""
        assert self.process is not None
        # Waited for without reaping first: a cancel that comes in now still
        # signals a pid that is the CLI's (a zombie keeps its pid).
        os.waitid(os.P_PID, self.process.pid, os.WEXITED | os.WNOWAIT)
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, CANCEL_SIGNALS)
        try:
            _, status = os.waitpid(self.process.pid, 0)
            self.reaped = True
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        self.process.returncode = os.waitstatus_to_exitcode(status)
        return status

    def stop(self, signum: int, grace: float = GRACE_SECONDS) -> None:
        """Sends the signal, waits a grace for the CLI's end, then kills it and
        whatever it started that is still there (its start-up shell, say).

        The CLI is left unreaped: its pid stays its own until then.
        """
        pid = self.pid
        if pid is None:
            return
        sleep_through(ending(os.getpid(), grace, polite=signum, first=[pid]))

    def kill(self) -> None:
        if self.pid is not None:
            sleep_through(killing(os.getpid()))

    def reap_if_ended(self) -> None:
        """Reaps a CLI that has ended, so that no zombie of it outlives this adapter."""
        pid = self.pid
        if pid is None:
            return
        signal.pthread_sigmask(signal.SIG_BLOCK, CANCEL_SIGNALS)
        try:
            if os.waitpid(pid, os.WNOHANG)[0]:
                self.reaped = True
        except ChildProcessError:
            self.reaped = True


def die_by_signal(signum: int) -> NoReturn:
    """Ends this process by the signal, so that whoever waits for it sees that signal."""
    if signum not in (signal.SIGKILL, signal.SIGSTOP):
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    signal.raise_signal(signum)
    # A signal whose default action is not to end the process.
    os._exit(128 + signum)


def signal_name(signum: int) -> str:
    try:
        return signal.Signals(signum).name
    except ValueError:
        return "no name"


def exit_status(status: int) -> int:
    """This adapter's exit status for the CLI's wait status; a CLI killed by a
    signal ends this adapter by the same signal."""
    if os.WIFSIGNALED(status):
        die_by_signal(os.WTERMSIG(status))
    return os.WEXITSTATUS(status)


class Canceller:
    """The cancel signals' handler: the CLI is asked to end with SIGINT, the
    way it cleans up after itself, then killed after the grace; then this
    adapter ends by the signal it got."""

    def __init__(self, cli: Cli) -> None:
        self.cli = cli
        self.cancelling: Optional[int] = None  # the signal being handled

    def install(self) -> None:
        for signum in CANCEL_SIGNALS:
            # An ignored signal stays ignored, for the child too (nohup).
            if signal.getsignal(signum) != signal.SIG_IGN:
                signal.signal(signum, self.on_signal)

    def on_signal(self, signum: int, frame: Optional[FrameType]) -> None:
        if self.cancelling is not None:
            # Ctrl-C again, or another kind of cancel, while the first waits
            # out its grace: no more grace. A repeated SIGTERM is not one:
            # a caller ending a call's processes may send it from more than
            # one place, and the CLI still gets its chance to clean up.
            if signum == signal.SIGINT or signum != self.cancelling:
                self.cli.kill()
            return
        self.cancelling = signum
        self.cli.stop(signal.SIGINT)
        self.cli.reap_if_ended()
        if self.cli.reaped:
            end_leftovers()
        die_by_signal(signum)


# A turn


def feed(fd: int, data: bytes) -> None:
    """Writes the prompt to the CLI's standard input and closes it."""
    try:
        write_all(fd, data)
    except OSError:
        pass  # the CLI stopped reading; how it ends says why
    finally:
        os.close(fd)


class StderrTee:
    """Passes the CLI's standard error on as it comes and keeps its last lines."""

    def __init__(self, stream: IO[bytes]) -> None:
        self.stream = stream
        self.tail = b""
        self.thread = threading.Thread(target=self.run, name="stderr", daemon=True)

    def run(self) -> None:
        try:
            self.copy()
        finally:
            self.stream.close()

    def copy(self) -> None:
        fd = self.stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            try:
                write_all(2, chunk)
            except OSError:
                pass
            self.tail = (self.tail + chunk)[-STDERR_TAIL_BYTES:]

    def drain(self) -> None:
        self.thread.join(STDERR_DRAIN_SECONDS)

    def last_lines(self) -> str:
        """The last lines, less an error's backtrace (RUST_BACKTRACE=1) and
        the warnings, which do not say why it failed."""
        text = self.tail.decode("utf-8", "replace").partition("\nStack backtrace:")[0]
        lines = [line.strip() for line in text.splitlines() if line.strip()]
        said = [line for line in lines if not line.startswith("WARNING:")] or lines
        return "\n".join(said[-STDERR_TAIL_LINES:])


def start_threads(*threads: threading.Thread) -> None:
    # Kept blocked there, so that the cancel signals reach the main thread
    # and interrupt its read.
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, CANCEL_SIGNALS)
    try:
        for thread in threads:
            thread.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def _object(value: object) -> Optional[Dict[str, Any]]:
    """A JSON object as a dictionary; None for any other value."""
    return cast("Dict[str, Any]", value) if isinstance(value, dict) else None


def _message(container: Optional[Dict[str, Any]]) -> str:
    message = container.get("message") if container is not None else None
    return message if isinstance(message, str) else "no message"


def parse_line(line: bytes) -> Optional[Dict[str, Any]]:
    try:
        return _object(json.loads(line))
    except (ValueError, RecursionError):
        return None  # not JSON, or not UTF-8: passed on, not looked at


class Turn:
    """What the adapter keeps of the CLI's events."""

    # A line that holds none of these words, nor a \u escape that could
    # spell one, is of no kind looked at here: most lines are not parsed.
    WORDS = (b"agent_message", b"turn.", b"thread.started", b"error", b"\\u")

    def __init__(self) -> None:
        self.thread_id: Optional[str] = None
        self.message: Optional[str] = None
        self.completed = False
        self.failure: Optional[str] = None
        self.errors: List[str] = []

    def worth_parsing(self, line: bytes) -> bool:
        return any(word in line for word in self.WORDS)

    def see(self, event: Dict[str, Any]) -> None:
        kind = event.get("type")
        if kind == "item.completed":
            item = _object(event.get("item"))
            if item is not None and item.get("type") == "agent_message":
                text = item.get("text")
                if isinstance(text, str):
                    self.message = text
        elif kind == "thread.started":
            thread_id = event.get("thread_id")
            if isinstance(thread_id, str):
                self.thread_id = thread_id
        elif kind == "turn.completed":
            self.completed = True
        elif kind == "turn.failed":
            self.failure = _message(_object(event.get("error")))
        elif kind == "error":
            # A retry's notice ("Reconnecting... 1/5") is one too: only a
            # failed turn makes it part of the reason.
            self.errors.append(_message(event))

    def reasons(self) -> List[str]:
        """What this adapter says of a failed turn, one line each."""
        said = [f"codex error: {message}" for message in self.errors]
        if self.failure is not None:
            said.append(f"codex turn failed: {self.failure}")
        return said

    def reason(self) -> Optional[str]:
        """The failure's reason: the turn.failed message, else the last error's."""
        if self.failure is not None:
            return self.failure
        return self.errors[-1] if self.errors else None


class Rollout:
    """The thread's rollout file in CODEX_HOME, which a resume reads: the
    turn is kept once it holds the turn's task_complete line."""

    def __init__(self, env: Mapping[str, str]) -> None:
        home = env.get("CODEX_HOME") or os.path.join(env.get("HOME", "~"), ".codex")
        self.sessions = os.path.join(os.path.expanduser(home), "sessions")
        self.turns_before = 0

    def path(self, thread_id: str) -> Optional[str]:
        pattern = os.path.join(glob.escape(self.sessions), "*", "*", "*",
                               f"rollout-*-{glob.escape(thread_id)}.jsonl")
        found = glob.glob(pattern)
        return found[0] if len(found) == 1 else None

    def turns(self, thread_id: str) -> Tuple[int, bool]:
        """How many turns it holds, and whether it ends with one."""
        path = self.path(thread_id)
        if path is None:
            return 0, False
        try:
            with open(path, "rb") as file:
                text = file.read()
        except OSError:
            return 0, False
        last = text.rstrip(b"\n").rpartition(b"\n")[2]
        return text.count(TASK_COMPLETE), TASK_COMPLETE in last

    def before(self, resumed: Optional[str]) -> None:
        """Counts the turns of a resumed thread before the CLI starts, which
        may add the new one before its thread.started line is read here."""
        self.turns_before = self.turns(resumed)[0] if resumed else 0

    def holds_the_turn(self, thread_id: str) -> bool:
        deadline = time.monotonic() + ROLLOUT_SECONDS
        while True:
            count, ends_with_one = self.turns(thread_id)
            if ends_with_one and count > self.turns_before:
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.005)


class Exec:
    """One `codex exec` turn: started, relayed, ended, and its outcome told."""

    def __init__(self, cli: Cli, channels: Channels, events: bool, parse: bool,
                 env: Mapping[str, str], options: Sequence[str]) -> None:
        self.cli = cli
        self.channels = channels
        self.events = events
        self.parse = parse
        self.turn = Turn()
        self.rollout = Rollout(env)
        self.rollout.before(env.get("TAVIK_CODEX_RESUME"))
        # The CLI writes the file of --output-last-message about when it
        # prints turn.completed: it is waited for then.
        self.early_end = env.get("TAVIK_CODEX_WAIT_FOR_EXIT") != "1" and not any(
            option.startswith(("--output-last-message", "-o")) for option in options)
        self.ended_early = False
        self.out = sys.stdout.buffer

    def start(self, argv: Sequence[str], env: Mapping[str, str], prompt: bytes) -> StderrTee:
        read_end, write_end = os.pipe()
        try:
            process = self.cli.start(argv, env, True, stdin=read_end, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        finally:
            os.close(read_end)
        assert process.stderr is not None
        tee = StderrTee(process.stderr)
        start_threads(threading.Thread(target=feed, args=(write_end, prompt), name="prompt",
                                       daemon=True), tee.thread)
        return tee

    def relay(self, line: bytes) -> None:
        """Passes one line on, and ends the CLI once the turn is complete and kept."""
        line = line if line.endswith(b"\n") else line + b"\n"
        if self.channels.events is not None:
            event = parse_line(line)
            if event is not None:
                self.channels.pass_event(line)
        else:
            event = parse_line(line) if self.turn.worth_parsing(line) else None
        if self.events:
            self.out.write(line)
            self.out.flush()
        if event is None:
            return
        self.turn.see(event)
        if event.get("type") == "turn.completed" and self.early_end and self.turn.thread_id:
            if self.rollout.holds_the_turn(self.turn.thread_id):
                self.ended_early = True
                self.cli.stop(signal.SIGTERM)

    def read_events(self) -> bool:
        """Relays every line of the CLI's output; False when nobody reads ours."""
        process = self.cli.process
        assert process is not None and process.stdout is not None
        try:
            for line in iter(process.stdout.readline, b""):
                self.relay(line)
        except BrokenPipeError:
            # Nobody reads the events, nor would the result.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.close(devnull)
            self.cli.stop(signal.SIGINT)
            self.cli.wait()
            end_leftovers()
            say("standard output closed: codex stopped")
            return False
        finally:
            process.stdout.close()
        return True

    def succeeded(self, status: int) -> bool:
        return self.ended_early or (self.turn.completed and self.turn.failure is None
                                    and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0)

    def tell_failure(self, status: int, tee: StderrTee) -> None:
        """Says why the turn failed on standard error, and on the reason channel."""
        said = self.turn.reasons()
        for line in said:
            say(line)
        reason = self.turn.reason() or tee.last_lines()
        if os.WIFSIGNALED(status):
            signum = os.WTERMSIG(status)
            say(f"codex was killed by signal {signum} ({signal_name(signum)})")
        elif os.WEXITSTATUS(status) != 0 and not said:
            say(f"codex exited with status {os.WEXITSTATUS(status)}")
        elif os.WEXITSTATUS(status) == 0 and not said:
            say("codex ended without completing the turn")
            reason = reason or "codex ended without completing the turn"
        self.channels.give_reason(reason)

    def finish(self, status: int, tee: StderrTee) -> int:
        """The outcome: the result line and status 0, or the failure told and
        the CLI's status (1 for a failed turn it ended with 0)."""
        # All of the CLI's standard error first, then this adapter's lines.
        tee.drain()
        if self.succeeded(status):
            self.out.write(result_line(result_value(self.turn.message, self.parse)))
            self.out.flush()
            return 0
        self.tell_failure(status, tee)
        return exit_status(status) or 1

    def run(self, argv: Sequence[str], env: Mapping[str, str], prompt: bytes) -> int:
        become_subreaper()
        tee = self.start(argv, env, prompt)
        if not self.read_events():
            return 1
        status = self.cli.wait()
        end_leftovers()
        return self.finish(status, tee)


# The result


def refuse_constant(name: str) -> Any:
    raise ValueError(name)


def nesting(value: object) -> int:
    """How deep the value's containers nest, counted without recursion, up
    to one beyond MAX_RESULT_DEPTH."""
    deepest = 0
    stack: List[Tuple[object, int]] = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, dict):
            children: List[object] = list(cast("Dict[str, object]", item).values())
        elif isinstance(item, list):
            children = cast("List[object]", item)
        else:
            continue
        deepest = max(deepest, depth)
        if deepest > MAX_RESULT_DEPTH:
            break
        stack.extend((child, depth + 1) for child in children)
    return deepest


def result_value(message: Optional[str], parse: bool) -> Any:
    """The message's text, or with an output schema the JSON value it holds.
    A text that is not JSON, or holds what a JSON line to _tavik cannot
    carry (NaN, a number no double holds, containers nested too deep),
    stays the text."""
    if not parse or message is None:
        return message
    try:
        value = json.loads(message, parse_constant=refuse_constant)
        json.dumps(value, allow_nan=False)
    except (ValueError, RecursionError):
        return message
    return value if nesting(value) <= MAX_RESULT_DEPTH else message


def result_line(value: Any) -> bytes:
    """The turn.result line, always one _tavik reads: U+FFFD stands in for a
    lone surrogate, which UTF-8 cannot carry."""
    text = json.dumps({"type": "turn.result", "result": value}, ensure_ascii=False)
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        data = SURROGATE.sub("\ufffd", text).encode("utf-8")
    return data + b"\n"


# The command line


def parse_contract(arguments: Sequence[str]) -> Tuple[bool, str]:
    """Whether --json-events was given, and the prompt argument (always last)."""
    if not arguments:
        raise Refused(USAGE)
    *flags, prompt = arguments
    for flag in flags:
        if flag not in CONTRACT_FLAGS:
            raise Refused(USAGE)
    return "--json-events" in flags, prompt


def login(cli: Cli, arguments: Sequence[str], env: Mapping[str, str]) -> int:
    """codex login, with the terminal; --device-auth for a machine without a browser."""
    cli.start([find_cli(env), *arguments], cli_environment(env), False)
    return exit_status(cli.wait())


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    cli = Cli()
    Canceller(cli).install()
    env = dict(os.environ)
    channels: Optional[Channels] = None
    try:
        channels = Channels(env)
        if arguments in (["login"], ["login", "--device-auth"]):
            return login(cli, arguments, env)
        events, argument = parse_contract(arguments)
        options, parse = exec_options(env)
        program = find_cli(env)
        prompt = read_prompt(argument, env)
        if sys.stdout is None:
            raise Refused("standard output is not open")
        turn = Exec(cli, channels, events, parse, env, options)
        return turn.run([program, "exec", *options], cli_environment(env), prompt)
    except Refused as refused:
        say(str(refused))
        if channels is not None:
            channels.give_reason(f"{NAME}: {refused}")
        return refused.status


if __name__ == "__main__":
    sys.exit(main())
