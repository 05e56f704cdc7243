"""tavik.Codex against the real codex CLI and the scripted model: what each
option, a follow-up, a resumed thread, a schema and images make of the
model's request, and what the turn gives back."""

import asyncio
import json
import os
import re
import signal
import struct
import subprocess
import sys
import textwrap
import time
import zlib

import pytest

import tavik
from conftest import CODEX
from model_server import message, shell, slow

SCHEMA = {"type": "object", "properties": {"answer": {"type": "integer"}},
          "required": ["answer"], "additionalProperties": False}


def png(width=2, height=2):
    """A valid RGB image: the CLI drops one it cannot decode."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\xff\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def client(codex, **options):
    options.setdefault("cwd", codex.repo)
    return tavik.Codex(codex_path=CODEX, env={"CODEX_HOME": str(codex.home),
                                              "TAVIK_TEST_MARK": codex.mark}, **options)


def nothing_left(codex):
    """Waits (a hang guard, not a measure) until no process of the test runs."""
    deadline = time.monotonic() + 30
    while codex.processes() and time.monotonic() < deadline:
        time.sleep(0.05)
    left = codex.processes()
    for pid, _ in left:
        os.kill(pid, signal.SIGKILL)
    return left == []


def request_text(request):
    return json.dumps(request.body["input"])


# Each option, and where the model's request shows it.
OPTIONS = [
    ({"model": "another-model"}, lambda request: request.body["model"] == "another-model"),
    ({"sandbox": "read-only"}, lambda request: "`sandbox_mode` is `read-only`" in request_text(request)),
    ({"sandbox": "workspace-write"},
     lambda request: "`sandbox_mode` is `workspace-write`" in request_text(request)),
    ({"config": {"model_reasoning_effort": "low"}},
     lambda request: request.body["reasoning"]["effort"] == "low"),
    ({"config": {"model_reasoning_effort": "high"}},
     lambda request: request.body["reasoning"]["effort"] == "high"),
]


@pytest.mark.parametrize("options, shown", OPTIONS, ids=lambda v: json.dumps(v) if isinstance(v, dict) else "")
def test_each_option_reaches_the_models_request(codex, options, shown):
    thread = client(codex).start_thread(**options)
    assert thread.run("the prompt", timeout=120).final_response == "Done."
    (request,) = codex.server.requests
    assert shown(request)
    assert request.prompt == "the prompt"


def test_the_working_folder_is_the_clis_and_a_folder_outside_git_needs_the_check(codex, tmp_path):
    folder = tmp_path / "plain"
    folder.mkdir()
    with pytest.raises(tavik.AgentFailed) as raised:
        client(codex, cwd=folder).start_thread().run("p", timeout=120)
    assert raised.value.reason == ("Not inside a trusted directory and --skip-git-repo-check "
                                   "was not specified.")
    assert codex.server.requests == []
    turn = client(codex, cwd=folder, skip_git_repo_check=True).start_thread().run("p", timeout=120)
    assert turn.final_response == "Done."
    assert f"<cwd>{folder}</cwd>" in request_text(codex.server.requests[0])


def test_a_follow_up_turn_holds_the_first_and_usage_is_the_models(codex):
    codex.server.reply(message("The test fails on line 3.", usage=(123, 45)),
                       message("Fixed.", usage=(200, 7)))
    thread = client(codex).start_thread(model="model-b", sandbox="read-only")
    first = thread.run("Diagnose the failing test", timeout=120)
    assert thread.id is not None
    second = thread.run("Fix it", timeout=120)
    assert (first.final_response, second.final_response) == ("The test fails on line 3.", "Fixed.")
    assert (first.usage["input_tokens"], first.usage["output_tokens"]) == (123, 45)
    # The CLI reports a resumed thread's running total.
    assert (second.usage["input_tokens"], second.usage["output_tokens"]) == (123 + 200, 45 + 7)
    later = codex.server.requests[1]
    said = [(item.get("role"), part.get("text")) for item in later.body["input"]
            for part in item.get("content", []) if part.get("type") in ("input_text", "output_text")]
    assert said[-3:] == [("user", "Diagnose the failing test"),
                         ("assistant", "The test fails on line 3."), ("user", "Fix it")]
    assert [item["type"] for item in second.items][-1] == "agent_message"
    # The thread's options hold for the resumed turn too.
    for request in codex.server.requests:
        assert request.body["model"] == "model-b"
        assert "`sandbox_mode` is `read-only`" in request_text(request)


def test_a_thread_of_another_process_is_resumed_by_its_id(codex):
    codex.server.reply(message("Remembered: 7."), message("It was 7."))
    started = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import tavik
        codex = tavik.Codex(codex_path={str(CODEX)!r}, cwd={str(codex.repo)!r},
                            env={{"CODEX_HOME": {str(codex.home)!r}}})
        thread = codex.start_thread()
        thread.run("Remember the number 7", timeout=120)
        print(thread.id)
        """)], capture_output=True, text=True, timeout=180)
    assert started.returncode == 0, started.stderr
    thread_id = started.stdout.strip()
    thread = client(codex).resume_thread(thread_id)
    assert asyncio.run(thread.arun("Which number?", timeout=120)).final_response == "It was 7."
    assert thread.id == thread_id
    assert "Remember the number 7" in request_text(codex.server.requests[1])


def test_a_dict_schema_is_the_requests_json_schema_and_the_response_its_value(codex):
    codex.server.reply(message('{"answer": 42}'))
    turn = client(codex).start_thread().run("p", output_schema=SCHEMA, timeout=120)
    assert turn.final_response == {"answer": 42}
    assert codex.server.requests[0].body["text"]["format"] == {
        "type": "json_schema", "strict": True, "name": "codex_output_schema", "schema": SCHEMA}


def test_a_pydantic_class_is_the_schema_and_the_response_its_instance(codex):
    pydantic = pytest.importorskip("pydantic")

    class Answer(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(extra="forbid")
        answer: int
        reason: str

    codex.server.reply(message('{"answer": 42, "reason": "asked"}'))
    turn = client(codex).start_thread().run("p", output_schema=Answer, timeout=120)
    assert turn.final_response == Answer(answer=42, reason="asked")
    assert codex.server.requests[0].body["text"]["format"]["schema"] == Answer.model_json_schema()


def test_images_reach_the_model_with_the_prompt(codex, tmp_path):
    images = [tmp_path / "one.png", tmp_path / "two.png"]
    for image in images:
        image.write_bytes(png())
    client(codex).start_thread().run("What is in these?", images=images, timeout=120)
    (request,) = codex.server.requests
    last = request.body["input"][-1]
    parts = [part["type"] for part in last["content"]]
    assert parts.count("input_image") == 2 and "input_text" in parts
    urls = [part["image_url"] for part in last["content"] if part["type"] == "input_image"]
    assert all(re.match(r"data:image/png;base64,", url) for url in urls)


def test_a_slow_reply_streams_its_first_events_before_the_turn_could_end(codex):
    # The reply pauses longer than the turn's time limit: an event that
    # reached the loop only at the turn's end would never reach it.
    codex.server.reply(slow(message("At last."), 300))
    thread = client(codex).start_thread()
    seen = []
    with thread.run_streamed("the prompt", timeout=60) as stream:
        for event in stream:
            seen.append(event["type"])
            if event["type"] == "turn.started":
                break
    assert seen[0] == "thread.started" and thread.id is not None
    assert nothing_left(codex)


def test_breaking_out_while_a_command_runs_leaves_nothing_running(codex):
    codex.server.reply(shell("sleep 60"), message("Slept."))
    thread = client(codex, sandbox="danger-full-access").start_thread()
    for event in thread.run_streamed("Sleep a minute", timeout=120):
        if event["type"] == "item.started" and event["item"]["type"] == "command_execution":
            codex.wait_for_process("sleep 60")
            break
    assert nothing_left(codex)


def test_an_async_stream_of_a_slow_reply_keeps_the_loop_going(codex):
    codex.server.reply(slow(message("Later."), 1.0))
    beats = []

    async def heartbeat():
        while True:
            beats.append(time.monotonic())
            await asyncio.sleep(0.01)

    async def main():
        beating = asyncio.ensure_future(heartbeat())
        kinds = []
        try:
            async for event in client(codex).start_thread().arun_streamed("p", timeout=120):
                item = event.get("item", {})
                kinds.append((f"{event['type']} {item.get('type', '')}".strip(), len(beats)))
        finally:
            beating.cancel()
        return kinds

    kinds = asyncio.run(main())
    assert [kind for kind, _ in kinds][-1] == "turn.completed", kinds
    # The loop ran between the turn's start and its message: the pause of
    # the reply fell between them.
    started = next(count for kind, count in kinds if kind == "turn.started")
    answered = next(count for kind, count in kinds if kind == "item.completed agent_message")
    assert answered - started > 10
