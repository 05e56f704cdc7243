"""The agent channels that a call asks for (prompt, reason, events), and the
stream of a call's events that the client builds on."""

import asyncio
import gc
import os
import pickle
import signal
import threading
import time

import pytest

import tavik
from conftest import assert_no_children, open_fds
from tavik._arguments import check
from tavik._process import astream, stream
from tavik_support import running, wait_for_file, wait_until

CHANNEL_AGENT = r"""#!/bin/sh
# Records what it got, writes CH_EVENTS events and CH_REASON, exits CH_EXIT.
dir=${CH_DIR:?}
for prompt; do :; done
printf '%s' "$prompt" >"$dir/argument"
printf '%s\n' "${TAVIK_PROMPT_FD-}" "${TAVIK_REASON_FD-}" "${TAVIK_EVENTS_FD-}" >"$dir/variables"
[ -n "${TAVIK_PROMPT_FD-}" ] && cat <&"$TAVIK_PROMPT_FD" >"$dir/prompt"
(find "/proc/$$/fd" -mindepth 1 -maxdepth 1 -printf '%f\n' >"$dir/fds")
echo $$ >"$dir/agent"
n=0
while [ $n -lt "${CH_EVENTS:-0}" ]; do
    [ -n "${TAVIK_EVENTS_FD-}" ] && printf '{"n":%d}\n' $n >&"$TAVIK_EVENTS_FD"
    n=$((n + 1))
    [ -n "${CH_PAUSE-}" ] && sleep "$CH_PAUSE"
done
[ -n "${CH_REASON_FILE-}" ] && [ -n "${TAVIK_REASON_FD-}" ] && cat "$CH_REASON_FILE" >&"$TAVIK_REASON_FD"
[ -n "${CH_SLEEP-}" ] && sleep "$CH_SLEEP"
[ -n "${CH_EXIT-}" ] && exit "$CH_EXIT"
printf '{"type":"turn.result","result":"ok"}\n'
"""


@pytest.fixture
def channel_agent(tmp_path):
    path = tmp_path / "channel-agent"
    path.write_text(CHANNEL_AGENT)
    path.chmod(0o755)
    record = tmp_path / "record"
    record.mkdir()
    return str(path), record


def reason_file(tmp_path, data):
    path = tmp_path / "reason"
    path.write_bytes(data)
    return str(path)


def the_call(agent, record, channels, **variables):
    env = {"CH_DIR": str(record), **{f"CH_{k.upper()}": v for k, v in variables.items()}}
    return check("run", "the prompt", True, 60, None, env, agent, channels)


# What the agent gets.

@pytest.mark.parametrize("channels, argument, variables, extra_fds", [
    ((), "the prompt", ["", "", ""], 0),
    (("prompt",), "-", ["set", "", ""], 1),
    (("reason",), "the prompt", ["", "set", ""], 1),
    (("events",), "the prompt", ["", "", "set"], 1),
    (("prompt", "reason", "events"), "-", ["set", "set", "set"], 3),
])
def test_the_agent_gets_the_channels_asked_for_and_no_other(channel_agent, channels, argument,
                                                            variables, extra_fds):
    agent, record = channel_agent
    assert tavik.run("the prompt", agent=agent, channels=channels,
                     env={"CH_DIR": str(record)}).result == "ok"
    assert (record / "argument").read_text() == argument
    got = (record / "variables").read_text().split("\n")[:3]
    assert ["set" if value else "" for value in got] == variables
    fds = {int(n) for n in (record / "fds").read_text().split()}
    named = {int(value) for value in got if value}
    # 0 to 2, the shell's own descriptor on its script, and the channels.
    assert named <= fds and all(fd > 2 for fd in named)
    assert len(fds - {0, 1, 2} - named) == 1 and len(named) == extra_fds
    if "prompt" in channels:
        assert (record / "prompt").read_text() == "the prompt"


@pytest.mark.parametrize("channels, error, message", [
    ("events", TypeError, "run() argument 'channels' must be an iterable of channel names, "
                          "not str"),
    (3, TypeError, "run() argument 'channels' must be an iterable of channel names, not int"),
    ([b"events"], TypeError, "run() argument 'channels': names must be str, not bytes"),
    (["stdout"], ValueError, "run() argument 'channels': unknown channel 'stdout' (the channels "
                             "are 'prompt', 'reason' and 'events')"),
])
def test_wrong_channels_start_nothing(channel_agent, channels, error, message):
    agent, record = channel_agent
    with pytest.raises(error) as raised:
        tavik.run("p", agent=agent, channels=channels, env={"CH_DIR": str(record)})
    assert str(raised.value) == message
    assert not (record / "agent").exists()


@pytest.mark.parametrize("written, reason", [
    (b"Not inside a trusted directory.\n\n  \n", "Not inside a trusted directory."),
    (b"first line\nsecond line\n", "first line\nsecond line"),
    (b"caf\xc3\xa9 \xff broken\n", "caf\u00e9 \ufffd broken"),
    (b" \n\t\n", None),
    (b"", None),
    (b"x" * 70000 + b"the end\n", "x" * (65536 - len("the end\n")) + "the end"),
], ids=["trailing blank lines", "two lines", "invalid UTF-8", "blank", "empty", "its last 64 KiB"])
def test_a_failure_carries_the_reason_the_agent_wrote(channel_agent, tmp_path, written, reason):
    agent, record = channel_agent
    with pytest.raises(tavik.AgentFailed) as raised:
        tavik.run("p", agent=agent, channels=["reason"], env={
            "CH_DIR": str(record), "CH_EXIT": "1",
            "CH_REASON_FILE": reason_file(tmp_path, written)})
    error = raised.value
    assert (error.message, error.reason, error.returncode) == (
        "codex exited with exit status: 1", reason, 1)
    assert str(error) == ("codex exited with exit status: 1" if reason is None
                          else f"codex exited with exit status: 1: {reason}")
    assert error.events is None
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.reason, copy.returncode) == (
        tavik.AgentFailed, str(error), reason, 1)


def test_a_failure_carries_the_events_of_the_channel(channel_agent):
    agent, record = channel_agent
    with pytest.raises(tavik.AgentFailed) as raised:
        tavik.run("p", agent=agent, channels=["events"],
                  env={"CH_DIR": str(record), "CH_EXIT": "2", "CH_EVENTS": "3"})
    assert raised.value.events == [{"n": 0}, {"n": 1}, {"n": 2}]
    assert pickle.loads(pickle.dumps(raised.value)).events == raised.value.events


def test_a_success_returns_the_events_of_standard_output(channel_agent):
    agent, record = channel_agent
    got = tavik.run("p", agent=agent, channels=["events"],
                    env={"CH_DIR": str(record), "CH_EVENTS": "3"})
    assert got == ("ok", [{"type": "turn.result", "result": "ok"}])


def test_much_on_the_events_channel_never_holds_the_agent_up(channel_agent):
    # More than a pipe holds, while the call keeps only what a failure needs.
    agent, record = channel_agent

    async def both():
        return await tavik.arun("p", agent=agent, channels=["events"],
                                env={"CH_DIR": str(record), "CH_EVENTS": "30000"})

    assert tavik.run("p", agent=agent, channels=["events"], timeout=120,
                     env={"CH_DIR": str(record), "CH_EVENTS": "30000"}).result == "ok"
    assert asyncio.run(both()).result == "ok"


# The stream.

def test_a_stream_gives_each_event_as_it_is_written(channel_agent):
    agent, record = channel_agent
    call = the_call(agent, record, ("events",), events="4", pause="0.2")
    seen = []
    with stream(call) as events:
        for event in events:
            # Handed on while the agent still runs (it pauses between events).
            seen.append((event, running(int((record / "agent").read_text()))))
        assert events.result == ("ok", None)
    assert seen == [({"n": n}, True) for n in range(4)]


def test_a_failed_stream_gives_its_events_then_raises_with_the_reason(channel_agent, tmp_path):
    agent, record = channel_agent
    call = the_call(agent, record, ("events", "reason"), events="2", exit="5",
                    reason_file=reason_file(tmp_path, b"the reason\n"))
    events = stream(call)
    assert [next(events), next(events)] == [{"n": 0}, {"n": 1}]
    with pytest.raises(tavik.AgentFailed) as raised:
        next(events)
    assert (str(raised.value), raised.value.reason, raised.value.events) == (
        "codex exited with exit status: 5: the reason", "the reason", None)
    with pytest.raises(StopIteration):
        next(events)


@pytest.mark.parametrize("how", ["close", "break and collect"])
def test_leaving_a_stream_early_ends_the_call(channel_agent, how):
    agent, record = channel_agent
    events = stream(the_call(agent, record, ("events",), events="1", sleep="300"))
    if how == "close":
        assert next(events) == {"n": 0}
        events.close()
        events.close()
    else:
        for event in events:
            assert event == {"n": 0}
            break
        del events
        gc.collect()
    pid = int(wait_for_file(record / "agent").read_text())
    assert not running(pid)


def test_a_stream_time_limit_counts_the_consumers_own_time(channel_agent):
    agent, record = channel_agent
    call = check("run", "p", True, 1.0, None, {"CH_DIR": str(record), "CH_EVENTS": "1",
                                                "CH_SLEEP": "300"}, agent, ("events",))
    events = stream(call)
    assert next(events) == {"n": 0}
    time.sleep(1.2)
    with pytest.raises(tavik.AgentTimeout):
        next(events)
    assert not running(int((record / "agent").read_text()))


def test_an_interrupt_while_a_stream_waits_ends_the_call_first(channel_agent):
    agent, record = channel_agent
    events = stream(the_call(agent, record, ("events",), sleep="300"))

    def interrupt():
        wait_for_file(record / "agent")
        time.sleep(0.2)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            next(events)
    finally:
        interrupter.join()
    assert not running(int((record / "agent").read_text()))


def test_an_async_stream_and_its_cancel(channel_agent):
    agent, record = channel_agent

    async def main():
        seen = []
        events = astream(the_call(agent, record, ("events",), events="3"))
        async for event in events:
            seen.append(event)
        assert events.result == ("ok", None)
        stopped = astream(the_call(agent, record, ("events",), events="1", sleep="300"))
        assert await stopped.__anext__() == {"n": 0}
        task = asyncio.ensure_future(stopped.__anext__())
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return seen

    assert asyncio.run(main()) == [{"n": n} for n in range(3)]
    assert not running(int((record / "agent").read_text()))


def test_streams_leave_nothing_behind(channel_agent):
    agent, record = channel_agent
    tavik.close_spare_workers()
    before = open_fds()
    for _ in range(5):
        for _ in stream(the_call(agent, record, ("events",), events="2")):
            pass
        events = stream(the_call(agent, record, ("events",), events="1", sleep="300"))
        next(events)
        events.close()
    tavik.close_spare_workers()
    assert wait_until(lambda: open_fds() == before)
    assert_no_children()
