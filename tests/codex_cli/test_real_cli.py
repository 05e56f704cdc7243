"""The adapter and the package against the real codex CLI and a scripted model."""

import asyncio
import base64
import json
import os
import signal
import subprocess
import sys
import threading
import time
import uuid

import pytest

import tavik
from conftest import ADAPTER, channels
from model_server import failed, message, shell, slow, status

needs_channels = pytest.mark.skipif(not channels(), reason="this tavik.run has no channels= yet")
PROMPT_LIMIT = 1_048_576
# A 1x1 PNG.
PIXEL = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQ"
                         "DwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def kinds(events):
    return [event["type"] for event in events]


def test_a_message_turn_gives_the_result_and_the_cli_events_in_order(codex):
    codex.server.reply(message("Hello from the model."))
    done = codex.adapter("--json-events", "--json-result")
    assert (done.returncode, done.reason) == (0, ""), done.stderr
    lines = done.lines
    assert lines[-1] == {"type": "turn.result", "result": "Hello from the model."}
    assert lines[:-1] == done.events
    order = kinds(done.events)
    assert order[0] == "thread.started"
    assert order.index("turn.started") < order.index("turn.completed") == len(order) - 1
    agent = [e["item"]["text"] for e in done.events
             if e["type"] == "item.completed" and e["item"]["type"] == "agent_message"]
    assert agent == ["Hello from the model."]
    assert codex.server.requests[0].prompt == "the prompt"


def test_tavik_run_returns_the_result_with_every_event(codex):
    codex.server.reply(message("Through tavik."))
    result, events = codex.tavik()
    assert result == "Through tavik."
    assert kinds(events)[0] == "thread.started"
    assert kinds(events)[-2:] == ["turn.completed", "turn.result"]
    codex.server.reply(message("No events."))
    assert codex.tavik(events=False) == ("No events.", None)


def test_an_output_schema_reaches_the_request_and_the_result_is_the_value(codex, tmp_path):
    schema = {"type": "object", "properties": {"answer": {"type": "integer"}},
              "required": ["answer"], "additionalProperties": False}
    (tmp_path / "schema.json").write_text(json.dumps(schema))
    codex.server.reply(message('{"answer": 42}'))
    result, _ = codex.tavik(env={"TAVIK_CODEX_OUTPUT_SCHEMA": str(tmp_path / "schema.json")})
    assert result == {"answer": 42}
    text = codex.server.requests[0].body["text"]["format"]
    assert (text["type"], text["name"], text["schema"]) == ("json_schema", "codex_output_schema",
                                                            schema)


def test_a_thread_ended_at_turn_completed_resumes_with_its_turn(codex):
    codex.server.reply(message("The first answer."))
    _, events = codex.tavik("the first prompt")
    thread = events[0]["thread_id"]
    codex.server.reply(message("The second answer."))
    result, events = codex.tavik("the second prompt", env={"TAVIK_CODEX_RESUME": thread})
    assert (result, events[0]["thread_id"]) == ("The second answer.", thread)
    request = codex.server.requests[1]
    said = [(item["role"], part["text"]) for item in request.body["input"]
            if item.get("role") in ("user", "assistant") for part in item["content"]
            if part["type"] in ("input_text", "output_text") and "environment_context" not in
            part["text"]]
    assert said == [("user", "the first prompt"), ("assistant", "The first answer."),
                    ("user", "the second prompt")]


def test_the_model_and_the_images_reach_the_request(codex, tmp_path):
    (tmp_path / "pixel.png").write_bytes(PIXEL)
    result, _ = codex.tavik(env={"TAVIK_CODEX_MODEL": "another-model",
                                 "TAVIK_CODEX_IMAGES": str(tmp_path / "pixel.png")})
    assert result == "Done."
    body = codex.server.requests[0].body
    assert body["model"] == "another-model"
    images = [part["image_url"] for item in body["input"] for part in item.get("content", [])
              if part.get("type") == "input_image"]
    assert images == ["data:image/png;base64," + base64.b64encode(PIXEL).decode()]


def test_a_prompt_of_the_cli_limit_reaches_it_whole(codex):
    prompt = ("é" + "x" * 99) * (PROMPT_LIMIT // 100) + "y" * (PROMPT_LIMIT % 100)
    assert len(prompt) == PROMPT_LIMIT
    result, _ = codex.tavik(prompt, events=False)
    assert result == "Done."
    assert codex.server.requests[0].prompt == prompt


def test_a_recovered_turn_is_a_success_and_its_notice_an_event(codex):
    codex.server.reply(failed("the stream broke"), message("After the retry."))
    done = codex.adapter("--json-events", "--json-result")
    assert (done.returncode, done.reason) == (0, ""), done.stderr
    notices = [e["message"] for e in done.events if e["type"] == "error"]
    assert len(notices) == 1 and notices[0].startswith("Reconnecting... 1/5"), notices
    assert done.lines[-1] == {"type": "turn.result", "result": "After the retry."}
    assert len(codex.server.requests) == 2
    codex.server.reply(failed("the stream broke"), message("Again after the retry."))
    assert codex.tavik(events=False) == ("Again after the retry.", None)


UNKNOWN_THREAD = str(uuid.UUID(int=0x0199A21381C078008AA1BBAB2A035A53))
FAILURES = [
    pytest.param("outside-git", {}, [],
                 "Not inside a trusted directory and --skip-git-repo-check was not specified.",
                 id="no-git-repository"),
    pytest.param("repo", {"TAVIK_CODEX_RESUME": UNKNOWN_THREAD}, [], "no rollout found",
                 id="unknown-thread"),
    pytest.param("too-long", {}, [],
                 f"Input exceeds the maximum length of {PROMPT_LIMIT} characters",
                 id="prompt-over-the-limit"),
    pytest.param("repo", {}, [status(400, json.dumps({"error": {
        "message": "Unsupported parameter: 'reasoning'", "type": "invalid_request_error"}}))],
                 "Unsupported parameter: 'reasoning'", id="http-400"),
    pytest.param("repo", {}, [status(429)] * 8, "exceeded retry limit, last status: 429",
                 id="http-429"),
    pytest.param("no-retries", {}, [status(500)] * 8, "We're currently experiencing high demand",
                 id="http-500"),
]


def failing_call(codex, tmp_path, where, replies):
    """The folder, prompt and provider of a failing scenario."""
    codex.server.reply(*replies)
    if where == "no-retries":
        codex.server.write_config(codex.home, request_max_retries=0, stream_max_retries=0)
    cwd = tmp_path / "plain" if where == "outside-git" else codex.repo
    cwd.mkdir(exist_ok=True)
    if where == "outside-git":
        above = [p for p in cwd.parents if (p / ".git").exists()]
        if above:
            pytest.skip(f"{above[0]} holds a .git, which the CLI takes for a repository")
    prompt = "z" * (PROMPT_LIMIT + 1) if where == "too-long" else "the prompt"
    return cwd, prompt


@pytest.mark.parametrize("where, variables, replies, reason", FAILURES)
def test_the_adapter_writes_why_a_call_failed(codex, tmp_path, where, variables, replies, reason):
    cwd, prompt = failing_call(codex, tmp_path, where, replies)
    done = codex.adapter("--json-result", prompt=prompt, cwd=cwd, **variables)
    assert done.returncode == 1, done.stderr
    assert reason in done.reason, (done.reason, done.stderr)
    assert done.stdout == b""


@needs_channels
@pytest.mark.parametrize("where, variables, replies, reason", FAILURES)
def test_tavik_run_says_why_a_call_failed(codex, tmp_path, where, variables, replies, reason):
    cwd, prompt = failing_call(codex, tmp_path, where, replies)
    with pytest.raises(tavik.AgentFailed) as caught:
        codex.tavik(prompt, cwd=cwd, env=variables)
    error = caught.value
    assert error.message == "codex exited with exit status: 1"
    assert reason in error.reason
    assert str(error) == f"{error.message}: {error.reason}"


def bubblewrap_works():
    """Whether bubblewrap can make its sandbox here: it cannot in a chroot
    whose root is no mount point ("Failed to make / slave")."""
    try:
        done = subprocess.run(["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                               "true"], capture_output=True, text=True, timeout=60)
    except OSError:
        return False
    return done.returncode == 0


@pytest.mark.skipif(not bubblewrap_works(),
                    reason="bubblewrap cannot make a sandbox here (a chroot whose root is no "
                           "mount point, or no bwrap)")
def test_a_workspace_write_command_runs_in_bubblewrap(codex):
    codex.server.reply(shell("echo written > made-by-the-tool.txt && cat made-by-the-tool.txt"),
                       message("Wrote it."))
    # Its sandbox would make mount points (.git among them) in every folder
    # it may write, /tmp too; /tmp with a .git looks like a repository.
    no_tmp = ("-c sandbox_workspace_write.exclude_slash_tmp=true "
              "-c sandbox_workspace_write.exclude_tmpdir_env_var=true")
    result, events = codex.tavik(env={"TAVIK_CODEX_SANDBOX": "workspace-write",
                                      "TAVIK_CODEX_ARGS": no_tmp})
    assert result == "Wrote it."
    commands = [e["item"] for e in events
                if e["type"] == "item.completed" and e["item"]["type"] == "command_execution"]
    # The output may begin with what the login shell's profile says.
    assert [(c["exit_code"], c["aggregated_output"].endswith("written\n")) for c in commands] == [
        (0, True)]
    assert (codex.repo / "made-by-the-tool.txt").read_text() == "written\n"
    outputs = [item for item in codex.server.requests[1].body["input"]
               if item.get("type") == "function_call_output"]
    assert len(outputs) == 1


SLEEPER = {"TAVIK_CODEX_SANDBOX": "danger-full-access"}


def assert_nothing_left(codex):
    """Nothing the call started runs 3 s after its end."""
    time.sleep(3)
    left = codex.processes()
    for pid, _ in left:
        os.kill(pid, signal.SIGKILL)
    assert left == []


def test_a_time_limit_leaves_no_tool_command_running(codex):
    codex.server.reply(shell("sleep 60"), message("Slept."))
    outcome = []

    def call():
        try:
            # Less than the 10 s after which the shell tool hands the model
            # a command that still runs, and the turn would go on.
            codex.tavik(env=SLEEPER, timeout=8)
        except BaseException as error:
            outcome.append(error)

    caller = threading.Thread(target=call)
    caller.start()
    try:
        # The command runs before the limit ends the call.
        codex.wait_for_process("sleep 60", timeout=7.5)
    finally:
        caller.join(60)
    assert [type(error) for error in outcome] == [tavik.AgentTimeout]
    assert len(codex.server.requests) == 1
    assert_nothing_left(codex)


def test_a_time_limit_while_the_model_is_slow_leaves_nothing_running(codex):
    codex.server.reply(slow(message("Too late."), 60))
    with pytest.raises(tavik.AgentTimeout):
        codex.tavik(timeout=3)
    assert len(codex.server.requests) == 1
    assert_nothing_left(codex)


def test_an_asyncio_cancel_leaves_no_tool_command_running(codex):
    codex.server.reply(shell("sleep 60"), message("Slept."))

    async def main():
        call = asyncio.ensure_future(tavik.arun(
            "the prompt", agent=str(ADAPTER), env=codex.env(**SLEEPER), cwd=codex.repo,
            timeout=120, **channels()))
        await asyncio.get_running_loop().run_in_executor(None, codex.wait_for_process, "sleep 60")
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call

    asyncio.run(main())
    assert_nothing_left(codex)


CTRL_C = """
import json, sys, tavik
try:
    tavik.run("the prompt", agent=sys.argv[1], env={}, cwd=sys.argv[2], timeout=120,
              **json.loads(sys.argv[3]))
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


def test_ctrl_c_leaves_no_tool_command_running(codex):
    codex.server.reply(shell("sleep 60"), message("Slept."))
    env = dict(os.environ, **codex.env(**SLEEPER))
    caller = subprocess.Popen([sys.executable, "-c", CTRL_C, str(ADAPTER), str(codex.repo),
                               json.dumps(channels())],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        codex.wait_for_process("sleep 60")
        caller.send_signal(signal.SIGINT)
        out, err = caller.communicate(timeout=60)
    finally:
        if caller.poll() is None:
            caller.kill()
            caller.wait()
    assert out == "KeyboardInterrupt\n", err
    assert_nothing_left(codex)


def test_a_cancelled_adapter_ends_the_command_through_the_cli(codex):
    """The adapter's own part: SIGTERM to it reaches the CLI as SIGINT, which
    ends its tool command; then the adapter ends by SIGTERM."""
    codex.server.reply(shell("sleep 60"), message("Slept."))
    env = dict(os.environ, **codex.env(**SLEEPER))
    adapter = subprocess.Popen([str(ADAPTER), "--json-result", "p"], env=env, cwd=codex.repo,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        codex.wait_for_process("sleep 60")
        os.killpg(adapter.pid, signal.SIGTERM)
        adapter.communicate(timeout=60)
    finally:
        if adapter.poll() is None:
            adapter.kill()
            adapter.wait()
    assert adapter.returncode == -signal.SIGTERM
    assert_nothing_left(codex)


def test_the_last_message_file_is_written_before_the_call_ends(codex, tmp_path):
    # The CLI writes it about when it prints turn.completed: the adapter
    # then waits for the CLI's own end.
    last = tmp_path / "last.txt"
    codex.server.reply(message("Kept in the file."))
    result, _ = codex.tavik(env={"TAVIK_CODEX_ARGS": f"-o {last}"})
    assert result == "Kept in the file."
    assert last.read_text() == "Kept in the file."
