"""How a tavik call ends: a success, a failure, a time limit, Ctrl-C, an
exception, a cancelled task, a killed worker or a killed caller. Each must
leave no process of the call behind: not the worker, not the agent, not what
the agent started, in whatever process group or session it went to."""

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import tavik
from conftest import assert_no_children
from tavik_support import (LINGERING_AGENT, group_members, needs_subreaper, parent, process_group,
                           recorded_pids, running, wait_for_file, wait_until)

ESCAPING_AGENT = str(Path(__file__).resolve().parent / "agents" / "escaping_agent")
ESCAPED = ("agent", "session", "orphan", "orphan-session")


def lingering(directory, **variables):
    """The environment overlay of a lingering agent recording into directory."""
    return {"LINGER_DIR": str(directory), **{f"LINGER_{k.upper()}": v
                                             for k, v in variables.items()}}


def escaping(directory, **variables):
    return {"ESCAPE_DIR": str(directory), **{f"ESCAPE_{k.upper()}": v
                                             for k, v in variables.items()}}


def escaped_pids(directory):
    return [int((directory / name).read_text()) for name in ESCAPED
            if (directory / name).exists()]


def left_running(pids):
    return [p for p in pids if running(p)]


def assert_all_gone(directory, group=None):
    pids = recorded_pids(directory)
    assert wait_until(lambda: not left_running(pids)), left_running(pids)
    if group is not None:
        assert wait_until(lambda: not group_members(group)), group_members(group)


@pytest.fixture(params=["run", "arun"])
def call(request):
    """tavik.run, or tavik.arun on a fresh event loop, with the same arguments."""
    if request.param == "run":
        return tavik.run

    def through_arun(*args, **kwargs):
        return asyncio.run(tavik.arun(*args, **kwargs))

    return through_arun


# Every way of ending, against an agent whose descendants left its group and
# session. Once the call has returned or raised, none of them runs.

def end_by_alarm(call, directory):
    class Stop(Exception):
        pass

    def alarm(number, frame):
        if (directory / "ready").exists():
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise Stop("from the alarm")

    old = signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    try:
        with pytest.raises(Stop):
            call("p", agent=ESCAPING_AGENT, env=escaping(directory, sleep="300"))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def end_by_killing_the_worker(call, directory):
    def kill_the_worker():
        wait_for_file(directory / "ready")
        os.kill(parent(int((directory / "agent").read_text())), signal.SIGKILL)

    killer = threading.Thread(target=kill_the_worker)
    killer.start()
    try:
        with pytest.raises(tavik.WorkerError) as raised:
            call("p", agent=ESCAPING_AGENT, timeout=120, env=escaping(directory, sleep="300"))
    finally:
        killer.join()
    assert raised.value.returncode == -signal.SIGKILL
    assert str(raised.value) == ("the worker process was killed by signal 9 (SIGKILL) before "
                                 "it answered")


@pytest.mark.parametrize("how, variables, outcome", [
    ("success", {}, "done"),
    ("failure", {"exit": "3"}, tavik.AgentFailed),
    ("time limit", {"sleep": "300"}, tavik.AgentTimeout),
    ("exception", None, None),
    ("killed worker", None, None),
])
@needs_subreaper
def test_no_descendant_outlives_the_call(call, tmp_path, how, variables, outcome):
    if how == "exception":
        end_by_alarm(call, tmp_path)
    elif how == "killed worker":
        end_by_killing_the_worker(call, tmp_path)
    elif isinstance(outcome, str):
        assert call("p", agent=ESCAPING_AGENT, timeout=60,
                    env=escaping(tmp_path, **variables)).result == outcome
    else:
        with pytest.raises(outcome):
            call("p", agent=ESCAPING_AGENT, timeout=2 if how == "time limit" else 60,
                 env=escaping(tmp_path, **variables))
    pids = escaped_pids(tmp_path)
    assert len(pids) == len(ESCAPED)
    # Ended by the time the call is over (the killed worker's supervisor has
    # ended them before the caller sees the worker's end).
    assert left_running(pids) == []


OUTSIDE_CALLER = textwrap.dedent("""
    import asyncio, sys, tavik
    way, agent, directory = sys.argv[1:]
    arguments = dict(agent=agent, env={"ESCAPE_DIR": directory, "ESCAPE_SLEEP": "300"})
    if way == "run":
        tavik.run("p", **arguments)
    else:
        asyncio.run(tavik.arun("p", **arguments))
""")


@needs_subreaper
@pytest.mark.parametrize("way", ["run", "arun"])
@pytest.mark.parametrize("how", ["Ctrl-C", "killed caller"])
def test_no_descendant_outlives_an_interrupted_or_killed_caller(tmp_path, way, how):
    # The caller leads a session of its own, as a shell's foreground job
    # would; SIGINT goes to its whole process group, as Ctrl-C does.
    caller = subprocess.Popen([sys.executable, "-c", OUTSIDE_CALLER, way, ESCAPING_AGENT,
                               str(tmp_path)], stderr=subprocess.PIPE, text=True,
                              start_new_session=True)
    wait_for_file(tmp_path / "ready")
    pids = escaped_pids(tmp_path)
    if how == "Ctrl-C":
        os.killpg(caller.pid, signal.SIGINT)
        _, stderr = caller.communicate(timeout=60)
        assert stderr.strip().splitlines()[-1] == "KeyboardInterrupt", stderr
        # Ended before the interrupt left the call.
        assert left_running(pids) == []
    else:
        caller.kill()
        caller.communicate(timeout=60)
        # The supervisor sees the caller's end of its pipe close.
        assert wait_until(lambda: not left_running(pids)), left_running(pids)


@needs_subreaper
def test_a_forked_child_does_not_keep_a_killed_callers_call_alive(tmp_path):
    script = textwrap.dedent("""
        import os, sys, threading, time, tavik
        agent, directory = sys.argv[1:]
        def fork_when_ready():
            while not os.path.exists(os.path.join(directory, "ready")):
                time.sleep(0.01)
            if os.fork() == 0:
                time.sleep(300)  # a child of the caller that outlives it
                os._exit(0)
            os.kill(os.getpid(), 9)
        threading.Thread(target=fork_when_ready).start()
        tavik.run("p", agent=agent, env={"ESCAPE_DIR": directory, "ESCAPE_SLEEP": "300"})
    """)
    caller = subprocess.Popen([sys.executable, "-c", script, ESCAPING_AGENT, str(tmp_path)],
                              start_new_session=True)
    caller.wait(timeout=60)
    try:
        pids = escaped_pids(tmp_path)
        assert wait_until(lambda: not left_running(pids)), left_running(pids)
    finally:
        os.killpg(caller.pid, signal.SIGKILL)


# The lingering agent: one child in its group.

@needs_subreaper
@pytest.mark.parametrize("ignore_term", [False, True], ids=["polite", "ignores SIGTERM"])
def test_time_limit_ends_the_whole_group(call, tmp_path, ignore_term):
    variables = {"sleep": "300", "child": "1"}
    if ignore_term:
        variables["ignore_term"] = "1"
    with pytest.raises(tavik.AgentTimeout) as raised:
        call("p", agent=LINGERING_AGENT, timeout=1.5, env=lingering(tmp_path, **variables))
    assert isinstance(raised.value, TimeoutError)
    assert raised.value.timeout == 1.5
    assert str(raised.value) == "codex did not finish within 1.5 seconds"
    # Gone by the time the exception left: reaped or at least dead.
    assert not left_running(recorded_pids(tmp_path))


@pytest.mark.parametrize("zero", [0, -0.0])
def test_time_limit_zero_still_ends_cleanly(call, tmp_path, zero):
    tavik.spare_workers(False)
    try:
        with pytest.raises(tavik.AgentTimeout) as raised:
            call("p", agent=LINGERING_AGENT, timeout=zero, env=lingering(tmp_path, sleep="300"))
    finally:
        tavik.spare_workers(True)
    assert str(raised.value) == "codex did not finish within 0 seconds"
    # The worker had no time to start the agent, or had it ended: nothing of
    # the call is left, not even a child to reap.
    if (tmp_path / "agent").exists():
        assert not left_running(recorded_pids(tmp_path))
    assert_no_children()


@pytest.mark.parametrize("limit", [2592000, 1e300, float("inf")])
def test_any_positive_limit_is_taken(call, limit):
    assert call("p", agent=LINGERING_AGENT, timeout=limit).result["marker"] == ""


def test_a_call_within_its_limit_is_unaffected(call):
    assert call("p", agent=LINGERING_AGENT, timeout=60).result["marker"] == ""


@needs_subreaper
@pytest.mark.parametrize("extra", ["", ', "LINGER_IGNORE_TERM": "1"'],
                         ids=["polite", "ignores SIGTERM"])
def test_ctrl_c_leaves_no_agent_and_a_clean_keyboard_interrupt(tmp_path, extra):
    script = textwrap.dedent("""
        import sys, tavik
        tavik.run("p", agent=sys.argv[1], env={{"LINGER_DIR": sys.argv[2], "LINGER_SLEEP": "300",
                                               "LINGER_CHILD": "1"{extra}}})
    """).format(extra=extra)
    caller = subprocess.Popen([sys.executable, "-c", script, LINGERING_AGENT, str(tmp_path)],
                              stderr=subprocess.PIPE, text=True, start_new_session=True)
    wait_for_file(tmp_path / "child")
    agent = recorded_pids(tmp_path)[0]
    worker_group = process_group(agent)
    assert worker_group != caller.pid  # the agent is outside the terminal's group
    os.killpg(caller.pid, signal.SIGINT)
    _, stderr = caller.communicate(timeout=60)
    assert caller.returncode in (-signal.SIGINT, 1, 130), stderr
    lines = stderr.strip().splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-1] == "KeyboardInterrupt"
    assert stderr.count("Traceback") == 1, stderr
    assert_all_gone(tmp_path, worker_group)


@needs_subreaper
def test_a_killed_worker_with_an_agent_ignoring_sigterm_does_not_stall_the_loop(tmp_path):
    # The agent's grace runs while the loop goes on: the loop sees the
    # worker dead and the agent still running, at least once.
    seen = []

    async def main():
        def kill_the_worker():
            wait_for_file(tmp_path / "child")
            worker = parent(recorded_pids(tmp_path)[0])
            os.kill(worker, signal.SIGKILL)
            seen.append(worker)

        async def watch():
            while True:
                await asyncio.sleep(0.005)
                if len(seen) == 1 and not running(seen[0]) and running(recorded_pids(tmp_path)[0]):
                    seen.append("the loop ran during the ending")

        watching = asyncio.ensure_future(watch())
        killer = threading.Thread(target=kill_the_worker)
        killer.start()
        try:
            with pytest.raises(tavik.WorkerError):
                await tavik.arun("p", agent=LINGERING_AGENT, timeout=120, env=lingering(
                    tmp_path, sleep="300", child="1", ignore_term="1"))
        finally:
            killer.join()
            watching.cancel()

    asyncio.run(main())
    assert not left_running(recorded_pids(tmp_path))
    assert seen[1:2] == ["the loop ran during the ending"]


# asyncio


def test_arun_returns_what_run_returns():
    async def both():
        return await tavik.arun("p", agent=LINGERING_AGENT, env={"LINGER_LINES": "2000"})

    got = asyncio.run(both())
    assert got == tavik.run("p", agent=LINGERING_AGENT, env={"LINGER_LINES": "2000"})
    assert len(got.events) == 2001


def test_gathered_calls_run_side_by_side(tmp_path):
    async def four():
        return await asyncio.gather(*[
            tavik.arun(str(n), agent=LINGERING_AGENT, timeout=90,
                       env=lingering(tmp_path, barrier="4")) for n in range(4)])

    results = asyncio.run(four())
    assert [r.result["marker"] for r in results] == [""] * 4
    assert len(list(tmp_path.glob("started.*"))) == 4


@needs_subreaper
@pytest.mark.parametrize("how", ["wait_for", "cancel"])
def test_asyncio_cancel_ends_every_descendant(tmp_path, how):
    async def cancelled():
        call = tavik.arun("p", agent=ESCAPING_AGENT, env=escaping(tmp_path, sleep="300"))
        if how == "wait_for":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(call, 2.0)
            return
        task = asyncio.ensure_future(call)
        while not (tmp_path / "ready").exists():
            await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled())
    assert left_running(escaped_pids(tmp_path)) == []


def test_a_cancel_always_wins(tmp_path):
    # A cancel that lands while the call is ending on its own (the answer in,
    # the worker being reaped) must still reach the caller: never a result
    # after task.cancel() said True.
    async def race():
        lost = 0
        for n in range(60):
            task = asyncio.ensure_future(tavik.arun("p", agent=LINGERING_AGENT))
            for _ in range(n % 12):
                await asyncio.sleep(0)
            await asyncio.sleep(0.0005 * (n % 7))
            if task.cancel():
                try:
                    await task
                except asyncio.CancelledError:
                    pass
                else:
                    lost += 1
            else:
                await task
        return lost

    assert asyncio.run(race()) == 0
    tavik.close_spare_workers()
    assert_no_children()


def test_the_loop_keeps_running_while_a_call_waits(tmp_path):
    marker = tmp_path / "started.loop"

    async def main():
        async def tick():
            await asyncio.sleep(0.3)
            marker.write_text("")  # the agent waits for this
        ticking = asyncio.ensure_future(tick())
        result = await tavik.arun("p", agent=LINGERING_AGENT, timeout=90,
                                  env=lingering(tmp_path, barrier="2"))
        await ticking
        return result

    assert asyncio.run(main()).result["marker"] == ""
