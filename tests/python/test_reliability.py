"""Robustness: many calls in a row, signals while the agent runs, hostile
output, and a host with a crowded descriptor table."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import _tavik
from conftest import (SPAWN_REPORTS_FAILED_EXEC, assert_no_children, inheritable_fds,
                      needs_address_space_limit, needs_spawn_failure_report, open_fds,
                      run_python)
from tavik_support import status_kib

TURN_RESULT = b'{"type":"turn.result","result":%s}\n'


def write_agent(path, body):
    """A small agent script of the test's own; returns its path as text."""
    path.write_text("#!/bin/sh\n" + textwrap.dedent(body).lstrip())
    path.chmod(0o755)
    return str(path)


def fresh_python(code, env, timeout):
    """Like run_python, with a time limit fit for the case."""
    return subprocess.run([sys.executable, "-c", code], env={**os.environ, **env},
                          capture_output=True, text=True, timeout=timeout)


# Many calls in a row

SOAK_CALLS = 10_000
SOAK_WARM_UP = 500
MANAGED = ("TAVIK_BIN", "TAVIK_FAKE_RESULT", "TAVIK_SKIP_AUTH", "EXAMPLE_AGENT_OUTPUT",
           "EXAMPLE_AGENT_OUTPUT_FILE", "EXAMPLE_AGENT_EXIT", "EXAMPLE_AGENT_SIGNAL")


def returns(value):
    return ("returns", value)


def raises(kind, message):
    return ("raises", kind, message)


def start_failure(environment, call, message):
    """A case whose agent cannot start, left out where a failed start cannot
    be seen as such (see needs_spawn_failure_report)."""
    if not SPAWN_REPORTS_FAILED_EXEC:
        return []
    return [(environment, call, raises(RuntimeError, message))]


class Prompt(str):
    pass


class Opaque:
    pass


def soak_cases(tmp_path, agent):
    """(environment, call, expected) for success and every failure path.

    Expected is ("returns", value) or ("raises", type, message). The argument
    objects are built here, once, so that their reference counts can be
    watched across the whole soak."""
    not_executable = tmp_path / "not-executable"
    not_executable.write_text("#!/bin/sh\nexit 0\n")
    not_executable.chmod(0o644)
    bad_utf8 = tmp_path / "bad-utf8"
    bad_utf8.write_bytes(TURN_RESULT % b"1" + b"\xff")

    arguments = {
        "prompt": "".join(["soak ", "prompt ", "\u00e9"]),
        "subclass_prompt": Prompt("soak subclass prompt"),
        "surrogate_prompt": "".join(["lone ", "\ud800"]),
        "nul_prompt": "".join(["nul ", "\0"]),
        "provider": "".join(["Co", "dex"]),
        "other_provider": "".join(["oth", "er"]),
        "opaque": Opaque(),
        "float_flag": float("1.5"),
    }
    a = arguments
    example = {"TAVIK_BIN": agent}
    run, auth = _tavik.run, _tavik.auth

    # The example agent's own turn, as a first call reports it.
    os.environ["TAVIK_BIN"] = agent
    try:
        example_turn = run(a["prompt"])
        example_turn_without_events = run(a["subclass_prompt"], False)
    finally:
        del os.environ["TAVIK_BIN"]

    child = [
        (example, lambda: run(a["prompt"]), returns(example_turn)),
        (example, lambda: run(a["subclass_prompt"], json_events=False),
         returns(example_turn_without_events)),
        (example, lambda: auth(), returns(None)),
        (example, lambda: auth(a["provider"]), returns(None)),
        *start_failure({"TAVIK_BIN": str(tmp_path / "missing")}, lambda: run(a["prompt"]),
                       "failed to execute codex: No such file or directory (os error 2)"),
        *start_failure({"TAVIK_BIN": str(not_executable)}, lambda: auth(),
                       "failed to execute codex: Permission denied (os error 13)"),
        ({**example, "EXAMPLE_AGENT_EXIT": "3"}, lambda: run(a["prompt"]),
         raises(RuntimeError, "codex exited with exit status: 3")),
        ({**example, "EXAMPLE_AGENT_SIGNAL": "KILL"}, lambda: run(a["prompt"]),
         raises(RuntimeError, "codex exited with signal: 9 (SIGKILL)")),
        ({**example, "EXAMPLE_AGENT_OUTPUT_FILE": str(bad_utf8)}, lambda: run(a["prompt"]),
         raises(RuntimeError, "invalid UTF-8 output: invalid utf-8 sequence of 1 bytes from index 34")),
        ({**example, "EXAMPLE_AGENT_OUTPUT": '{"type":"turn.started"}\n'}, lambda: run(a["prompt"]),
         raises(RuntimeError, "codex output missing turn.result payload")),
    ]
    childless = [
        ({"TAVIK_FAKE_RESULT": '{"a":[1,2.5,"x",null]}'}, lambda: run(a["prompt"], True),
         returns(({"a": [1, 2.5, "x", None]}, None))),
        ({"TAVIK_FAKE_RESULT": '{"a":'}, lambda: run(a["prompt"]),
         raises(RuntimeError, "invalid TAVIK_FAKE_RESULT: EOF while parsing a value at line 1 column 5")),
        ({"TAVIK_SKIP_AUTH": "1"}, lambda: auth(a["other_provider"]), returns(None)),
        (example, lambda: auth(a["other_provider"]),
         raises(ValueError, "Only the 'codex' provider is currently supported.")),
        (example, lambda: run(a["nul_prompt"]),
         raises(RuntimeError, "failed to execute codex: nul byte found in provided data")),
        (example, lambda: run(),
         raises(TypeError, "run() missing 1 required positional argument: 'prompt'")),
        (example, lambda: run(a["opaque"]),
         raises(TypeError, "argument 'prompt': 'Opaque' object cannot be converted to 'PyString'")),
        (example, lambda: run(a["prompt"], json_result=a["float_flag"]),
         raises(TypeError, "argument 'json_result': 'float' object cannot be converted to 'PyBool'")),
        (example, lambda: run(a["prompt"], prompt=a["prompt"]),
         raises(TypeError, "run() got multiple values for argument 'prompt'")),
        (example, lambda: auth(a["opaque"]),
         raises(TypeError, "argument 'provider': 'Opaque' object cannot be converted to 'PyString'")),
        (example, lambda: run(a["surrogate_prompt"]), raises(UnicodeEncodeError, None)),
        ({"TAVIK_FAKE_RESULT": "[]"}, lambda: run(a["prompt"], a["opaque"]),
         raises(TypeError, "argument 'json_events': 'Opaque' object cannot be converted to 'PyBool'")),
    ]
    return child, childless, arguments


def call_case(environment, call, expected):
    for name in MANAGED:
        if name in environment:
            os.environ[name] = environment[name]
        elif name in os.environ:
            del os.environ[name]
    if expected[0] == "returns":
        outcome = call()
        assert outcome == expected[1]
        return
    try:
        call()
    except expected[1] as error:
        if expected[2] is not None:
            assert str(error) == expected[2]
    else:
        pytest.fail(f"no {expected[1].__name__}")


def test_soak_of_every_path_leaves_nothing_behind(tmp_path, agent):
    child, childless, arguments = soak_cases(tmp_path, agent)
    if not SPAWN_REPORTS_FAILED_EXEC:
        warnings.warn("the soak leaves out the failed starts: "
                      + needs_spawn_failure_report.kwargs["reason"])
    # Each round makes every call once, so 10 of every 22 calls start the
    # agent. A start costs a millisecond or more (several under the
    # sanitizers) where the other calls cost microseconds: the share keeps
    # the soak short on a small CI machine and in every interpreter's run.
    rounds = [*child, *childless]
    watched = [*arguments.values()]
    singletons = [None, True, False]

    def soak(count, start):
        for i in range(start, start + count):
            call_case(*rounds[i % len(rounds)])

    try:
        soak(SOAK_WARM_UP, 0)
        fds = open_fds()
        references = [sys.getrefcount(obj) for obj in watched]
        singleton_references = [sys.getrefcount(obj) for obj in singletons]
        resident = status_kib("VmRSS")
        started = time.monotonic()
        soak(SOAK_CALLS, SOAK_WARM_UP)
        seconds = time.monotonic() - started
        grown_kib = status_kib("VmRSS") - resident
    finally:
        for name in MANAGED:
            os.environ.pop(name, None)

    starts = sum(1 for i in range(SOAK_WARM_UP, SOAK_WARM_UP + SOAK_CALLS)
                 if i % len(rounds) < len(child))
    print(f"\nsoak: {SOAK_CALLS} calls, {starts} agent starts, {seconds:.1f} s, "
          f"resident memory grew by {grown_kib} KiB")
    assert open_fds() == fds
    assert_no_children()
    assert [sys.getrefcount(obj) for obj in watched] == references
    if sys.version_info < (3, 12):  # immortal from 3.12 on
        grown = [sys.getrefcount(obj) - before for obj, before in zip(singletons, singleton_references)]
        assert all(g < 100 for g in grown), dict(zip(("None", "True", "False"), grown))
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        # AddressSanitizer holds freed memory back (its quarantine), so
        # resident memory grows under it whatever the module does.
        assert grown_kib < 2048


# Signals while the agent runs

SLOW_AGENT = """
    : > "$MARKERS/started"
    i=0
    while [ $i -lt 40 ]; do
        cat "$CHUNK"
        sleep 0.01
        i=$((i + 1))
    done
    printf '%s\\n' '{"type":"turn.result","result":{"chunks":40}}'
    : > "$MARKERS/done"
"""
CHUNK_LINES = 64
FILL = 1024 - len(b'{"type":"item","fill":""}\n')  # 1 KiB lines


@pytest.fixture
def slow_agent(tmp_path):
    """An agent that writes 40 chunks of 64 KiB of events with pauses between."""
    line = b'{"type":"item","fill":"%s"}\n' % (b"x" * FILL)
    chunk = tmp_path / "chunk"
    chunk.write_bytes(line * CHUNK_LINES)
    markers = tmp_path / "markers"
    markers.mkdir()
    path = write_agent(tmp_path / "slow-agent", SLOW_AGENT)
    return {"TAVIK_BIN": path, "CHUNK": str(chunk), "MARKERS": str(markers)}


ALARM_PRELUDE = r"""
import json, os, signal, sys
import _tavik

def leftovers(fds_before):
    try:
        os.waitpid(-1, os.WNOHANG)
        children = True
    except ChildProcessError:
        children = False
    return {"fds_same": set(os.listdir("/proc/self/fd")) == fds_before, "children": children}
"""

COUNTING_ALARMS = ALARM_PRELUDE + r"""
count = 0
def handler(signum, frame):
    global count
    count += 1
signal.signal(signal.SIGALRM, handler)
fds = set(os.listdir("/proc/self/fd"))
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
result, events = _tavik.run("p")
signal.setitimer(signal.ITIMER_REAL, 0, 0)
print(json.dumps({"count": count, "result": result, "events": len(events),
                  "fill": sum(len(e.get("fill", "")) for e in events), **leftovers(fds)}))
"""

RAISING_ALARM = ALARM_PRELUDE + r"""
class Alarm(Exception):
    pass
raised = None
checking = False
started = os.path.join(os.environ["MARKERS"], "started")
def handler(signum, frame):
    # Raises once, and only once the agent runs: from then on the module
    # holds the interpreter until the agent has ended.
    global raised, checking
    if raised is not None or checking:
        # A tick inside os.stat below runs this handler there (the stat
        # result's arithmetic checks for signals), and os.stat (of 3.11 at
        # least) carries on past an exception raised there, leaving it set.
        return
    checking = True
    try:
        agent_started = os.path.exists(started)
    finally:
        checking = False
    if agent_started:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        raised = Alarm("tick")
        raise raised
signal.signal(signal.SIGALRM, handler)
fds = set(os.listdir("/proc/self/fd"))
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    _tavik.run("p")
except Alarm as error:
    frames = []
    tb = error.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_filename)
        tb = tb.tb_next
    outcome = {"same": error is raised, "agent_done": os.path.exists(
        os.path.join(os.environ["MARKERS"], "done")),
        "in_json": any(os.sep + "json" + os.sep in name for name in frames)}
else:
    outcome = {"returned": True}
signal.setitimer(signal.ITIMER_REAL, 0, 0)
print(json.dumps({**outcome, **leftovers(fds)}))
"""


def test_alarm_every_millisecond_while_agent_writes_slowly(slow_agent):
    done = run_python(COUNTING_ALARMS, env=slow_agent)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report.pop("count") > 0
    assert report == {"result": {"chunks": 40}, "events": 40 * CHUNK_LINES + 1,
                      "fill": 40 * CHUNK_LINES * FILL, "fds_same": True, "children": False}


def test_exception_from_alarm_handler_reaches_caller_unchanged(slow_agent):
    done = run_python(RAISING_ALARM, env=slow_agent)
    assert done.returncode == 0, done.stderr
    # The handler's exception surfaces once Python code runs again, which is
    # the conversion by json.loads after the agent has ended.
    assert json.loads(done.stdout) == {"same": True, "agent_done": True, "in_json": True,
                                       "fds_same": True, "children": False}


IGNORED_SIGCHLD = ALARM_PRELUDE + r"""
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
fds = set(os.listdir("/proc/self/fd"))
try:
    _tavik.run("p")
except RuntimeError as error:
    outcome = {"error": str(error)}
else:
    outcome = {"returned": True}
outcome["agent_done"] = os.path.exists(os.path.join(os.environ["MARKERS"], "done"))
print(json.dumps({**outcome, **leftovers(fds)}))
"""

# Only shell builtins: the agent starts no process of its own, which the
# ignored SIGCHLD it inherits would disturb.
BUILTIN_WRITER = """
    line=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
    line=$line$line$line$line$line$line$line$line$line$line$line$line$line$line$line$line
    i=0
    while [ $i -lt 1100 ]; do
        printf '%s\\n' "$line"
        i=$((i + 1))
    done
    printf '%s\\n' '{"type":"turn.result","result":1}'
    : > "$MARKERS/done"
"""


def test_ignored_sigchld_fails_after_draining_output(tmp_path):
    markers = tmp_path / "markers"
    markers.mkdir()
    environment = {"TAVIK_BIN": write_agent(tmp_path / "agent", BUILTIN_WRITER), "MARKERS": str(markers)}
    done = run_python(IGNORED_SIGCHLD, env=environment)
    assert done.returncode == 0, done.stderr
    # About 1.1 MB went through a 64 KiB pipe: the agent finished only
    # because the module kept reading.
    assert json.loads(done.stdout) == {
        "error": "failed to execute codex: No child processes (os error 10)",
        "agent_done": True, "fds_same": True, "children": False}


@pytest.mark.parametrize(
    "body",
    [
        """
        printf '%s\\n' '{"type":"turn.result","result":"early"}'
        exec >&-
        sleep 1
        : > "$MARKERS/done"
        """,
        """
        printf '%s\\n' '{"type":"turn.result","result":"early"}'
        sleep 1 &
        : > "$MARKERS/done"
        """,
    ],
    ids=["agent-closes-stdout-and-runs-on", "background-process-holds-stdout"],
)
def test_call_returns_only_after_output_closed_and_agent_reaped(tmp_path, monkeypatch, body):
    markers = tmp_path / "markers"
    markers.mkdir()
    monkeypatch.setenv("TAVIK_BIN", write_agent(tmp_path / "agent", body))
    monkeypatch.setenv("MARKERS", str(markers))
    fds = open_fds()
    started = time.monotonic()
    outcome = _tavik.run("p", False)
    elapsed = time.monotonic() - started
    assert outcome == ("early", None)
    assert (markers / "done").exists()
    assert elapsed >= 1.0  # the sleep is a lower bound of the call, not a speed target
    assert open_fds() == fds
    assert_no_children()


STOPPED_AGENT = """
    printf '%s\\n' '{"type":"turn.result","result":"resumed"}'
    exec >&-
    # Continued from outside after a while, and again until it has gone, so
    # that it cannot stay stopped.
    ( sleep 0.5; while kill -CONT $$ 2>/dev/null; do sleep 0.2; done ) &
    kill -STOP $$
    : > "$MARKERS/done"
"""


def test_agent_stopped_after_closing_stdout_is_waited_for_until_it_exits(tmp_path, monkeypatch):
    markers = tmp_path / "markers"
    markers.mkdir()
    monkeypatch.setenv("TAVIK_BIN", write_agent(tmp_path / "agent", STOPPED_AGENT))
    monkeypatch.setenv("MARKERS", str(markers))
    started = time.monotonic()
    assert _tavik.run("p", False) == ("resumed", None)
    # It was stopped until continued: the call outlasted the helper's pause.
    assert time.monotonic() - started >= 0.5
    assert (markers / "done").exists()
    assert_no_children()


def test_calls_from_several_threads_each_get_their_own_outcome(agent, monkeypatch):
    monkeypatch.setenv("TAVIK_BIN", agent)
    expected = _tavik.run("p")
    fds = open_fds()
    failures = []

    def calls():
        for i in range(40):
            try:
                if i % 3 == 0:
                    assert _tavik.run("p") == expected
                elif i % 3 == 1:
                    assert _tavik.auth() is None
                else:
                    try:
                        _tavik.run("p", json_events=1)
                    except TypeError as error:
                        assert str(error) == "argument 'json_events': 'int' object cannot be converted to 'PyBool'"
            except BaseException as error:  # noqa: BLE001 - reported below
                failures.append(repr(error))

    # Switch threads as often as the interpreter can: inside the conversions'
    # Python code, between one thread's agent and the next.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=calls) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []
    assert open_fds() == fds
    assert_no_children()


# At exit, CPython before 3.14 ends a daemon thread that wants the lock back by
# unwinding it (pthread_exit) from inside whatever Python code it was running,
# through every frame of the module on the way. Each script leaves a thread in
# Python code that the module called; the object collected during shutdown
# keeps the interpreter busy long enough for the thread to be ended there.
# From 3.14 on such a thread is held where it is until the process ends.
AT_EXIT = r"""
import gc, os, sys, threading, time, _tavik

def busy(seconds):
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        pass

class Linger:
    def __del__(self, monotonic=time.monotonic):
        start = monotonic()
        while monotonic() - start < 0.3:
            pass

gc.disable()
linger = Linger()
linger.cycle = linger
del linger

class Dropped:
    def __del__(self):
        busy(2)
"""

DAEMON_AT_EXIT = {
    # Inside json.loads, on the canned result and on the agent's events.
    "json.loads of the fake result": r"""
os.environ["TAVIK_FAKE_RESULT"] = "[" + ",".join(['{"k":"v"}'] * 200_000) + "]"
threading.Thread(target=lambda: [_tavik.run("x") for _ in iter(int, 1)], daemon=True).start()
time.sleep(0.1)
""",
    "json.loads of the events": r"""
threading.Thread(target=lambda: [_tavik.run("x") for _ in iter(int, 1)], daemon=True).start()
time.sleep(0.1)
""",
    # The result is released inside the module once the events fail to convert.
    "dropped result": r"""
import json
calls = []
def loads(text):
    calls.append(text)
    if len(calls) == 1:
        return Dropped()
    raise ValueError("no events")
json.loads = loads
threading.Thread(target=_tavik.run, args=("x",), daemon=True).start()
time.sleep(0.5)
""",
    # A low-level thread hands its own keyword dictionary to the call; binding
    # empties it, so the module's argument slot holds the last reference.
    "dropped argument": r"""
import _thread
class Meta(type):
    @property
    def __module__(cls):
        time.sleep(0.45)
        arguments.clear()
        return "elsewhere"
class Argument(Dropped, metaclass=Meta):
    pass
arguments = {"prompt": "x", "json_events": Argument()}
_thread.start_new_thread(_tavik.run, (), arguments)
time.sleep(0.5)
""",
    # The report of an internal failure (memory refused) goes to a slow
    # Python-level standard error.
    "failure report": r"""
import resource
class SlowStream:
    def write(self, text):
        busy(2)
        return len(text)
    def flush(self):
        pass
os.environ["TAVIK_FAKE_RESULT"] = '"' + "a" * (300 << 20) + '"'
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (150 << 20), resource.RLIM_INFINITY))
sys.stderr = SlowStream()
threading.Thread(target=_tavik.run, args=("x",), daemon=True).start()
time.sleep(0.5)
""",
}


@pytest.mark.parametrize("case", [
    pytest.param(case, marks=needs_address_space_limit) if case == "failure report" else case
    for case in DAEMON_AT_EXIT])
def test_exit_while_a_daemon_thread_is_inside_run_is_clean(tmp_path, agent, case):
    if case == "failure report" and "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("address-space limits do not work under AddressSanitizer")
    events = tmp_path / "events"
    events.write_bytes(b'{"k":"v"}\n' * 200_000 + TURN_RESULT % b"1")
    env = {"TAVIK_BIN": agent, "EXAMPLE_AGENT_OUTPUT_FILE": str(events)}
    for _ in range(10):
        done = subprocess.run([sys.executable, "-c", AT_EXIT + DAEMON_AT_EXIT[case]],
                              env={**os.environ, **env}, capture_output=True, text=True,
                              timeout=60)
        assert (done.returncode, done.stderr) == (0, "")


# Ctrl-C at a terminal: SIGINT to the whole process group reaches the agent
# and the caller alike, while the agent waits. Each case runs in a fresh
# interpreter in a session of its own, whose group the signal is sent to.

CTRL_C_CALLS = {
    # Uncaught, the interrupt ends the program as Ctrl-C does, the agent's
    # failure shown as its context.
    "run": "import _tavik\n_tavik.run('p')\n",
    "auth": "import _tavik\n_tavik.auth()\n",
    # A handler that raises nothing runs, and leaves the agent's failure to the call.
    "quiet handler": textwrap.dedent("""
        import signal, _tavik
        signal.signal(signal.SIGINT, lambda number, frame: print("handler ran", flush=True))
        try:
            _tavik.run("p")
        except RuntimeError as error:
            print("caught:", error, flush=True)
        """),
}
INTERRUPTED_TRACEBACK = """RuntimeError: codex exited with signal: 2 (SIGINT)

During handling of the above exception, another exception occurred:

Traceback (most recent call last):
"""


@pytest.mark.parametrize("case", list(CTRL_C_CALLS))
def test_ctrl_c_while_the_agent_waits_raises_the_interrupt_after_the_failure(tmp_path, case):
    started = tmp_path / "started"
    agent = write_agent(tmp_path / "agent", f"""
        : > '{started}'
        exec sleep 60
        """)
    process = subprocess.Popen([sys.executable, "-c", CTRL_C_CALLS[case]],
                               env={**os.environ, "TAVIK_BIN": agent}, start_new_session=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not started.exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert started.exists(), "the agent did not start"
        os.killpg(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
    if case == "quiet handler":
        assert (process.returncode, stdout, stderr) == (
            0, "handler ran\ncaught: codex exited with signal: 2 (SIGINT)\n", "")
        return
    assert process.returncode == -signal.SIGINT, stderr
    assert stdout == ""
    # 3.13 and later also show the line's source between the two.
    assert stderr.startswith(INTERRUPTED_TRACEBACK + '  File "<string>", line 2, in <module>\n')
    assert stderr.endswith("\nKeyboardInterrupt\n"), stderr


# Hostile output, each in a fresh interpreter whose peak memory is reported

HOSTILE = r"""
import json, os
import _tavik
try:
    result, events = _tavik.run("p", **json.loads(os.environ["RUN_FLAGS"]))
except RuntimeError as error:
    summary = {"error": str(error)}
else:
    summary = eval(os.environ["SUMMARY"])
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(json.dumps({"summary": summary, "peak_kib": peak}))
"""

MIB = 1 << 20
FILLER = "a line of filler that is not JSON"
BIG_SIZE = 512 * MIB
LINE_SIZE = 100 * MIB
TAIL_FILL = 64 * MIB


def hostile(body, summary, flags=None):
    return {"body": body, "summary": summary, "flags": flags or {}}


HOSTILE_CASES = {
    "512-mib-of-output": hostile(
        f"""
        yes '{FILLER}' | head -c {BIG_SIZE}
        printf '\\n%s\\n' '{{"type":"turn.result","result":"after 512 MiB"}}'
        """,
        "{'result': result, 'events': events}"),
    "one-100-mib-line": hostile(
        f"""
        printf '%s' '{{"type":"turn.result","result":"'
        head -c {LINE_SIZE} /dev/zero | tr '\\0' x
        printf '%s\\n' '"}}'
        """,
        "{'length': len(result), 'xs': result.count('x'), 'events': len(events),"
        " 'same': events[0]['result'] == result}"),
    "a-million-tiny-lines": hostile(
        """
        seq 1000000
        printf '%s\\n' '{"type":"turn.result","result":"tiny"}'
        """,
        "{'result': result, 'events': len(events), 'ends': events[:2] + events[-2:]}"),
    "lines-nested-a-million-deep": hostile(
        """
        head -c 1000000 /dev/zero | tr '\\0' '['
        head -c 1000000 /dev/zero | tr '\\0' ']'
        echo
        yes '{"a":' | head -n 1000000 | tr -d '\\n'
        echo
        printf '%s\\n' '{"type":"turn.result","result":"deep"}'
        """,
        "{'result': result, 'events': events}"),
    "invalid-last-byte": hostile(
        f"""
        yes '{FILLER}' | head -c {TAIL_FILL}
        printf '\\n%s\\n' '{{"type":"turn.result","result":1}}'
        printf '\\377'
        """,
        "None"),
    "incomplete-last-sequence": hostile(
        f"""
        yes '{FILLER}' | head -c {TAIL_FILL}
        printf '\\n%s\\n' '{{"type":"turn.result","result":1}}'
        printf '\\342\\202'
        """,
        "None"),
}
RESULT_LINE = len(b'\n{"type":"turn.result","result":1}\n')
HOSTILE_EXPECTED = {
    "512-mib-of-output": {"result": "after 512 MiB",
                          "events": [{"type": "turn.result", "result": "after 512 MiB"}]},
    "one-100-mib-line": {"length": LINE_SIZE, "xs": LINE_SIZE, "events": 1, "same": True},
    "a-million-tiny-lines": {"result": "tiny", "events": 1_000_001,
                             "ends": [1, 2, 1_000_000, {"type": "turn.result", "result": "tiny"}]},
    "lines-nested-a-million-deep": {"result": "deep",
                                    "events": [{"type": "turn.result", "result": "deep"}]},
    "invalid-last-byte": {"error": "invalid UTF-8 output: invalid utf-8 sequence of 1 bytes "
                                   f"from index {TAIL_FILL + RESULT_LINE}"},
    "incomplete-last-sequence": {"error": "invalid UTF-8 output: incomplete utf-8 byte sequence "
                                          f"from index {TAIL_FILL + RESULT_LINE}"},
}


@pytest.mark.parametrize(
    "name",
    [pytest.param(name, marks=pytest.mark.big) if name.startswith("512") else name
     for name in HOSTILE_CASES],
)
def test_hostile_output(tmp_path, record_property, name):
    case = HOSTILE_CASES[name]
    environment = {"TAVIK_BIN": write_agent(tmp_path / "agent", case["body"]),
                   "RUN_FLAGS": json.dumps(case["flags"]), "SUMMARY": case["summary"]}
    done = fresh_python(HOSTILE, environment, timeout=900)
    assert done.returncode == 0, done.stderr[-5000:]
    report = json.loads(done.stdout)
    peak_mib = report["peak_kib"] / 1024
    record_property("peak_memory_mib", round(peak_mib))
    print(f"\n{name}: peak memory of the interpreter that ran it: {peak_mib:.0f} MiB")
    assert report["summary"] == HOSTILE_EXPECTED[name]


# A crowded descriptor table


def test_agent_inherits_exactly_the_inheritable_descriptors(record):
    extra = [os.open("/dev/null", os.O_RDONLY) for _ in range(1000)]
    try:
        kept = extra[len(extra) // 2]
        os.set_inheritable(kept, True)
        expected = inheritable_fds()
        assert kept in expected and not expected & (set(extra) - {kept})
        _tavik.run("p")
    finally:
        for fd in extra:
            os.close(fd)
    fds = record.fds
    # The shell keeps its script open on a descriptor of its own.
    script = os.path.realpath(record.executable)
    own = {fd for fd, target in fds.items() if target == script}
    assert len(own) <= 1
    assert set(fds) - own == expected
    assert fds[0] == "/dev/null" and fds[kept] == "/dev/null"
    assert fds[1].startswith("pipe:")
    # Neither end of the runner's pipe is there but as standard output.
    assert [fd for fd, target in fds.items() if target == fds[1]] == [1]
