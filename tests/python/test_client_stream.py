"""Streamed turns against the stand-in CLI: events as the CLI prints them,
the turn's outcome at the end, and leaving early ending the CLI with nothing
left behind."""

import asyncio
import gc
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import tavik
from test_client import ADAPTER, STANDIN, THREAD_ID, Record

pytestmark = pytest.mark.skipif(
    not ADAPTER.exists(),
    reason=f"the console script tavik-codex is not installed next to {sys.executable}")

USAGE = {"input_tokens": 1200, "cached_input_tokens": 200, "output_tokens": 80}


@pytest.fixture
def record(tmp_path):
    return Record(tmp_path / "record")


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """A temporary folder of the test's own, where a dict schema's file goes."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def gone(pid):
    """Whether the process has ended and been reaped (or is a zombie no more)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def cli_pid(record):
    return int((record.directory / "ids").read_text().split()[0])


def test_each_event_arrives_as_the_cli_prints_it(record):
    thread = record.codex(variables={"CODEX_STANDIN_HOLD": "1"}).start_thread()
    stream = thread.run_streamed("the prompt")
    first = next(stream)
    # The CLI holds until released: the event came before the turn's end.
    assert first == {"type": "thread.started", "thread_id": THREAD_ID}
    assert thread.id == THREAD_ID
    record.wait_until_ready()
    with pytest.raises(RuntimeError, match="the turn has not ended"):
        stream.turn
    record.release()
    rest = [event["type"] for event in stream]
    assert rest[0] == "turn.started" and rest[-1] == "turn.completed"
    assert (stream.turn.final_response, stream.turn.usage) == ("Done.", USAGE)
    assert not hasattr(stream.turn, "events")
    # The streamed turn's thread goes on.
    assert thread.run("next").final_response == "Done."
    assert record.options[-4:] == ["--json", "resume", THREAD_ID, "-"]


def test_a_failed_turn_raises_after_its_last_event(record):
    thread = record.codex(variables={"CODEX_STANDIN_FAIL": "turn.failed",
                                     "CODEX_STANDIN_MESSAGE": "the model is gone"}).start_thread()
    seen = []
    with pytest.raises(tavik.AgentFailed) as raised:
        for event in thread.run_streamed("p"):
            seen.append(event["type"])
    assert seen[0] == "thread.started" and seen[-1] == "turn.failed"
    assert raised.value.reason == "the model is gone"
    assert raised.value.events is None  # the loop saw them
    assert str(raised.value) == "codex exited with exit status: 1: the model is gone"
    # run() keeps them for the error.
    with pytest.raises(tavik.AgentFailed) as raised:
        thread.run("p")
    assert [event["type"] for event in raised.value.events] == [
        "thread.started", *seen[1:]]


def leave_by_break(thread, schema):
    for _ in thread.run_streamed("p", output_schema=schema):
        break


def leave_by_close(thread, schema):
    stream = thread.run_streamed("p", output_schema=schema)
    next(stream)
    stream.close()
    stream.close()
    with pytest.raises(RuntimeError, match="did not end well"):
        stream.turn


def leave_by_with(thread, schema):
    with thread.run_streamed("p", output_schema=schema) as stream:
        next(stream)


def leave_by_exception(thread, schema):
    with pytest.raises(ZeroDivisionError):
        for _ in thread.run_streamed("p", output_schema=schema):
            1 / 0


@pytest.mark.parametrize("leave", [leave_by_break, leave_by_close, leave_by_with, leave_by_exception],
                         ids=lambda leave: leave.__name__)
def test_leaving_early_ends_the_cli_and_frees_the_thread(record, private_tmp, leave):
    thread = record.codex(variables={"CODEX_STANDIN_HOLD": "1"}).start_thread()
    leave(thread, {"type": "object"})
    # Nothing of the call is left, and the schema's file is gone, once the
    # statement that left is done.
    pid = cli_pid(record)
    assert gone(pid)
    assert list(private_tmp.iterdir()) == []
    assert (record.directory / "signals").read_text().split()  # the CLI was told
    # The thread is free; the release file lets this turn end.
    record.release()
    assert thread.run("again").final_response == "Done."


def test_a_stream_keeps_no_event_it_has_handed_on(record):
    thread = record.codex(variables={"CODEX_STANDIN_EVENTS": "300"}).start_thread()
    # What a loop's name alone gives (3.14 counts a borrowed loop reference
    # as none, older versions as one).
    for probe in (dict() for _ in range(1)):
        alone = sys.getrefcount(probe)
    counts = []
    for event in thread.run_streamed("p"):
        counts.append(sys.getrefcount(event))
    assert len(counts) > 600 and set(counts) == {alone}


def test_the_time_limit_covers_the_callers_loop(record):
    thread = record.codex(variables={"CODEX_STANDIN_HOLD": "1"}).start_thread()
    stream = thread.run_streamed("p", timeout=1)
    next(stream)
    time.sleep(1.2)
    with pytest.raises(tavik.AgentTimeout):
        for _ in stream:
            pass
    assert gone(cli_pid(record))


def test_async_stream_gives_the_events_then_the_turn(record):
    async def main():
        thread = record.codex(variables={"CODEX_STANDIN_REPLIES": '["One.", "Two."]'}).start_thread()
        async with thread.arun_streamed("p") as stream:
            kinds = [event["type"] async for event in stream]
        return thread, kinds, stream.turn

    thread, kinds, turn = asyncio.run(main())
    assert kinds[0] == "thread.started" and kinds[-1] == "turn.completed"
    assert (turn.final_response, turn.usage, thread.id) == ("Two.", USAGE, THREAD_ID)


async def async_break(thread):
    async for _ in thread.arun_streamed("p"):
        break
    gc.collect()


async def async_aclose(thread):
    stream = thread.arun_streamed("p")
    await stream.__anext__()
    await stream.aclose()


async def async_cancel(thread):
    stream = thread.arun_streamed("p")
    await stream.__anext__()
    await stream.__anext__()  # the CLI holds after its first events: this waits
    raise AssertionError("the stand-in did not hold")


@pytest.mark.parametrize("leave", [async_break, async_aclose, async_cancel],
                         ids=lambda leave: leave.__name__)
def test_leaving_an_async_stream_early_ends_the_cli(record, leave):
    thread = record.codex(variables={"CODEX_STANDIN_HOLD": "1"}).start_thread()

    async def main():
        task = asyncio.ensure_future(leave(thread))
        if leave is async_cancel:
            while not (record.directory / "ready").exists():
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.05)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            await task

    asyncio.run(main())
    assert gone(cli_pid(record))
    record.release()
    assert thread.run("again").final_response == "Done."


def test_the_prompt_is_on_no_command_line_of_the_chain(record):
    prompt = "a private prompt " * 1000
    thread = record.codex(variables={"CODEX_STANDIN_HOLD": "1"}).start_thread()
    with thread.run_streamed(prompt) as stream:
        next(stream)
        record.wait_until_ready()
        cli, adapter = map(int, (record.directory / "ids").read_text().split())
        lines = [Path(f"/proc/{pid}/cmdline").read_bytes() for pid in (cli, adapter)]
        environ = Path(f"/proc/{adapter}/environ").read_bytes().split(b"\0")
        record.release()
        assert [event["type"] for event in stream][-1] == "turn.completed"
    assert record.stdin == prompt
    assert not any(b"private prompt" in line for line in lines)
    assert lines[1].split(b"\0")[-2:] == [b"-", b""]
    assert any(entry.startswith(b"TAVIK_PROMPT_FD=") for entry in environ)


CTRL_C = """
import sys, tavik
thread = tavik.Codex(codex_path=sys.argv[1], env={"CODEX_STANDIN_RECORD": sys.argv[2],
                                                  "CODEX_STANDIN_HOLD": "1"}).start_thread()
try:
    thread.run("p")
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


def test_ctrl_c_during_a_turn_ends_the_cli(record):
    env = dict(os.environ, **record.env())
    caller = subprocess.Popen([sys.executable, "-c", CTRL_C, str(STANDIN), str(record.directory)],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        record.wait_until_ready()
        pid = cli_pid(record)
        caller.send_signal(signal.SIGINT)
        out, err = caller.communicate(timeout=60)
    finally:
        if caller.poll() is None:
            caller.kill()
            caller.wait()
    assert out == "KeyboardInterrupt\n", err
    assert gone(pid)


NEWER_CLI = """#!/bin/sh
cat > /dev/null
echo '{"type": "thread.started", "thread_id": "t-1"}'
echo '{"type": "turn.started"}'
echo '{"type": "turn.plan_updated", "plan": ["a"]}'
echo '{"type": "item.completed", "item": {"id": "i1", "type": "image_generation", "url": "u"}}'
echo '{"type": "item.completed", "item": {"id": "i2", "type": "agent_message", "text": "Hi.", "new": 1}}'
echo '{"type": "turn.completed", "usage": {"input_tokens": 3, "cached_input_tokens": 0, "output_tokens": 1, "tool_tokens": 7}}'
"""


def test_events_and_items_of_a_newer_cli_pass_through(tmp_path):
    cli = tmp_path / "codex-newer"
    cli.write_text(NEWER_CLI)
    cli.chmod(0o755)
    thread = tavik.Codex(codex_path=cli).start_thread()
    streamed = [event["type"] for event in thread.run_streamed("p")]
    turn = thread.run("p")
    assert streamed == [event["type"] for event in turn.events] == [
        "thread.started", "turn.started", "turn.plan_updated", "item.completed", "item.completed",
        "turn.completed"]
    assert turn.items == [{"id": "i1", "type": "image_generation", "url": "u"},
                          {"id": "i2", "type": "agent_message", "text": "Hi.", "new": 1}]
    assert turn.final_response == "Hi."
    assert turn.usage["tool_tokens"] == 7
