"""tavik-codex, the adapter between _tavik's agent contract and the codex
CLI's exec mode, run against a stand-in for the CLI."""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import _tavik
from tavik_support import state, wait_for, wait_until

ADAPTER = Path(sys.executable).parent / "tavik-codex"
STANDIN = Path(__file__).resolve().parent / "agents" / "codex_cli_standin.py"
TYPING_CONFIG = Path(__file__).resolve().parents[1] / "typing" / "mypy.ini"
THREAD_ID = "0199a213-81c0-7800-8aa1-bbab2a035a53"
USAGE = ("tavik-codex: usage: tavik-codex [--json-events] [--json-result] PROMPT, "
         "or tavik-codex login [--device-auth]")
SANDBOX_REFUSED = ("tavik-codex: TAVIK_CODEX_SANDBOX: 'full' is not one of read-only, "
                   "workspace-write, danger-full-access")

pytestmark = pytest.mark.skipif(
    not ADAPTER.exists(),
    reason=f"the console script tavik-codex is not installed next to {sys.executable} "
           "(install the wheel into this interpreter's environment)")


class Standin:
    """The stand-in CLI with a fresh record directory, and the adapter run against it."""

    def __init__(self, directory):
        self.directory = directory
        directory.mkdir()

    def env(self, **variables):
        env = dict(os.environ)
        # The adapter's own flushing is what passes each event on at once.
        env.pop("PYTHONUNBUFFERED", None)
        env.update(TAVIK_CODEX_BIN=str(STANDIN), CODEX_STANDIN_RECORD=str(self.directory),
                   CODEX_HOME=str(self.directory.parent / "codex-home"))
        # The stand-in runs on python3 from PATH: this interpreter's own first,
        # since a tree may hold no python3 of its own (Debian's sid tree).
        env["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), env.get("PATH", os.defpath)])
        env.update(variables)
        return env

    def run(self, *args, input=b"", cwd=None, pass_fds=(), **variables):
        return subprocess.run([str(ADAPTER), *args], input=input, capture_output=True, cwd=cwd,
                              env=self.env(**variables), pass_fds=pass_fds, timeout=120)

    def start(self, *args, pass_fds=(), **variables):
        return subprocess.Popen([str(ADAPTER), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env(**variables), pass_fds=pass_fds,
                                start_new_session=True)

    def read(self, name):
        return (self.directory / name).read_bytes()

    @property
    def ran(self):
        return (self.directory / "argv").exists()

    @property
    def argv(self):
        return [os.fsdecode(a) for a in self.read("argv").split(b"\0")[:-1]]

    @property
    def environ(self):
        pairs = (entry.partition(b"=") for entry in self.read("environ").split(b"\0")[:-1])
        return {os.fsdecode(name): os.fsdecode(value) for name, _, value in pairs}

    @property
    def fds(self):
        return [line.partition(" ")[2] for line in self.read("fds").decode().splitlines()]

    @property
    def events(self):
        return self.read("events").splitlines(keepends=True)

    @property
    def pid(self):
        return int(self.read("ids").split()[0])

    @property
    def parent_pid(self):
        return int(self.read("ids").split()[1])

    def wait_until_ready(self, process):
        wait_for((self.directory / "ready").exists, "the stand-in got ready", 60, process=process)

    def release(self):
        (self.directory / "release").write_bytes(b"")


@pytest.fixture
def codex(tmp_path):
    return Standin(tmp_path / "record")


@pytest.fixture
def through_tavik(codex, monkeypatch):
    """_tavik with the adapter as its agent and the stand-in behind it."""
    for name, value in codex.env(TAVIK_BIN=str(ADAPTER)).items():
        monkeypatch.setenv(name, value)
    return codex


def result_line(result):
    return {"type": "turn.result", "result": result}


def memfd_holding(data):
    fd = os.memfd_create("prompt", 0)
    os.write(fd, data)
    os.lseek(fd, 0, os.SEEK_SET)
    os.set_inheritable(fd, True)
    return fd


def wait_gone(pid):
    """Waits until the process is gone or a zombie (the hang guard is generous)."""
    return wait_until(lambda: state(pid) in (None, "Z", "X"), 30)


LONG_REPLY = 'Done: café ✓, "quoted", a backslash \\ and\nsecond line'


@pytest.mark.parametrize(
    "flags, replies, warning, result",
    [
        pytest.param(["--json-events", "--json-result"], ["Looking at it.", LONG_REPLY], "", LONG_REPLY,
                     id="events-and-result"),
        pytest.param(["--json-events"], ["only message"], "", "only message", id="events-only-flag"),
        pytest.param(["--json-events", "--json-result"], [], "", None, id="no-agent-message"),
        pytest.param(["--json-events", "--json-result"], ["Done."], "Falling back to the read-only sandbox",
                     "Done.", id="error-item-is-a-warning"),
    ],
)
def test_events_pass_through_in_order_then_the_last_agent_message(codex, flags, replies, warning, result):
    done = codex.run(*flags, "the prompt", CODEX_STANDIN_REPLIES=json.dumps(replies),
                     CODEX_STANDIN_WARNING=warning, CODEX_STANDIN_STDERR="codex: a note on stderr\n")
    assert (done.returncode, done.stderr) == (0, b"codex: a note on stderr\n")
    lines = done.stdout.splitlines(keepends=True)
    assert lines[:-1] == codex.events
    assert json.loads(lines[-1]) == result_line(result)


@pytest.mark.parametrize("flags", [["--json-result"], []], ids=["result-flag", "no-flags"])
def test_without_json_events_only_the_result_line_is_printed(codex, flags):
    done = codex.run(*flags, "the prompt")
    assert done.returncode == 0
    assert [json.loads(line) for line in done.stdout.splitlines()] == [result_line("Done.")]


def test_tavik_run_gets_the_result_and_every_event(through_tavik):
    result, events = _tavik.run("the prompt")
    assert result == "Done."
    assert events == [json.loads(line) for line in through_tavik.events] + [result_line("Done.")]
    assert events[0] == {"type": "thread.started", "thread_id": THREAD_ID}
    assert _tavik.run("the prompt", json_events=False) == ("Done.", None)


def test_each_event_is_passed_on_while_the_cli_still_runs(codex):
    adapter = codex.start("--json-events", "--json-result", "p", CODEX_STANDIN_HOLD="1")
    try:
        codex.wait_until_ready(adapter)
        readable, _, _ = select.select([adapter.stdout], [], [], 60)
        assert readable, "no event came through while the CLI ran"
        first = adapter.stdout.readline()
        assert json.loads(first) == {"type": "thread.started", "thread_id": THREAD_ID}
    finally:
        codex.release()
        out, _ = adapter.communicate(timeout=120)
    assert adapter.returncode == 0
    assert json.loads(out.splitlines()[-1]) == result_line("Done.")


def test_a_long_prompt_and_much_early_output_do_not_deadlock(codex):
    # The stand-in prints 300 KiB before it reads its standard input; the
    # adapter must read that while it writes 120 KiB of prompt.
    prompt = "x" * (120 << 10)
    done = codex.run("--json-events", "--json-result", prompt, CODEX_STANDIN_EARLY="300",
                     CODEX_STANDIN_EVENTS="5000")
    assert done.returncode == 0, done.stderr
    assert codex.read("stdin") == prompt.encode()
    lines = done.stdout.splitlines(keepends=True)
    assert len(lines) == len(codex.events) + 1 > 10_000
    assert lines[:-1] == codex.events


FAILURE = "stream disconnected before completion: rate limit reached, try again in 2s"


@pytest.mark.parametrize(
    "kind, cli_exit, message",
    [
        pytest.param("turn.failed", "0", f"tavik-codex: codex turn failed: {FAILURE}", id="turn-failed"),
        pytest.param("error", "0", f"tavik-codex: codex error: {FAILURE}", id="error"),
        pytest.param("turn.failed", "1", f"tavik-codex: codex turn failed: {FAILURE}",
                     id="turn-failed-cli-exit-1"),
    ],
)
def test_a_failed_turn_ends_non_zero_with_its_message(codex, kind, cli_exit, message):
    done = codex.run("--json-events", "--json-result", "p", CODEX_STANDIN_FAIL=kind,
                     CODEX_STANDIN_MESSAGE=FAILURE, CODEX_STANDIN_EXIT=cli_exit)
    assert (done.returncode, done.stderr.decode()) == (1, message + "\n")
    assert b"turn.result" not in done.stdout


@pytest.mark.parametrize(
    "variables, returncode, result",
    [
        pytest.param({}, 0, "Done.", id="agent-message"),
        pytest.param({"CODEX_STANDIN_FAIL": "turn.failed"}, 1, None, id="turn-failed"),
        pytest.param({"CODEX_STANDIN_FAIL": "error"}, 1, None, id="error"),
    ],
)
def test_event_types_written_with_escapes_count_the_same(codex, variables, returncode, result):
    done = codex.run("--json-events", "--json-result", "p", CODEX_STANDIN_ESCAPE_TYPES="1", **variables)
    assert b"\\u0" in done.stdout
    assert done.returncode == returncode, done.stderr
    if result is None:
        assert b"turn.result" not in done.stdout
    else:
        assert json.loads(done.stdout.splitlines()[-1]) == result_line(result)


@pytest.mark.parametrize("kind", ["turn.failed", "error"])
def test_a_failed_turn_fails_tavik_run(through_tavik, monkeypatch, capfd, kind):
    monkeypatch.setenv("CODEX_STANDIN_FAIL", kind)
    monkeypatch.setenv("CODEX_STANDIN_MESSAGE", FAILURE)
    with pytest.raises(RuntimeError) as caught:
        _tavik.run("p")
    assert str(caught.value) == "codex exited with exit status: 1"
    assert FAILURE in capfd.readouterr().err


@pytest.mark.parametrize(
    "variables, returncode, message, tavik_message",
    [
        pytest.param({"CODEX_STANDIN_EXIT": "3"}, 3, "tavik-codex: codex exited with status 3\n",
                     "codex exited with exit status: 3", id="exit-3"),
        pytest.param({"CODEX_STANDIN_SIGNAL": "9"}, -9, "tavik-codex: codex was killed by signal 9 (SIGKILL)\n",
                     "codex exited with signal: 9 (SIGKILL)", id="sigkill"),
        pytest.param({"CODEX_STANDIN_SIGNAL": "10"}, -10,
                     "tavik-codex: codex was killed by signal 10 (SIGUSR1)\n",
                     "codex exited with signal: 10 (SIGUSR1)", id="sigusr1"),
    ],
)
def test_the_cli_end_is_passed_on(codex, through_tavik, monkeypatch, variables, returncode, message,
                                  tavik_message):
    # Without a rollout that holds the turn, the adapter waits for the CLI's end.
    variables = dict(variables, CODEX_STANDIN_ROLLOUT="0")
    done = codex.run("--json-events", "--json-result", "p", **variables)
    assert (done.returncode, done.stderr.decode()) == (returncode, message)
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(RuntimeError) as caught:
        _tavik.run("p")
    assert str(caught.value) == tavik_message


@pytest.mark.parametrize(
    "variables, expected",
    [
        pytest.param({}, ["--json", "-"], id="none"),
        pytest.param({"TAVIK_CODEX_MODEL": "gpt-5-codex"}, ["--model=gpt-5-codex", "--json", "-"], id="model"),
        pytest.param({"TAVIK_CODEX_SANDBOX": "workspace-write"}, ["--sandbox=workspace-write", "--json", "-"],
                     id="sandbox"),
        pytest.param({"TAVIK_CODEX_RESUME": THREAD_ID}, ["--json", "resume", THREAD_ID, "-"], id="resume"),
        pytest.param({"TAVIK_CODEX_OUTPUT_SCHEMA": "schema.json"}, ["--output-schema=schema.json", "--json", "-"],
                     id="output-schema"),
        pytest.param({"TAVIK_CODEX_IMAGES": "a.png:b c.png"}, ["--image=a.png", "--image=b c.png", "--json", "-"],
                     id="images"),
        pytest.param({"TAVIK_CODEX_IMAGES": "-dash.png"}, ["--image=-dash.png", "--json", "-"],
                     id="image-named-like-an-option"),
        pytest.param({"TAVIK_CODEX_ARGS": "-c 'model_reasoning_effort=\"high\"' --skip-git-repo-check"},
                     ["-c", 'model_reasoning_effort="high"', "--skip-git-repo-check", "--json", "-"], id="args"),
        pytest.param({"TAVIK_CODEX_ARGS": "--image a.png"}, ["--image", "a.png", "--json", "-"],
                     id="args-ending-with-an-image"),
        pytest.param({"TAVIK_CODEX_ARGS": ""}, ["--json", "-"], id="args-empty"),
        pytest.param(
            {"TAVIK_CODEX_MODEL": "o3", "TAVIK_CODEX_SANDBOX": "read-only", "TAVIK_CODEX_RESUME": THREAD_ID,
             "TAVIK_CODEX_OUTPUT_SCHEMA": "schema.json", "TAVIK_CODEX_IMAGES": "a.png",
             "TAVIK_CODEX_ARGS": "--full-auto"},
            ["--image=a.png", "--model=o3", "--sandbox=read-only", "--output-schema=schema.json", "--full-auto",
             "--json", "resume", THREAD_ID, "-"],
            id="all"),
    ],
)
def test_options_reach_the_cli(codex, tmp_path, variables, expected):
    for name in ("a.png", "b c.png", "-dash.png", "schema.json"):
        (tmp_path / name).write_bytes(b"{}")
    done = codex.run("--json-result", "the prompt", cwd=tmp_path, **variables)
    assert done.returncode == 0, done.stderr
    assert codex.argv == [str(STANDIN), "exec", *expected]
    assert codex.read("stdin") == b"the prompt"


@pytest.mark.parametrize(
    "args, variables, returncode, message",
    [
        pytest.param([], {}, 2, USAGE, id="no-arguments"),
        pytest.param(["--json", "p"], {}, 2, USAGE, id="unknown-flag"),
        pytest.param(["login", "--browser"], {}, 2, USAGE, id="unknown-login-flag"),
        pytest.param(["p"], {"TAVIK_CODEX_SANDBOX": "full"}, 2, SANDBOX_REFUSED, id="sandbox"),
        pytest.param(["p"], {"TAVIK_CODEX_MODEL": ""}, 2, "tavik-codex: TAVIK_CODEX_MODEL is empty",
                     id="model-empty"),
        pytest.param(["p"], {"TAVIK_CODEX_IMAGES": "a.png:"}, 2,
                     "tavik-codex: TAVIK_CODEX_IMAGES holds an empty file name", id="image-empty"),
        pytest.param(["p"], {"TAVIK_CODEX_IMAGES": "a.png:missing.png"}, 2,
                     "tavik-codex: TAVIK_CODEX_IMAGES: no such file: 'missing.png'", id="image-missing"),
        pytest.param(["p"], {"TAVIK_CODEX_IMAGES": "x,y.png"}, 2,
                     "tavik-codex: TAVIK_CODEX_IMAGES: a file name with a comma cannot be passed: 'x,y.png'",
                     id="image-comma"),
        pytest.param(["p"], {"TAVIK_CODEX_OUTPUT_SCHEMA": "missing.json"}, 2,
                     "tavik-codex: TAVIK_CODEX_OUTPUT_SCHEMA: no such file: 'missing.json'", id="schema-missing"),
        pytest.param(["p"], {"TAVIK_CODEX_ARGS": "--config 'unclosed"}, 2,
                     "tavik-codex: TAVIK_CODEX_ARGS: No closing quotation", id="args-unbalanced"),
        pytest.param(["p"], {"TAVIK_CODEX_RESUME": "--last"}, 2,
                     "tavik-codex: TAVIK_CODEX_RESUME: not a thread id: '--last'", id="resume-option"),
        pytest.param(["p"], {"TAVIK_CODEX_RESUME": "id\n"}, 2,
                     "tavik-codex: TAVIK_CODEX_RESUME: not a thread id: 'id\\n'", id="resume-newline"),
        pytest.param(["-"], {"TAVIK_PROMPT_FD": "x3"}, 2,
                     "tavik-codex: TAVIK_PROMPT_FD: not a descriptor number: 'x3'", id="prompt-fd-not-a-number"),
        pytest.param(["-"], {"TAVIK_PROMPT_FD": "4000"}, 2,
                     "tavik-codex: TAVIK_PROMPT_FD: cannot read descriptor 4000: Bad file descriptor",
                     id="prompt-fd-not-open"),
        pytest.param(["-"], {"TAVIK_PROMPT_FD": "1"}, 2,
                     "tavik-codex: TAVIK_PROMPT_FD: descriptor 1 is a standard stream", id="prompt-fd-stdout"),
        pytest.param(["p"], {"TAVIK_REASON_FD": "x"}, 2, "tavik-codex: TAVIK_REASON_FD: not a descriptor number: 'x'",
                     id="reason-fd-not-a-number"),
        pytest.param(["p"], {"TAVIK_EVENTS_FD": "2"}, 2, "tavik-codex: TAVIK_EVENTS_FD: descriptor 2 is a standard stream",
                     id="events-fd-stderr"),
        pytest.param(["p"], {"TAVIK_CODEX_BIN": ""}, 2, "tavik-codex: TAVIK_CODEX_BIN is empty", id="bin-empty"),
        pytest.param(["p"], {"TAVIK_CODEX_BIN": "no-such-codex"}, 127,
                     "tavik-codex: cannot find the codex CLI 'no-such-codex' (TAVIK_CODEX_BIN)", id="bin-missing"),
        pytest.param(["p"], {"TAVIK_CODEX_BIN": str(ADAPTER)}, 2,
                     f"tavik-codex: the codex CLI '{ADAPTER}' (TAVIK_CODEX_BIN) is this adapter itself",
                     id="bin-is-the-adapter"),
    ],
)
def test_an_invalid_setting_is_one_line_and_starts_no_cli(codex, tmp_path, args, variables, returncode,
                                                           message):
    (tmp_path / "a.png").write_bytes(b"")
    (tmp_path / "x,y.png").write_bytes(b"")
    done = codex.run(*args, cwd=tmp_path, **variables)
    assert (done.returncode, done.stdout, done.stderr.decode()) == (returncode, b"", message + "\n")
    assert not codex.ran


@pytest.mark.parametrize(
    "reply, schema, result",
    [
        pytest.param('{"answer": 42, "files": ["a.py"]}', True, {"answer": 42, "files": ["a.py"]}, id="json"),
        pytest.param('{"answer": 42}', False, '{"answer": 42}', id="json-without-schema"),
        pytest.param("plain words", True, "plain words", id="not-json"),
        pytest.param('{"answer": 4', True, '{"answer": 4', id="cut-short"),
        pytest.param('{"ratio": NaN}', True, '{"ratio": NaN}', id="nan"),
        pytest.param('{"big": 1e400}', True, '{"big": 1e400}', id="beyond-double"),
        pytest.param("[" * 100_000, True, "[" * 100_000, id="too-deep"),
    ],
)
def test_an_output_schema_makes_the_result_the_json_value(codex, tmp_path, reply, schema, result):
    (tmp_path / "schema.json").write_text('{"type": "object"}')
    variables = {"TAVIK_CODEX_OUTPUT_SCHEMA": "schema.json"} if schema else {}
    done = codex.run("--json-result", "p", cwd=tmp_path, CODEX_STANDIN_REPLIES=json.dumps([reply]), **variables)
    assert (done.returncode, done.stderr) == (0, b"")
    assert json.loads(done.stdout) == result_line(result)


@pytest.mark.parametrize("arguments", [["login"], ["login", "--device-auth"]], ids=["browser", "device"])
@pytest.mark.parametrize("status", [0, 3])
def test_login_passes_through(codex, status, arguments):
    done = codex.run(*arguments, input=b"sk-test-key\n", CODEX_STANDIN_EXIT=str(status),
                     CODEX_STANDIN_STDERR="login: a note\n")
    assert (done.returncode, done.stdout, done.stderr) == (
        status, b"Logged in using the stand-in\n", b"login: a note\n")
    assert codex.argv == [str(STANDIN), *arguments]
    assert codex.read("stdin") == b"sk-test-key\n"


def test_tavik_auth_runs_the_cli_login(through_tavik, monkeypatch):
    assert _tavik.auth() is None
    assert through_tavik.argv == [str(STANDIN), "login"]
    monkeypatch.setenv("CODEX_STANDIN_EXIT", "3")
    with pytest.raises(RuntimeError) as caught:
        _tavik.auth()
    assert str(caught.value) == "codex exited with exit status: 3"


def test_tavik_auth_asks_for_the_device_login(through_tavik, monkeypatch, capfd):
    import tavik

    assert tavik.auth(device_auth=True) is None
    assert through_tavik.argv == [str(STANDIN), "login", "--device-auth"]
    # Unlike the browser login, its output is the user's: it holds the code.
    assert capfd.readouterr().out == "Logged in using the stand-in\n"
    monkeypatch.setenv("CODEX_STANDIN_EXIT", "3")
    with pytest.raises(tavik.AgentFailed) as caught:
        tavik.auth("CODEX", device_auth=True)
    assert (str(caught.value), caught.value.returncode) == ("codex exited with exit status: 3", 3)
    with pytest.raises(ValueError, match="^Only the 'codex' provider is currently supported.$"):
        tavik.auth("other", device_auth=True)
    with pytest.raises(TypeError, match="^auth\\(\\) argument 'device_auth' must be bool, not int$"):
        tavik.auth(device_auth=1)
    monkeypatch.setenv("TAVIK_BIN", str(through_tavik.directory / "missing"))
    with pytest.raises(tavik.AgentStartError) as started:
        tavik.auth(device_auth=True)
    assert (str(started.value), started.value.errno) == (
        "failed to execute codex: No such file or directory (os error 2)", 2)


PROMPTS = [
    pytest.param("naïve café, 日本語 and 🚀", id="non-ascii"),
    pytest.param("--model gpt-4 -", id="leading-dash"),
    pytest.param("line one\nline two\r\n\n", id="newlines"),
    pytest.param("login", id="login-word"),
    pytest.param("", id="empty"),
]


@pytest.mark.parametrize("prompt", PROMPTS)
def test_the_prompt_reaches_the_cli_stdin_byte_for_byte_from_the_command_line(codex, prompt):
    done = codex.run("--json-events", "--json-result", prompt)
    assert done.returncode == 0, done.stderr
    assert codex.read("stdin") == prompt.encode()


@pytest.mark.parametrize("prompt", PROMPTS)
def test_the_prompt_reaches_the_cli_stdin_byte_for_byte_from_the_descriptor(codex, prompt):
    fd = memfd_holding(prompt.encode())
    try:
        done = codex.run("--json-events", "--json-result", "-", pass_fds=(fd,), TAVIK_PROMPT_FD=str(fd))
    finally:
        os.close(fd)
    assert done.returncode == 0, done.stderr
    assert codex.read("stdin") == prompt.encode()
    assert "TAVIK_PROMPT_FD" not in codex.environ
    assert not [target for target in codex.fds if target.startswith("/memfd:")]


def test_a_mebibyte_prompt_through_the_descriptor_is_on_no_command_line(codex):
    marker = "secret-prompt-marker "
    prompt = (marker * ((1 << 20) // len(marker) + 1)).encode()[: 1 << 20]
    fd = memfd_holding(prompt)
    try:
        adapter = codex.start("--json-events", "--json-result", "-", pass_fds=(fd,), TAVIK_PROMPT_FD=str(fd),
                              CODEX_STANDIN_HOLD="1")
    finally:
        os.close(fd)
    try:
        codex.wait_until_ready(adapter)
        assert codex.parent_pid == adapter.pid
        for pid in (adapter.pid, codex.pid):
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
            assert b"secret" not in cmdline
        adapter_fds = [os.readlink(f"/proc/{adapter.pid}/fd/{n}") for n in os.listdir(f"/proc/{adapter.pid}/fd")]
        assert not [target for target in adapter_fds if target.startswith("/memfd:")]
    finally:
        codex.release()
        out, err = adapter.communicate(timeout=120)
    assert adapter.returncode == 0, err
    assert codex.read("stdin") == prompt
    assert json.loads(out.splitlines()[-1]) == result_line("Done.")


@pytest.mark.parametrize(
    "signum, target, on_signal",
    [
        pytest.param(signal.SIGTERM, "adapter", "end", id="sigterm"),
        pytest.param(signal.SIGINT, "adapter", "end", id="sigint"),
        pytest.param(signal.SIGTERM, "group", "end", id="sigterm-to-the-group"),
        pytest.param(signal.SIGINT, "group", "end", id="sigint-to-the-group"),
        pytest.param(signal.SIGTERM, "adapter", "ignore", id="sigint-ignored-by-the-cli"),
    ],
)
def test_a_cancel_ends_the_cli_and_then_the_adapter_by_that_signal(codex, signum, target, on_signal):
    adapter = codex.start("--json-events", "--json-result", "p", CODEX_STANDIN_HOLD="1",
                          CODEX_STANDIN_ON_SIGNAL=on_signal)
    try:
        codex.wait_until_ready(adapter)
        if target == "group":
            os.killpg(adapter.pid, signum)
        else:
            adapter.send_signal(signum)
        adapter.communicate(timeout=60)
    finally:
        codex.release()
        if adapter.poll() is None:
            adapter.kill()
            adapter.communicate()
    assert adapter.returncode == -signum
    assert wait_gone(codex.pid)
    # The CLI, in a group of its own, gets one SIGINT whatever the cancel:
    # on SIGINT the codex CLI ends its tool commands, on SIGTERM it does not.
    assert codex.read("signals").split() == [str(int(signal.SIGINT)).encode()]


def test_a_killed_adapter_takes_the_cli_with_it(codex):
    adapter = codex.start("--json-result", "p", CODEX_STANDIN_HOLD="1")
    try:
        codex.wait_until_ready(adapter)
        adapter.kill()
        adapter.communicate(timeout=60)
        assert wait_gone(codex.pid)
    finally:
        codex.release()


def test_the_cli_is_codex_on_path_never_tavik_bin(codex, tmp_path):
    # A real codex CLI on the PATH of this test would be run, outside any
    # network namespace: the PATH holds this interpreter alone beside the
    # stand-in.
    if shutil.which("codex", path=os.defpath):
        pytest.skip(f"a codex program lies on {os.defpath}")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "codex").symlink_to(STANDIN)
    python_only = tmp_path / "python"
    python_only.mkdir()
    (python_only / "python3").symlink_to(sys.executable)
    path = f"{bin_dir}{os.pathsep}{python_only}{os.pathsep}{os.defpath}"
    env = codex.env(PATH=path, TAVIK_BIN=str(ADAPTER))
    del env["TAVIK_CODEX_BIN"]
    done = subprocess.run([str(ADAPTER), "--json-result", "p"], env=env, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert codex.argv[:2] == [str(bin_dir / "codex"), "exec"]

    (bin_dir / "codex").unlink()
    env.update(TAVIK_BIN=str(STANDIN))
    done = subprocess.run([str(ADAPTER), "--json-result", "p"], env=env, capture_output=True, timeout=120)
    assert (done.returncode, done.stderr) == (127, b"tavik-codex: cannot find the codex CLI 'codex'\n")


def test_the_adapter_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    # As the installed module: mypy refuses a file path inside site-packages.
    done = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(TYPING_CONFIG), "--cache-dir",
                           str(tmp_path), "--python-version", "3.9", "-m", "tavik.codex_exec"],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def prompt_channel():
    """Where tavik.run has the agent channels, the prompt's is asked for;
    before, tavik gave it to the adapter unasked."""
    import inspect

    import tavik

    return {"channels": ["prompt"]} if "channels" in inspect.signature(tavik.run).parameters else {}


def test_tavik_run_hands_a_mebibyte_prompt_to_the_adapter_on_no_command_line(codex):
    import threading

    import tavik

    marker = "private-prompt-marker "
    prompt = (marker * ((1 << 20) // len(marker) + 1))[: 1 << 20]
    variables = codex.env(CODEX_STANDIN_HOLD="1")
    # The adapter by its bare name, on no folder of PATH: tavik finds the one
    # installed beside this interpreter. The stand-in then needs no python3
    # on PATH either.
    variables["PATH"] = os.defpath
    wrapper = codex.directory.parent / "codex"
    wrapper.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{STANDIN}" "$@"\n')
    wrapper.chmod(0o755)
    variables["TAVIK_CODEX_BIN"] = str(wrapper)
    outcome = {}

    def call():
        try:
            # The general path treats every agent alike: the caller names the
            # adapter (found beside this interpreter) and asks for the channel.
            from tavik._adapter import adapter_program

            outcome["result"] = tavik.run(prompt, agent=adapter_program(variables), env=variables,
                                          timeout=120, channels=["prompt"])
        except BaseException as error:
            outcome["error"] = error

    caller = threading.Thread(target=call)
    caller.start()
    try:
        wait_for((codex.directory / "ready").exists, "the stand-in got ready", 60, process=caller)
        adapter = codex.parent_pid
        for pid in (adapter, codex.pid):
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
            assert b"private-prompt" not in cmdline
        assert Path(f"/proc/{adapter}/cmdline").read_bytes().split(b"\0")[-2] == b"-"
    finally:
        codex.release()
        caller.join(120)
    assert "error" not in outcome, outcome
    result, events = outcome["result"]
    assert result == "Done."
    assert codex.read("stdin") == prompt.encode()
    assert "TAVIK_PROMPT_FD" not in codex.environ
    assert not [target for target in codex.fds if target.startswith("/memfd:")]


def test_other_agents_still_get_the_prompt_on_their_command_line(record):
    import tavik

    tavik.run("on the command line")
    assert record.argv[-1] == "on the command line"
    assert "TAVIK_PROMPT_FD" not in record.environ


class Channels:
    """The reason file and the events pipe that tavik's worker opens for an agent."""

    def __init__(self):
        self.reason = os.memfd_create("reason", 0)
        self.read_end, self.write_end = os.pipe()
        self.chunks = []
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        with open(self.read_end, "rb") as pipe:
            self.chunks.append(pipe.read())

    @property
    def variables(self):
        return {"TAVIK_REASON_FD": str(self.reason), "TAVIK_EVENTS_FD": str(self.write_end)}

    @property
    def fds(self):
        return (self.reason, self.write_end)

    def close(self):
        """The events and the reason, once the adapter has ended."""
        os.close(self.write_end)
        self.reader.join()
        os.lseek(self.reason, 0, os.SEEK_SET)
        reason = os.read(self.reason, 1 << 20).decode()
        os.close(self.reason)
        return b"".join(self.chunks), reason


def run_with_channels(codex, *args, **variables):
    channels = Channels()
    try:
        done = codex.run(*args, pass_fds=channels.fds, **channels.variables, **variables)
    finally:
        events, reason = channels.close()
    return done, events, reason


NOTICE = "Reconnecting... 1/5 (stream disconnected before completion: the model failed)"


@pytest.mark.parametrize("flags", [["--json-events", "--json-result"], ["--json-result"]],
                         ids=["json-events", "result-only"])
def test_every_cli_event_goes_to_the_events_channel_as_it_comes(codex, flags):
    done, events, reason = run_with_channels(codex, *flags, "p", CODEX_STANDIN_NOTICE=NOTICE)
    assert (done.returncode, reason) == (0, ""), done.stderr
    assert events.splitlines(keepends=True) == codex.events
    # The channels are the adapter's: the CLI gets neither them nor their names.
    assert not {"TAVIK_REASON_FD", "TAVIK_EVENTS_FD"} & set(codex.environ)
    opened = [line.split(" ", 1) for line in codex.read("fds").decode().splitlines()]
    assert not [target for fd, target in opened if int(fd) > 2 and target.startswith(("/memfd:", "pipe:"))]
    stdout = done.stdout.splitlines(keepends=True)
    assert stdout[:-1] == (codex.events if "--json-events" in flags else [])
    assert json.loads(stdout[-1]) == result_line("Done.")


def test_the_events_channel_gets_each_event_while_the_cli_still_runs(codex):
    read_end, write_end = os.pipe()
    adapter = codex.start("--json-result", "p", pass_fds=(write_end,), TAVIK_EVENTS_FD=str(write_end),
                          CODEX_STANDIN_HOLD="1")
    os.close(write_end)
    try:
        with open(read_end, "rb") as channel:
            codex.wait_until_ready(adapter)
            readable, _, _ = select.select([channel], [], [], 60)
            assert readable, "no event came through while the CLI ran"
            assert json.loads(channel.readline()) == {"type": "thread.started", "thread_id": THREAD_ID}
            codex.release()
            rest = channel.read()
    finally:
        codex.release()
        out, _ = adapter.communicate(timeout=120)
    assert adapter.returncode == 0
    assert json.loads(rest.splitlines()[-1])["type"] == "turn.completed"
    assert [json.loads(line) for line in out.splitlines()] == [result_line("Done.")]


def test_a_retry_notice_in_a_completed_turn_is_a_success(codex, through_tavik, monkeypatch):
    done = codex.run("--json-events", "--json-result", "p", CODEX_STANDIN_NOTICE=NOTICE)
    assert (done.returncode, done.stderr) == (0, b"")
    events = [json.loads(line) for line in done.stdout.splitlines()]
    assert {"type": "error", "message": NOTICE} in events
    assert events[-1] == result_line("Done.")
    monkeypatch.setenv("CODEX_STANDIN_NOTICE", NOTICE)
    assert _tavik.run("p", json_events=False) == ("Done.", None)


@pytest.mark.parametrize(
    "variables, returncode, reason",
    [
        pytest.param({"CODEX_STANDIN_FAIL": "turn.failed", "CODEX_STANDIN_MESSAGE": FAILURE}, 1, FAILURE,
                     id="turn-failed"),
        pytest.param({"CODEX_STANDIN_FAIL": "turn.failed", "CODEX_STANDIN_MESSAGE": FAILURE,
                      "CODEX_STANDIN_NOTICE": NOTICE}, 1, FAILURE, id="turn-failed-after-a-notice"),
        pytest.param({"CODEX_STANDIN_FAIL": "error", "CODEX_STANDIN_MESSAGE": FAILURE,
                      "CODEX_STANDIN_NOTICE": NOTICE}, 1, FAILURE, id="last-error"),
        pytest.param({"CODEX_STANDIN_EXIT": "1", "CODEX_STANDIN_ROLLOUT": "0", "CODEX_STANDIN_STDERR":
                      "WARNING: a note\n" + "".join(f"line {n}\n" for n in range(8)) + "\n"}, 1,
                     "line 3\nline 4\nline 5\nline 6\nline 7", id="last-lines-of-stderr"),
        pytest.param({"CODEX_STANDIN_FAIL": "none", "CODEX_STANDIN_ROLLOUT": "0"}, 1,
                     "codex ended without completing the turn", id="no-turn-end"),
        pytest.param({"TAVIK_CODEX_SANDBOX": "full"}, 2, SANDBOX_REFUSED, id="setting"),
        pytest.param({"CODEX_STANDIN_STDERR": "a note\n"}, 0, "", id="success"),
    ],
)
def test_a_failure_writes_its_reason_to_the_reason_channel(codex, variables, returncode, reason):
    done, _, written = run_with_channels(codex, "--json-result", "p", **variables)
    assert done.returncode == returncode, done.stderr
    assert written == (reason + "\n" if reason else "")


def test_the_cli_standard_error_still_reaches_the_caller_whole(codex):
    text = "".join(f"codex: note {n} é\n" for n in range(5000))
    done = codex.run("--json-result", "p", CODEX_STANDIN_STDERR=text, CODEX_STANDIN_EXIT="4",
                     CODEX_STANDIN_ROLLOUT="0")
    assert (done.returncode, done.stderr.decode()) == (4, text + "tavik-codex: codex exited with status 4\n")


@pytest.mark.parametrize(
    "reply, result",
    [
        pytest.param("\ud800 lone", "\ufffd lone", id="lone-surrogate"),
        pytest.param("pair \U0001f680", "pair \U0001f680", id="surrogate-pair"),
    ],
)
def test_the_result_line_always_reaches_the_caller(through_tavik, monkeypatch, reply, result):
    monkeypatch.setenv("CODEX_STANDIN_REPLIES", json.dumps([reply]))
    monkeypatch.setenv("CODEX_STANDIN_RESULT_LINE", "printed by the CLI")
    assert _tavik.run("p", json_events=False) == (result, None)
    value, events = _tavik.run("p")
    assert value == result
    assert events[-1] == result_line(result)


def nested(depth):
    return "[" * (depth - 1) + '{"deep": true}' + "]" * (depth - 1)


@pytest.mark.parametrize("depth, parsed", [(126, True), (127, False), (200, False)])
def test_a_schema_answer_too_deep_for_a_json_line_stays_the_text(through_tavik, monkeypatch, tmp_path, depth,
                                                                   parsed):
    (tmp_path / "schema.json").write_text('{"type": "object"}')
    monkeypatch.setenv("TAVIK_CODEX_OUTPUT_SCHEMA", str(tmp_path / "schema.json"))
    monkeypatch.setenv("CODEX_STANDIN_REPLIES", json.dumps([nested(depth)]))
    result, _ = _tavik.run("p", json_events=False)
    assert result == (json.loads(nested(depth)) if parsed else nested(depth))


@pytest.mark.parametrize(
    "variables, ended",
    [
        pytest.param({}, True, id="rollout-holds-the-turn"),
        pytest.param({"CODEX_STANDIN_ROLLOUT": "0"}, False, id="no-rollout"),
        pytest.param({"TAVIK_CODEX_WAIT_FOR_EXIT": "1"}, False, id="wait-for-exit"),
        pytest.param({"TAVIK_CODEX_ARGS": "-o last.txt"}, False, id="output-last-message"),
        pytest.param({"TAVIK_CODEX_ARGS": "--output-last-message=last.txt"}, False,
                     id="output-last-message-attached"),
    ],
)
def test_the_cli_is_ended_at_turn_completed_once_the_rollout_holds_the_turn(codex, variables, ended):
    done = codex.run("--json-events", "--json-result", "p", CODEX_STANDIN_LINGER="3", CODEX_STANDIN_SPAWN="1",
                     **variables)
    assert (done.returncode, done.stderr) == (0, b"")
    assert json.loads(done.stdout.splitlines()[-1]) == result_line("Done.")
    signals = codex.read("signals") if (codex.directory / "signals").exists() else b""
    assert signals == (f"{int(signal.SIGTERM)}\n".encode() if ended else b"")
    # What the CLI started and left running goes with it, either way.
    assert wait_gone(int(codex.read("spawned")))


@pytest.mark.parametrize("variables", [{}, {"CODEX_STANDIN_EXIT": "1"}, {"CODEX_STANDIN_FAIL": "turn.failed"}],
                         ids=["success", "exit-1", "turn-failed"])
def test_what_the_cli_left_running_ends_with_the_call(codex, variables):
    done = codex.run("--json-result", "p", CODEX_STANDIN_SPAWN="1", CODEX_STANDIN_ROLLOUT="0", **variables)
    assert done.returncode == (0 if not variables else 1), done.stderr
    assert wait_gone(int(codex.read("spawned")))


def test_a_cancel_ends_what_the_cli_started_too(codex):
    adapter = codex.start("--json-result", "p", CODEX_STANDIN_HOLD="1", CODEX_STANDIN_SPAWN="1",
                          CODEX_STANDIN_ON_SIGNAL="ignore")
    try:
        codex.wait_until_ready(adapter)
        adapter.send_signal(signal.SIGTERM)
        adapter.communicate(timeout=60)
    finally:
        codex.release()
    assert adapter.returncode == -signal.SIGTERM
    assert wait_gone(codex.pid)
    assert wait_gone(int(codex.read("spawned")))


def test_the_reason_from_standard_error_leaves_out_the_backtrace_and_warnings(codex):
    stderr = ("WARNING: proceeding, even though we could not create PATH aliases\n"
              "Error: no rollout found for thread id 42\n\nStack backtrace:\n   0: <unknown>\n   1: <unknown>\n")
    done, _, reason = run_with_channels(codex, "--json-result", "p", CODEX_STANDIN_STDERR=stderr,
                                        CODEX_STANDIN_EXIT="1", CODEX_STANDIN_ROLLOUT="0")
    assert (done.returncode, done.stderr.decode()) == (1, stderr + "tavik-codex: codex exited with status 1\n")
    assert reason == "Error: no rollout found for thread id 42\n"
