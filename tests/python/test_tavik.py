"""tavik.run: what a call returns, the arguments it takes, the errors it raises,
and what the agent gets, against the low-level module on the same agent."""

import concurrent.futures
import errno
import os
import pickle
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import _tavik
import tavik
from tavik_support import (AGENT, LINGERING_AGENT, needs_address_space_limit, needs_spawn_failure_report,
                           run_python)

BENCH = Path(__file__).resolve().parents[2] / "bench"


@pytest.fixture
def output(tmp_path, monkeypatch):
    """Makes the example agent (TAVIK_BIN) print exactly the given bytes."""

    def set_output(data: bytes, exit_code=None):
        path = tmp_path / "output"
        path.write_bytes(data)
        monkeypatch.setenv("TAVIK_BIN", str(AGENT))
        monkeypatch.setenv("EXAMPLE_AGENT_OUTPUT_FILE", str(path))
        if exit_code is not None:
            monkeypatch.setenv("EXAMPLE_AGENT_EXIT", str(exit_code))

    return set_output


# What comes back: the same objects as the low-level module gives.

TRICKY_OUTPUT = "\n".join([
    "banner, not JSON",
    '{"type":"thread.started","thread_id":"t"}',
    '{"b":1,"a":2,"B":3,"\u00e9":4,"n":[1,1.0,-0,-0.0,18446744073709551615,18446744073709551616,'
    '-9223372036854775808,1e2,0.1,9007199254740993.0,5e-324]}',
    '"\\u0000\\t\\"\\\\\u007f\\ud83d\\ude00 caf\u00e9"',
    "[" * 127 + "]" * 127,
    "null", "true", "3",
    '{"type":"turn.result","result":{"nested":[{"x":null}],"text":"\u65e5\u672c"}}',
    "",
]).encode()


def test_result_and_events_equal_the_low_level_module(output):
    output(TRICKY_OUTPUT)
    expected = _tavik.run("p")
    got = tavik.run("p")
    assert isinstance(got, tavik.RunResult)
    assert tuple(got) == expected
    assert got.result == expected[0] and got.events == expected[1]
    # the same values, down to the float bits and the sign of zero
    assert repr(got.events) == repr(expected[1])
    result, events = got
    assert result is not events[-1]["result"] and result == events[-1]["result"]


def test_a_long_stream_comes_back_whole_and_in_order(tmp_path, monkeypatch):
    stream = tmp_path / "stream.jsonl"
    subprocess.run([sys.executable, str(BENCH / "make_event_stream.py"), str(stream),
                    "--size-mib", "3"], check=True, capture_output=True)
    monkeypatch.setenv("TAVIK_BIN", str(AGENT))
    monkeypatch.setenv("EXAMPLE_AGENT_OUTPUT_FILE", str(stream))
    expected = _tavik.run("p")
    got = tavik.run("p")
    assert len(got.events) > 1000  # more than one batch
    assert repr(tuple(got)) == repr(expected)


@pytest.mark.parametrize("events, expected_events", [(True, list), (False, type(None))])
def test_events_flag(monkeypatch, events, expected_events):
    monkeypatch.setenv("TAVIK_BIN", str(AGENT))
    result, listed = tavik.run("hello", events=events)
    assert result["flags"] == {"json_events": events, "json_result": True}
    assert isinstance(listed, expected_events)


def test_canned_result(monkeypatch):
    monkeypatch.setenv("TAVIK_FAKE_RESULT", '{"answer": 42}')
    assert tavik.run("anything") == ({"answer": 42}, None)


def test_prompt_reaches_the_agent_byte_for_byte(record):
    prompt = "-leading dash, 'quotes' $HOME \u00e9\u65e5\U0001f600\nsecond line"
    tavik.run(prompt)
    assert record.args == ["--json-events", "--json-result", prompt]


# What the agent gets: its folder, its environment, descriptors 0 to 2 and
# the default signal dispositions.


def test_cwd_env_and_agent_apply_to_that_call(tmp_path, monkeypatch):
    monkeypatch.setenv("LINGER_MARKER", "from the caller")
    folder = tmp_path / "work"
    folder.mkdir()
    result, _ = tavik.run("p", agent=LINGERING_AGENT, cwd=folder,
                          env={"LINGER_MARKER": "from env"})
    assert result == {"cwd": str(folder), "marker": "from env"}
    # the next call is back to the caller's own
    result, _ = tavik.run("p", agent=LINGERING_AGENT)
    assert result == {"cwd": os.getcwd(), "marker": "from the caller"}
    # None removes a variable of the caller's
    result, _ = tavik.run("p", agent=LINGERING_AGENT, env={"LINGER_MARKER": None})
    assert result["marker"] == ""


def test_relative_cwd_is_taken_from_the_callers_folder(tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path)
    result, _ = tavik.run("p", agent=LINGERING_AGENT, cwd="sub")
    assert result["cwd"] == str(tmp_path / "sub")


def test_missing_cwd_raises_the_systems_error():
    with pytest.raises(FileNotFoundError) as raised:
        tavik.run("p", agent=LINGERING_AGENT, cwd="/nonexistent/folder")
    assert raised.value.filename == "/nonexistent/folder"


def test_agent_gets_only_descriptors_0_to_2_and_the_signals_subprocess_gives(tmp_path):
    # A spare worker starts now, before the caller's settings below change.
    tavik.run("p", agent=LINGERING_AGENT)
    # An inheritable descriptor of the caller, and signals it ignores and blocks.
    keep_read, keep_write = os.pipe()
    os.set_inheritable(keep_write, True)
    old_handler = signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    old_usr2 = signal.signal(signal.SIGUSR2, lambda *_: None)
    old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    try:
        tavik.run("p", agent=LINGERING_AGENT, env={"LINGER_DIR": str(tmp_path)})
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
        signal.signal(signal.SIGUSR1, old_handler)
        signal.signal(signal.SIGUSR2, old_usr2)
        os.close(keep_read)
        os.close(keep_write)
    fds = {int(line.split()[0]) for line in (tmp_path / "fds").read_text().splitlines()}
    # the shell's own descriptor on its script is the one above 2
    assert fds - {0, 1, 2} == {max(fds)} and max(fds) > 2
    status = dict(line.split(":\t") for line in (tmp_path / "status").read_text().splitlines()
                  if ":\t" in line)
    ignored, blocked = int(status["SigIgn"], 16), int(status["SigBlk"], 16)
    def names(mask):
        return {signal.Signals(n).name for n in range(1, 32) if mask & (1 << (n - 1))}

    # as subprocess gives: what the caller ignores, but SIGPIPE and SIGXFSZ,
    # which the interpreter ignores at start-up
    assert names(ignored) == {"SIGUSR1"}
    assert blocked == 0


# Arguments: checked before any process starts, in the interpreter's wording.


@pytest.mark.parametrize("kwargs, error, message", [
    ({"prompt": 1}, TypeError, "run() argument 'prompt' must be str, not int"),
    ({"prompt": None}, TypeError, "run() argument 'prompt' must be str, not NoneType"),
    ({"prompt": b"p"}, TypeError, "run() argument 'prompt' must be str, not bytes"),
    ({"prompt": "p", "events": 1}, TypeError, "run() argument 'events' must be bool, not int"),
    ({"prompt": "p", "timeout": "1"}, TypeError,
     "run() argument 'timeout' must be a number or None, not str"),
    ({"prompt": "p", "timeout": True}, TypeError,
     "run() argument 'timeout' must be a number or None, not bool"),
    ({"prompt": "p", "timeout": -1}, ValueError,
     "run() argument 'timeout' must be a non-negative number, not -1"),
    ({"prompt": "p", "timeout": float("nan")}, ValueError,
     "run() argument 'timeout' must be a non-negative number, not nan"),
    ({"prompt": "p", "cwd": 3}, TypeError,
     "run() argument 'cwd' must be str, os.PathLike or None, not int"),
    ({"prompt": "p", "agent": b"codex"}, TypeError,
     "run() argument 'agent' must be str, os.PathLike or None, not bytes"),
    ({"prompt": "p", "agent": "co\0dex"}, ValueError, "embedded null byte in agent"),
    ({"prompt": "p", "env": [("A", "1")]}, TypeError,
     "run() argument 'env' must be a mapping or None, not list"),
    ({"prompt": "p", "env": {"A": 1}}, TypeError,
     "run() argument 'env': values must be str or None, not int"),
    ({"prompt": "p", "env": {1: "A"}}, TypeError, "run() argument 'env': keys must be str, not int"),
    ({"prompt": "p", "env": {"A=B": "1"}}, ValueError, "illegal environment variable name: 'A=B'"),
    ({"prompt": "p", "env": {"A": "1\0"}}, ValueError,
     "embedded null byte in the environment variable A"),
])
def test_wrong_arguments_start_nothing(record, kwargs, error, message):
    prompt = kwargs.pop("prompt")
    with pytest.raises(error) as raised:
        tavik.run(prompt, **kwargs)
    assert str(raised.value) == message
    assert record.runs == 0


def test_lone_surrogate_raises_the_encoders_error(record):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        tavik.run("\udc00")
    assert record.runs == 0


def test_signatures_are_keyword_only_after_the_prompt(record):
    with pytest.raises(TypeError) as raised:
        tavik.run("p", False)  # type: ignore[call-overload]
    assert str(raised.value) == "run() takes 1 positional argument but 2 were given"
    assert record.runs == 0


# Errors: every RuntimeError of the low-level module, typed, with its text.


ERROR_CASES = [
    # (name, agent environment, prompt, class, attributes)
    ("not found", {"TAVIK_BIN": "/nonexistent/codex"}, "p", tavik.AgentStartError,
     {"errno": errno.ENOENT}),
    ("empty name", {"TAVIK_BIN": ""}, "p", tavik.AgentStartError, {"errno": errno.ENOENT}),
    ("not executable", {"TAVIK_BIN": str(Path(__file__))}, "p", tavik.AgentStartError,
     {"errno": errno.EACCES}),
    ("nul in prompt", {}, "a\0b", tavik.AgentStartError, {"errno": None}),
    ("prompt too long", {}, "x" * 131072, tavik.AgentStartError, {"errno": errno.E2BIG}),
    ("exit status", {"EXAMPLE_AGENT_EXIT": "3"}, "p", tavik.AgentFailed,
     {"returncode": 3, "signal": None, "core_dumped": False}),
    ("signal", {"EXAMPLE_AGENT_SIGNAL": "KILL"}, "p", tavik.AgentFailed,
     {"returncode": None, "signal": 9, "core_dumped": False}),
    ("not UTF-8", {"EXAMPLE_AGENT_OUTPUT": "ok \udcff"}, "p", tavik.AgentOutputError, {}),
    ("no result", {"EXAMPLE_AGENT_OUTPUT": '{"type":"turn.started"}\n'}, "p",
     tavik.AgentOutputError, {}),
    ("bad canned result", {"TAVIK_FAKE_RESULT": "[1"}, "p", tavik.FakeResultError, {}),
]


# The start failures that posix_spawn must report to be seen as such.
START_FAILURES = ("not found", "empty name", "not executable", "prompt too long")


@pytest.mark.parametrize("name, environment, prompt, kind, attributes", [
    pytest.param(*case, id=case[0],
                 marks=[needs_spawn_failure_report] if case[0] in START_FAILURES else [])
    for case in ERROR_CASES])
def test_each_low_level_error_becomes_its_class_with_the_same_text(
        monkeypatch, name, environment, prompt, kind, attributes):
    monkeypatch.setenv("TAVIK_BIN", str(AGENT))
    for key, value in environment.items():
        # os.environ takes the bytes a surrogate escape stands for
        monkeypatch.setenv(key, value)
    with pytest.raises(RuntimeError) as expected:
        _tavik.run(prompt)
    with pytest.raises(kind) as raised:
        tavik.run(prompt)
    error = raised.value
    assert type(error) is kind
    assert isinstance(error, (tavik.AgentError, RuntimeError, tavik.TavikError))
    assert str(error) == str(expected.value)
    for attribute, value in attributes.items():
        assert getattr(error, attribute) == value
    # They cross processes as they are (a process pool, a Dask worker).
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is kind and str(copy) == str(error)
    assert {a: getattr(copy, a) for a in attributes} == attributes


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="address-space limits do not work under AddressSanitizer")
@needs_address_space_limit
def test_internal_failure_of_the_worker_module_is_the_packages_class(tmp_path):
    # Output beyond the address space the worker is given: the module runs
    # out of memory while it collects it.
    agent = tmp_path / "flood"
    agent.write_text("#!/bin/sh\nhead -c 2000000000 /dev/zero\n")
    agent.chmod(0o755)
    script = f"""
import resource, sys
import tavik
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (400 << 20), resource.RLIM_INFINITY))
try:
    tavik.run("p", agent={str(agent)!r})
except Exception as error:
    sys.exit("caught as Exception: %r" % error)
except tavik.InternalFailure as error:
    assert tavik.InternalFailure.__bases__ == (BaseException,)
    print("failure:", error)
"""
    done = run_python(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "failure: out of memory while collecting the output of codex\n"
    assert "_tavik: internal failure: out of memory" in done.stderr



@pytest.mark.parametrize("kind", [tavik.AgentTimeout, tavik.WorkerError, tavik.RemoteError])
def test_the_packages_own_errors_pickle_with_their_facts(kind):
    error = {tavik.AgentTimeout: lambda: tavik.AgentTimeout("codex did not finish", 1.5),
             tavik.WorkerError: lambda: tavik.WorkerError("the worker died", -9),
             tavik.RemoteError: lambda: tavik.RemoteError("mod.Odd", "text", "tb")}[kind]()
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is kind and str(copy) == str(error)
    assert copy.__dict__ == error.__dict__


def test_error_classes_keep_the_builtin_ones():
    assert issubclass(tavik.AgentTimeout, TimeoutError)
    assert issubclass(tavik.AgentTimeout, tavik.TavikError)
    assert not issubclass(tavik.AgentTimeout, RuntimeError)
    for kind in (tavik.AgentStartError, tavik.AgentFailed, tavik.AgentOutputError,
                 tavik.FakeResultError, tavik.WorkerError):
        assert issubclass(kind, RuntimeError) and issubclass(kind, tavik.TavikError)
    assert tavik.InternalFailure.__bases__ == (BaseException,)
    assert str(tavik.AgentTimeout("codex did not finish within 1 seconds", 1.0)) == \
        "codex did not finish within 1 seconds"


def test_an_exception_that_cannot_cross_arrives_with_its_name_and_text():
    from tavik._answer import remote_exception

    class Local(Exception):
        pass

    rebuilt = remote_exception("builtins", "KeyError", "'x'", "", pickle.dumps(KeyError("x")))
    assert type(rebuilt) is KeyError and rebuilt.args == ("x",)
    lost = remote_exception("somewhere.else", "Odd", "what happened", "Traceback ...",
                            b"not a pickle")
    assert type(lost) is tavik.RemoteError
    assert (lost.type_name, lost.message, str(lost)) == (
        "somewhere.else.Odd", "what happened", "somewhere.else.Odd: what happened")
    assert lost.remote_traceback == "Traceback ..."
    assert isinstance(remote_exception("m", "Local", "t", "", None), tavik.RemoteError)


# Where the worker comes from.


@pytest.mark.parametrize("how", ["sys.path", "PYTHONPATH"])
def test_worker_finds_the_package_where_the_caller_did(tmp_path, how):
    # A copy of both modules in a folder that only a sys.path change made at
    # run time, or PYTHONPATH, names; the interpreter starts without
    # site-packages.
    folder = tmp_path / "elsewhere"
    folder.mkdir()
    import shutil

    shutil.copytree(Path(tavik.__file__).parent, folder / "tavik")
    shutil.copy(_tavik.__file__, folder)
    script = f"""
import sys
if {how == "sys.path"}:
    sys.path.insert(0, {str(folder)!r})
import tavik, _tavik
assert tavik.__file__.startswith({str(folder)!r}), tavik.__file__
import os
os.environ["TAVIK_FAKE_RESULT"] = "[1]"
print(tavik.run("p"))
"""
    env = dict(os.environ)
    if how == "PYTHONPATH":
        env["PYTHONPATH"] = str(folder)
    done = subprocess.run([sys.executable, "-S", "-c", script], capture_output=True, text=True,
                          timeout=60, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "RunResult(result=[1], events=None)\n"


@pytest.mark.parametrize("executable", ["", "/bin/true", "/nonexistent/python3"])
def test_embedded_interpreter_without_a_python_executable_gets_one_clear_error(executable):
    script = f"""
import sys, tavik
sys.executable = {executable!r}
try:
    tavik.run("p")
except tavik.WorkerError as error:
    print(error)
"""
    done = run_python(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("cannot start a worker process: tavik runs each call in a new "
                           f"process of this Python interpreter, and sys.executable "
                           f"({executable!r}) is not one (an embedded interpreter?)\n")


# The caller stays free.


def test_other_threads_run_while_a_call_waits(tmp_path):
    # The agent waits until the caller's other thread has done its work: a
    # call that held the interpreter lock would never return.
    signal_file = tmp_path / "started.other"
    done = threading.Event()

    def other():
        signal_file.write_text("")
        done.set()

    agent = tmp_path / "agent"
    agent.write_text(f"#!/bin/sh\nwhile [ ! -e {signal_file} ]; do sleep 0.05; done\n"
                     "echo '{\"type\":\"turn.result\",\"result\":\"after the thread\"}'\n")
    agent.chmod(0o755)
    timer = threading.Timer(0.3, other)
    timer.start()
    try:
        assert tavik.run("p", agent=agent, timeout=60).result == "after the thread"
    finally:
        timer.cancel()
    assert done.is_set()


def test_a_thread_pool_runs_calls_side_by_side(tmp_path):
    # Each agent waits until all four have started: they finish only when
    # they ran at the same time.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        calls = [pool.submit(tavik.run, str(n), agent=LINGERING_AGENT, timeout=90,
                             env={"LINGER_DIR": str(tmp_path), "LINGER_BARRIER": "4"})
                 for n in range(4)]
        results = [call.result() for call in calls]
    assert len(list(tmp_path.glob("started.*"))) == 4
    assert all(result.result["cwd"] == os.getcwd() for result in results)


def test_auth_runs_the_login_in_this_process(record, monkeypatch):
    assert tavik.auth() is None
    assert record.args == ["login"]
    monkeypatch.setenv("EXAMPLE_AGENT_EXIT", "3")
    with pytest.raises(tavik.AgentFailed) as raised:
        tavik.auth()
    assert (str(raised.value), raised.value.returncode) == ("codex exited with exit status: 3", 3)
    with pytest.raises(ValueError, match="Only the 'codex' provider"):
        tavik.auth("other")
    with pytest.raises(TypeError, match=r"auth\(\) argument 'provider' must be str or None, "
                                        "not int"):
        tavik.auth(5)  # type: ignore[arg-type]


def test_public_names_are_documented():
    assert tavik.__version__
    for name in tavik.__all__:
        assert getattr(tavik, name).__doc__, name
