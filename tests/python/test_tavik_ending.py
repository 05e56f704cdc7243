"""How a tavik call ends early: a time limit, Ctrl-C, an exception, a cancelled
task, a killed worker or a killed caller. Each must leave no process of the
call behind: not the worker, not the agent, not what the agent started."""

import asyncio
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import tavik
from tavik_support import (LINGERING_AGENT, group_members, process_group, recorded_pids,
                           running, wait_for_file, wait_until)


def lingering(directory, **variables):
    """The environment overlay of a lingering agent recording into directory."""
    return {"LINGER_DIR": str(directory), **{f"LINGER_{k.upper()}": v
                                             for k, v in variables.items()}}


def assert_all_gone(directory, group=None):
    pids = recorded_pids(directory)
    assert wait_until(lambda: not [p for p in pids if running(p)]), \
        [p for p in pids if running(p)]
    if group is not None:
        assert wait_until(lambda: not group_members(group)), group_members(group)


@pytest.mark.parametrize("ignore_term", [False, True], ids=["polite", "ignores SIGTERM"])
def test_time_limit_ends_the_whole_group(tmp_path, ignore_term):
    variables = {"sleep": "300", "child": "1"}
    if ignore_term:
        variables["ignore_term"] = "1"
    with pytest.raises(tavik.AgentTimeout) as raised:
        tavik.run("p", agent=LINGERING_AGENT, timeout=1.5, env=lingering(tmp_path, **variables))
    assert isinstance(raised.value, TimeoutError)
    assert raised.value.timeout == 1.5
    assert str(raised.value) == "codex did not finish within 1.5 seconds"
    # Gone by the time the exception left: reaped or at least dead.
    assert not [p for p in recorded_pids(tmp_path) if running(p)]


def test_time_limit_zero_still_ends_cleanly(tmp_path):
    with pytest.raises(tavik.AgentTimeout):
        tavik.run("p", agent=LINGERING_AGENT, timeout=0, env=lingering(tmp_path, sleep="300"))


def test_a_call_within_its_limit_is_unaffected():
    assert tavik.run("p", agent=LINGERING_AGENT, timeout=60).result["marker"] == ""


CTRL_C_CALLER = textwrap.dedent("""
    import sys, tavik
    tavik.run("p", agent=sys.argv[1], env={{"LINGER_DIR": sys.argv[2], "LINGER_SLEEP": "300",
                                           "LINGER_CHILD": "1"{extra}}})
""")


@pytest.mark.parametrize("extra", ["", ', "LINGER_IGNORE_TERM": "1"'],
                         ids=["polite", "ignores SIGTERM"])
def test_ctrl_c_leaves_no_agent_and_a_clean_keyboard_interrupt(tmp_path, extra):
    # The caller leads a session of its own, as a shell's foreground job
    # would; SIGINT goes to its whole process group, as Ctrl-C does.
    caller = subprocess.Popen(
        [sys.executable, "-c", CTRL_C_CALLER.format(extra=extra), LINGERING_AGENT,
         str(tmp_path)], stderr=subprocess.PIPE, text=True, start_new_session=True)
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


def test_any_exception_while_waiting_ends_the_group_and_propagates(tmp_path):
    class Stop(Exception):
        pass

    def alarm(number, frame):
        raise Stop("from the alarm")

    old = signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    try:
        with pytest.raises(Stop, match="from the alarm"):
            tavik.run("p", agent=LINGERING_AGENT, env=lingering(tmp_path, sleep="300",
                                                                child="1"))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert not [p for p in recorded_pids(tmp_path) if running(p)]


def test_a_killed_worker_is_one_clear_error_and_leaves_no_agent(tmp_path):
    import threading

    def kill_the_worker():
        wait_for_file(tmp_path / "child")
        worker = int(open(f"/proc/{recorded_pids(tmp_path)[0]}/stat").read()
                     .rpartition(")")[2].split()[1])
        os.kill(worker, signal.SIGKILL)

    killer = threading.Thread(target=kill_the_worker)
    killer.start()
    try:
        with pytest.raises(tavik.WorkerError) as raised:
            tavik.run("p", agent=LINGERING_AGENT, timeout=120,
                      env=lingering(tmp_path, sleep="300", child="1"))
    finally:
        killer.join()
    assert raised.value.returncode == -signal.SIGKILL
    assert str(raised.value) == ("the worker process was killed by signal 9 (SIGKILL) before "
                                 "it answered")
    assert_all_gone(tmp_path)


KILLED_CALLER = textwrap.dedent("""
    import sys, tavik
    tavik.run("p", agent=sys.argv[1], env={"LINGER_DIR": sys.argv[2], "LINGER_SLEEP": "300",
                                           "LINGER_CHILD": "1"})
""")


def test_a_caller_killed_outright_leaves_nothing_behind(tmp_path):
    caller = subprocess.Popen([sys.executable, "-c", KILLED_CALLER, LINGERING_AGENT,
                               str(tmp_path)], start_new_session=True)
    wait_for_file(tmp_path / "child")
    agent = recorded_pids(tmp_path)[0]
    worker_group = process_group(agent)
    caller.kill()
    caller.wait()
    # The worker's watchdog sees the caller's end of its pipe close.
    assert_all_gone(tmp_path, worker_group)
    assert not running(worker_group)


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


@pytest.mark.parametrize("how", ["wait_for", "cancel"])
def test_asyncio_cancel_ends_the_agents_group(tmp_path, how):
    async def cancelled():
        call = tavik.arun("p", agent=LINGERING_AGENT,
                          env=lingering(tmp_path, sleep="300", child="1"))
        if how == "wait_for":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(call, 1.5)
            return
        task = asyncio.ensure_future(call)
        while not (tmp_path / "child").exists():
            await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled())
    assert not [p for p in recorded_pids(tmp_path) if running(p)]


def test_arun_time_limit(tmp_path):
    with pytest.raises(tavik.AgentTimeout):
        asyncio.run(tavik.arun("p", agent=LINGERING_AGENT, timeout=1.0,
                               env=lingering(tmp_path, sleep="300", child="1")))
    assert not [p for p in recorded_pids(tmp_path) if running(p)]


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
