"""tavik.Codex against the stand-in CLI: each option reaching `codex exec`,
the checks made before any process starts, the conversation of a thread,
output schemas and the turn's outcome."""

import asyncio
import datetime
import json
import os
import stat
import sys
import threading
import time
from pathlib import Path

import pytest

import tavik
from tavik._options import render_config

STANDIN = Path(__file__).resolve().parent / "agents" / "codex_cli_standin.py"
ADAPTER = Path(sys.executable).parent / "tavik-codex"
THREAD_ID = "0199a213-81c0-7800-8aa1-bbab2a035a53"

pytestmark = pytest.mark.skipif(
    not ADAPTER.exists(),
    reason=f"the console script tavik-codex is not installed next to {sys.executable} "
           "(install the wheel into this interpreter's environment)")


class Record:
    """What the stand-in CLI wrote about its last start."""

    def __init__(self, directory):
        self.directory = directory
        directory.mkdir()

    def env(self, **variables):
        # The stand-in runs on python3 from PATH: this interpreter's first.
        path = os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", os.defpath)])
        return {"CODEX_STANDIN_RECORD": str(self.directory), "PATH": path, **variables}

    def codex(self, **options):
        variables = options.pop("variables", {})
        return tavik.Codex(codex_path=STANDIN, env=self.env(**variables), **options)

    @property
    def ran(self):
        return (self.directory / "argv").exists()

    @property
    def options(self):
        """The arguments after `exec`."""
        argv = [os.fsdecode(a) for a in (self.directory / "argv").read_bytes().split(b"\0")[:-1]]
        assert argv[:2] == [str(STANDIN), "exec"]
        return argv[2:]

    @property
    def stdin(self):
        return (self.directory / "stdin").read_bytes().decode()

    def wait_until_ready(self):
        deadline = time.monotonic() + 60
        while not (self.directory / "ready").exists():
            assert time.monotonic() < deadline, "the stand-in never got ready"
            time.sleep(0.01)

    def release(self):
        (self.directory / "release").write_bytes(b"")


@pytest.fixture
def record(tmp_path):
    return Record(tmp_path / "record")


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "screen.png"
    path.write_bytes(b"\x89PNG\r\n\x1a\n")
    return path


@pytest.fixture
def schema_file(tmp_path):
    path = tmp_path / "schema.json"
    path.write_text('{"type": "object"}')
    return path


# Each option, from the client, the thread or the turn, and what the CLI gets.
OPTIONS = [
    pytest.param({}, {}, {}, ["--json", "-"], id="none"),
    pytest.param({"model": "gpt-5-codex"}, {}, {}, ["--model=gpt-5-codex", "--json", "-"], id="model"),
    pytest.param({"sandbox": "workspace-write"}, {}, {}, ["--sandbox=workspace-write", "--json", "-"],
                 id="sandbox"),
    pytest.param({"skip_git_repo_check": True}, {}, {}, ["--skip-git-repo-check", "--json", "-"],
                 id="skip-git-repo-check"),
    pytest.param({"skip_git_repo_check": False}, {}, {}, ["--json", "-"], id="no-skip-git-repo-check"),
    pytest.param({"config": {"model_reasoning_effort": "high", "features": {"web_search": True}}},
                 {}, {},
                 ["--config=model_reasoning_effort=\"high\"", "--config=features.web_search=true",
                  "--json", "-"], id="config"),
    pytest.param({"model": "a", "sandbox": "read-only", "config": {"x": 1, "y": 2}},
                 {"model": "b", "config": {"y": 3}}, {},
                 ["--model=b", "--sandbox=read-only", "--config=x=1", "--config=y=3", "--json", "-"],
                 id="thread-overrides-client"),
    pytest.param({"skip_git_repo_check": True}, {"skip_git_repo_check": False}, {},
                 ["--json", "-"], id="thread-switches-off"),
    pytest.param({}, {}, {"images": ["IMAGE", "IMAGE"]},
                 ["--image=IMAGE", "--image=IMAGE", "--json", "-"], id="images"),
    pytest.param({}, {}, {"output_schema": "SCHEMA"}, ["--output-schema=SCHEMA", "--json", "-"],
                 id="schema-path"),
    pytest.param({"model": "m"}, {"resume": THREAD_ID}, {},
                 ["--model=m", "--json", "resume", THREAD_ID, "-"], id="resume-thread"),
]


@pytest.mark.parametrize("client, thread, turn, expected", OPTIONS)
def test_each_option_reaches_the_cli(record, image, schema_file, client, thread, turn, expected):
    codex = record.codex(**client)
    thread = dict(thread)
    resume = thread.pop("resume", None)
    conversation = codex.resume_thread(resume, **thread) if resume else codex.start_thread(**thread)
    turn = {key: ([image] * 2 if key == "images" else schema_file) for key in turn}
    conversation.run("the prompt", **turn)
    replace = {"IMAGE": str(image), "SCHEMA": str(schema_file)}
    assert record.options == [
        word.replace("IMAGE", replace["IMAGE"]).replace("SCHEMA", replace["SCHEMA"]) for word in expected]
    assert record.stdin == "the prompt"


def test_the_working_folder_and_the_program_are_the_clients(record, tmp_path, monkeypatch):
    (tmp_path / "work").mkdir()
    (tmp_path / "bin").mkdir()
    program = tmp_path / "bin" / "codex-wrapped"
    program.write_text(f'#!/bin/sh\npwd > "$CODEX_STANDIN_RECORD/cwd"\nexec python3 {STANDIN} "$@"\n')
    program.chmod(0o755)
    monkeypatch.chdir(tmp_path)
    codex = tavik.Codex(cwd="work", codex_path="bin/codex-wrapped", env=record.env())
    monkeypatch.chdir("/")  # relative paths were taken when the client was made
    assert codex.start_thread().run("p").final_response == "Done."
    assert (record.directory / "cwd").read_text() == f"{tmp_path / 'work'}\n"
    assert record.options == ["--json", "-"]


def test_the_processs_own_option_variables_do_not_reach_the_cli(record, monkeypatch):
    monkeypatch.setenv("TAVIK_CODEX_MODEL", "from-the-environment")
    monkeypatch.setenv("TAVIK_CODEX_ARGS", "--oss")
    monkeypatch.setenv("TAVIK_CODEX_RESUME", THREAD_ID)
    record.codex().start_thread().run("p")
    assert record.options == ["--json", "-"]


def test_a_thread_takes_its_id_from_the_first_turn_and_resumes_it(record):
    thread = record.codex(model="m").start_thread()
    assert thread.id is None
    first = thread.run("first")
    assert thread.id == THREAD_ID
    assert record.options == ["--model=m", "--json", "-"]
    second = asyncio.run(thread.arun("second"))
    assert record.options == ["--model=m", "--json", "resume", THREAD_ID, "-"]
    assert record.stdin == "second"
    assert first.final_response == second.final_response == "Done."


def test_a_turn_gives_the_response_items_usage_and_every_cli_event(record):
    turn = record.codex(variables={"CODEX_STANDIN_EVENTS": "1",
                                   "CODEX_STANDIN_WARNING": "a warning"}).start_thread().run("p")
    assert turn.final_response == "Done."
    assert turn.usage == {"input_tokens": 1200, "cached_input_tokens": 200, "output_tokens": 80}
    assert [item["type"] for item in turn.items] == [
        "command_execution", "agent_message", "agent_message", "error", "todo_list"]
    assert turn.items[0]["aggregated_output"] == "0\n"
    printed = [json.loads(line) for line in (record.directory / "events").read_bytes().splitlines()]
    assert turn.events == printed  # the adapter's turn.result line is not one of them
    assert turn.events[-1]["type"] == "turn.completed"


@pytest.mark.parametrize("kind", ["turn.failed", "error"])
def test_a_failed_turn_raises_and_the_thread_goes_on(record, kind):
    thread = record.codex(variables={"CODEX_STANDIN_FAIL": kind,
                                     "CODEX_STANDIN_MESSAGE": "the model is gone"}).start_thread()
    with pytest.raises(tavik.AgentFailed) as raised:
        thread.run("p")
    assert raised.value.returncode == 1
    assert (raised.value.reason, str(raised.value)) == (
        "the model is gone", "codex exited with exit status: 1: the model is gone")
    assert raised.value.events[-1]["type"] == kind
    # Free for the next turn, which the stand-in fails the same way.
    with pytest.raises(tavik.AgentFailed):
        thread.run("again")


def test_a_thread_runs_one_turn_at_a_time(record):
    thread = record.codex(variables={"CODEX_STANDIN_HOLD": "1"}).start_thread()
    outcome = []
    running = threading.Thread(target=lambda: outcome.append(thread.run("first")))
    running.start()
    try:
        record.wait_until_ready()
        with pytest.raises(RuntimeError, match="a turn of this thread is still running"):
            thread.run("second")
    finally:
        record.release()
        running.join(60)
    assert outcome[0].final_response == "Done."
    assert record.stdin == "first"


def test_a_dict_schema_is_a_private_file_for_the_turn_only(record):
    schema = {"type": "object", "properties": {"answer": {"type": "integer"}},
              "required": ["answer"], "additionalProperties": False}
    thread = record.codex(variables={"CODEX_STANDIN_HOLD": "1",
                                     "CODEX_STANDIN_REPLIES": json.dumps(['{"answer": 42}'])}
                          ).start_thread()
    outcome = []
    running = threading.Thread(target=lambda: outcome.append(thread.run("p", output_schema=schema)))
    running.start()
    try:
        record.wait_until_ready()
        option = [word for word in record.options if word.startswith("--output-schema=")]
        path = Path(option[0].partition("=")[2])
        assert json.loads(path.read_text()) == schema
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
    finally:
        record.release()
        running.join(60)
    assert outcome[0].final_response == {"answer": 42}
    assert not path.exists()


def test_a_schema_file_is_removed_when_the_turn_fails(record, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "private"))
    (tmp_path / "private").mkdir()
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", None)
    thread = record.codex(variables={"CODEX_STANDIN_FAIL": "turn.failed"}).start_thread()
    with pytest.raises(tavik.AgentFailed):
        thread.run("p", output_schema={"type": "object"})
    assert any(word.startswith(f"--output-schema={tmp_path / 'private'}") for word in record.options)
    assert list((tmp_path / "private").iterdir()) == []


def test_a_model_class_validates_the_final_response(record):
    pydantic = pytest.importorskip("pydantic")

    class Answer(pydantic.BaseModel):
        answer: int
        why: str

    reply = '{"answer": 42, "why": "it is"}'
    codex = record.codex(variables={"CODEX_STANDIN_REPLIES": json.dumps([reply])})
    turn = codex.start_thread().run("p", output_schema=Answer)
    assert turn.final_response == Answer(answer=42, why="it is")
    codex = record.codex(variables={"CODEX_STANDIN_REPLIES": json.dumps(['{"answer": "many"}'])})
    with pytest.raises(pydantic.ValidationError):
        codex.start_thread().run("p", output_schema=Answer)


# Wrong arguments: raised before any process starts, naming the parameter.
WRONG = [
    ("client", {"model": 5}, TypeError, "Codex() argument 'model' must be str or None, not int"),
    ("client", {"model": ""}, ValueError, "Codex() argument 'model' must be a non-empty text"),
    ("client", {"sandbox": "full"}, ValueError,
     "Codex() argument 'sandbox' must be one of 'read-only', 'workspace-write', "
     "'danger-full-access', not 'full'"),
    ("client", {"skip_git_repo_check": 1}, TypeError,
     "Codex() argument 'skip_git_repo_check' must be bool or None, not int"),
    ("client", {"cwd": 3}, TypeError, "Codex() argument 'cwd' must be str or os.PathLike[str], not int"),
    ("client", {"codex_path": b"codex"}, TypeError,
     "Codex() argument 'codex_path' must be str or os.PathLike[str], not bytes"),
    ("client", {"env": {"TAVIK_CODEX_MODEL": "m"}}, ValueError,
     "Codex() argument 'env' may not set TAVIK_CODEX_MODEL: it is set by the client's options"),
    ("client", {"env": {"A": 1}}, TypeError, "Codex() argument 'env': values must be str or None, not int"),
    ("client", {"config": [("a", 1)]}, TypeError, "Codex() argument 'config' must be a dict or None, not list"),
    ("thread", {"sandbox": "none"}, ValueError, "start_thread() argument 'sandbox' must be one of"),
    ("resume", {"thread_id": "--last"}, ValueError,
     "resume_thread() argument 'thread_id' is not a thread id: '--last'"),
    ("resume", {"thread_id": None}, TypeError, "resume_thread() argument 'thread_id' must be str, not NoneType"),
    ("turn", {"prompt": b"p"}, TypeError, "run() argument 'prompt' must be str, not bytes"),
    ("turn", {"timeout": -1}, ValueError, "run() argument 'timeout' must be a non-negative number"),
    ("turn", {"images": "a.png"}, TypeError, "run() argument 'images' must be a list or tuple of paths, not str"),
    ("turn", {"images": ["missing.png"]}, ValueError, "run() argument 'images': no such file:"),
    ("turn", {"images": ["a,b.png"]}, ValueError, "run() argument 'images': a path with ':' or ',' cannot"),
    ("turn", {"output_schema": "missing.json"}, ValueError, "run() argument 'output_schema': no such file:"),
    ("turn", {"output_schema": {"a": {1, 2}}}, TypeError, "run() argument 'output_schema' is not JSON:"),
    ("turn", {"output_schema": {"a": float("nan")}}, ValueError, "run() argument 'output_schema' is not JSON:"),
    ("turn", {"output_schema": int}, TypeError, "run() argument 'output_schema' must be a dict, a path or a class"),
    ("turn", {"output_schema": 3}, TypeError, "run() argument 'output_schema' must be a dict, a path, a pydantic"),
]


@pytest.mark.parametrize("where, arguments, error, message", WRONG,
                         ids=[f"{w}-{'-'.join(a)}" for w, a, _, _ in WRONG])
def test_wrong_arguments_raise_before_any_process_starts(record, tmp_path, monkeypatch, where,
                                                         arguments, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        if where == "client":
            tavik.Codex(**arguments)
        elif where == "thread":
            record.codex().start_thread(**arguments)
        elif where == "resume":
            record.codex().resume_thread(**arguments)
        else:
            call = {"prompt": "p", **arguments}
            record.codex().start_thread().run(call.pop("prompt"), **call)
    assert str(raised.value).startswith(message), str(raised.value)
    assert not record.ran


def toml_reader():
    """tomllib, or before 3.11 the tomli it grew from."""
    try:
        import tomllib
    except ImportError:
        tomllib = pytest.importorskip("tomli", reason="no TOML reader: tomllib is 3.11+, tomli "
                                                      "is not installed")
    return tomllib


# config: each value as the TOML literal that reads back as that value.
TOML_VALUES = [
    "text", 'quote " and \\ backslash', "line\nfeed\ttab\x00nul\x7f", "ünïcode ✓", 0, -(1 << 63),
    (1 << 63) - 1, 1.5, -0.0, 1e300, 5e-324, True, False, [], [1, "two", [3.0]],
    datetime.date(2024, 2, 29), datetime.datetime(2024, 2, 29, 12, 30, 5, 250000),
    datetime.datetime(2024, 2, 29, 12, 30, tzinfo=datetime.timezone.utc), datetime.time(7, 8, 9),
]


@pytest.mark.parametrize("value", TOML_VALUES, ids=repr)
def test_config_values_are_toml_literals_that_read_back_the_same(value):
    tomllib = toml_reader()
    ((key, literal),) = render_config("Codex", "config", {"key": value})
    assert key == "key"
    read = tomllib.loads(f"key = {literal}")["key"]
    assert read == value and type(read) is type(value)


def test_config_special_floats_and_tables():
    assert render_config("Codex", "config", {"a": float("inf"), "b": -float("inf"),
                                             "c": float("nan")}) == (
        ("a", "inf"), ("b", "-inf"), ("c", "nan"))
    assert render_config("Codex", "config", {
        "shell_environment_policy": {"inherit": "all", "set": {"A": "1"}},
        "projects": {"/srv/app": {"trust_level": "trusted"}},
        "empty": {},
        "tools": [{"name": "x", "the key": 1}],
        "features.web_search": True,
    }) == (
        ("shell_environment_policy.inherit", '"all"'),
        ("shell_environment_policy.set.A", '"1"'),
        ("projects", '{"/srv/app" = {trust_level = "trusted"}}'),
        ("empty", "{}"),
        ("tools", '[{name = "x", "the key" = 1}]'),
        ("features.web_search", "true"),
    )


def test_config_reads_back_as_the_nested_dict():
    tomllib = toml_reader()
    config = {"a": {"b": {"c": 1, "d": [True]}}, "e.f": "g", "h": {"/x y": {"i": 2.5}}}
    text = "\n".join(f"{key} = {value}" for key, value in render_config("Codex", "config", config))
    assert tomllib.loads(text) == {"a": {"b": {"c": 1, "d": [True]}}, "e": {"f": "g"},
                                   "h": {"/x y": {"i": 2.5}}}


looped = []
looped.append(looped)

CONFIG_REFUSED = [
    ({"a": None}, TypeError, "Codex() argument 'config': TOML has no value of type NoneType"),
    ({"a": b"x"}, TypeError, "Codex() argument 'config': TOML has no value of type bytes"),
    ({"a": {1: 2}}, TypeError, "Codex() argument 'config': keys must be str, not int"),
    ({"a": [{None: 1}]}, TypeError, "Codex() argument 'config': keys must be str, not NoneType"),
    ({"a": 1 << 63}, ValueError, "Codex() argument 'config': TOML integers are 64-bit"),
    ({"a": "\ud800"}, ValueError, "Codex() argument 'config': a text with a lone surrogate"),
    ({"a": datetime.time(1, tzinfo=datetime.timezone.utc)}, ValueError,
     "Codex() argument 'config': TOML times have no offset"),
    ({"a": looped}, ValueError, "Codex() argument 'config': a value that holds itself"),
    ({"/srv/app": 1}, ValueError, "Codex() argument 'config': '/srv/app' is not a dotted path"),
    ({"a..b": 1}, ValueError, "Codex() argument 'config': 'a..b' is not a dotted path"),
    ({"": 1}, ValueError, "Codex() argument 'config': keys must not be empty"),
    ({"a.b": 1, "a": {"b": 2}}, ValueError, "Codex() argument 'config' sets 'a.b' twice"),
    ({"a": {}, "a.b": 2}, ValueError, "Codex() argument 'config' sets 'a' twice"),
]


@pytest.mark.parametrize("config, error, message", CONFIG_REFUSED, ids=lambda v: repr(v)[:40])
def test_config_that_toml_cannot_carry_is_refused(config, error, message):
    with pytest.raises(error) as raised:
        tavik.Codex(config=config)
    assert str(raised.value).startswith(message), str(raised.value)
