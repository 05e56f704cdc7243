"""The tavik command: `tavik run` and `tavik batch`, run as the user runs them."""

import asyncio
import collections
import fcntl
import inspect
import json
import os
import pty
import resource
import select
import signal
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import pytest
from conftest import needs_spawn_failure_report
from tavik_support import not_under_qemu_user, running

from tavik import AgentFailed, RunResult, _batch
from tavik import arun as package_arun
from tavik._batch_files import InputError, ResultsFile, read_prompts

AGENT = Path(__file__).resolve().parent / "agents" / "batch_agent"
MODULE = [sys.executable, "-m", "tavik"]
PROG = "python -m tavik"  # the name in the messages of MODULE
# Bounds the waits for a batch to reach a state; nothing is timed.
PATIENCE = 120


def console_script():
    script = Path(sysconfig.get_path("scripts")) / "tavik"
    if not script.exists():
        pytest.skip(f"no tavik console script in {script.parent} (the package was not "
                    "installed by pip into this interpreter's environment)")
    return [str(script)]


@pytest.fixture
def log(tmp_path, monkeypatch):
    """The batch agent's log folder: `started` gets one line per start."""
    folder = tmp_path / "log"
    folder.mkdir()
    monkeypatch.setenv("BATCH_AGENT_LOG", str(folder))
    return folder


def started(log):
    """The prompts of the agents started so far, and their process ids."""
    path = log / "started"
    if not path.exists():
        return []
    return [tuple(line.split(" ", 1)) for line in path.read_text().splitlines()]


def started_prompts(log):
    return sorted(prompt for _, prompt in started(log))


def tavik(*args, command=MODULE, **kwargs):
    kwargs.setdefault("timeout", PATIENCE)
    return subprocess.run([*command, *map(str, args)], capture_output=True, text=True, **kwargs)


def batch(tmp_path, *args, **kwargs):
    # A later --agent among args wins.
    return tavik("batch", "--agent", AGENT, *args, cwd=tmp_path, **kwargs)


def records(path):
    text = path.read_text()
    assert text == "" or text.endswith("\n")
    return [json.loads(line) for line in text.splitlines()]


def by_id(path):
    found = records(path)
    counts = collections.Counter(r["id"] for r in found)
    assert [i for i, n in counts.items() if n > 1] == [], "an id was recorded twice"
    return {r["id"]: r for r in found}


def write_prompts(tmp_path, lines):
    path = tmp_path / "prompts.txt"
    path.write_text("".join(line + "\n" for line in lines))
    return path


def answered(prompt):
    return {"prompt": prompt}


def wait_for(condition, what, process=None):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if process is not None and process.poll() is not None:
            pytest.fail(f"the batch exited with {process.returncode} before {what}: "
                        f"{process.stderr.read()}")
        if time.monotonic() > deadline:
            pytest.fail(f"still not {what} after {PATIENCE} s")
        time.sleep(0.02)


# The prompts file.

@pytest.mark.parametrize("text, expected", [
    pytest.param(b'first\n\n{"id": "a1", "prompt": "second"}\n  {"prompt": "third"}\r\nfourth',
                 [("1", "first"), ("a1", "second"), ("4", "third"), ("5", "fourth")],
                 id="both forms, blank line counted, CRLF, no last LF"),
    pytest.param(b'{"id": 7, "prompt": "p"}\n', [("7", "p")], id="integer id"),
    pytest.param(b'  spaced  \t\n', [("1", "  spaced  \t")], id="spaces kept"),
    pytest.param('a\x0bb\x1cc\u2028d\x85e\n'.encode(), [("1", "a\x0bb\x1cc\u2028d\x85e")],
                 id="only LF ends a line"),
    pytest.param(b'[1, 2]\n', [("1", "[1, 2]")], id="a line of JSON that is no object"),
    pytest.param(b'{"prompt": ""}\n \t\n', [("1", "")], id="empty prompt, blank line"),
    pytest.param(b'\xef\xbb\xbf{"id": "a", "prompt": "x"}\n', [("a", "x")],
                 id="byte-order mark before JSON"),
    pytest.param(b'\xef\xbb\xbfplain\n', [("1", "plain")], id="byte-order mark before a prompt"),
    pytest.param(b'x\n\xef\xbb\xbfy\n', [("1", "x"), ("2", "\ufeffy")],
                 id="a mark later on is text"),
    pytest.param(b'{"id": ' + b"9" * 5000 + b', "prompt": "p"}\n', [("9" * 5000, "p")],
                 id="integer id past the int conversion limit"),
    pytest.param(b'{"id": -0, "prompt": "p"}\n{"id": -12, "prompt": "q"}\n',
                 [("0", "p"), ("-12", "q")], id="negative integer ids"),
])
def test_prompts_file_forms(text, expected):
    assert [tuple(p) for p in read_prompts(text, "p")] == expected


@pytest.mark.parametrize("text, message", [
    (b'{"id": "a", "prompt": "x"}\nplain\n{"id": "a", "prompt": "y"}\n',
     "p:3: the id 'a' is already the id of line 1"),
    (b'{"id": "2", "prompt": "x"}\nsecond\n', "p:2: the id '2' is already the id of line 1"),
    (b'{"id": 1, "prompt": "x"}\n{"id": "1", "prompt": "y"}\n',
     "p:2: the id '1' is already the id of line 1"),
    (b'ok\n{not json\n', "p:2: a line that starts with '{' must be a JSON object (a prompt that "
                         "starts so goes in as {\"prompt\": ...}): Expecting property name "
                         "enclosed in double quotes: line 1 column 2 (char 1)"),
    (b'{"id": "a"}\n', 'p:1: "prompt" must be a string, and is missing'),
    (b'{"prompt": 5}\n', 'p:1: "prompt" must be a string'),
    (b'{"prompt": "x", "promt": "y"}\n', "p:1: unknown member 'promt' (a line holds \"id\" and "
                                         "\"prompt\")"),
    (b'{"id": true, "prompt": "x"}\n', 'p:1: "id" must be a non-empty string or an integer'),
    (b'{"id": "", "prompt": "x"}\n', 'p:1: "id" must be a non-empty string or an integer'),
    (b'ok\n\xffno\n', "p:2: not UTF-8 (invalid start byte at byte 3)"),
    (b'\xef\xbb\xbfok\n\xffno\n', "p:2: not UTF-8 (invalid start byte at byte 6)"),
    (b'{"id": ' + b"1" * 5000 + b', "prompt": "x"}\n'
     b'{"id": "' + b"1" * 5000 + b'", "prompt": "y"}\n', f"p:2: the id '{'1' * 5000}' is already the id of line 1"),
    (b'{"id": -0, "prompt": "x"}\n{"id": "0", "prompt": "y"}\n',
     "p:2: the id '0' is already the id of line 1"),
    (b'{"prompt": 12}\n', 'p:1: "prompt" must be a string'),
    (b'{"prompt": "\\udc00"}\n', "p:1: the prompt holds a lone surrogate, which cannot be "
                                 "passed to an agent"),
])
def test_prompts_file_faults(text, message):
    with pytest.raises(InputError) as caught:
        read_prompts(text, "p")
    assert str(caught.value) == message


def test_bad_prompts_file_runs_nothing(tmp_path, log):
    prompts = write_prompts(tmp_path, ["first", '{"id": "1", "prompt": "again"}'])
    done = batch(tmp_path, prompts, "-o", "r.jsonl")
    assert (done.returncode, done.stderr) == (
        2, f"{PROG}: {prompts}:2: the id '1' is already the id of line 1\n")
    assert started(log) == []
    assert not (tmp_path / "r.jsonl").exists()


@pytest.mark.parametrize("args, message", [
    (["-j", "0"], "argument -j/--jobs: must be 1 or more, not 0"),
    (["--timeout", "-1"], "argument --timeout: must be 0 or more seconds, not -1"),
    (["--timeout", "nan"], "argument --timeout: must be 0 or more seconds, not nan"),
])
def test_usage_errors_exit_2_and_run_nothing(tmp_path, log, args, message):
    prompts = write_prompts(tmp_path, ["first"])
    done = batch(tmp_path, prompts, "-o", "r.jsonl", *args)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == f"{PROG} batch: error: {message}"
    assert started(log) == []


def test_missing_cwd_runs_nothing(tmp_path, log):
    prompts = write_prompts(tmp_path, ["first"])
    done = batch(tmp_path, prompts, "-o", "r.jsonl", "--cwd", "nowhere")
    assert (done.returncode, done.stderr) == (2, f"{PROG}: --cwd nowhere: not a directory\n")
    assert started(log) == []


# The results file, resumed.

INTERRUPTED = ["q1", "q2", "hang h1", "q3", "q4", "hang h2", "q5", "hang h3", "q6", "q7"]
QUICK_FIRST = {"q1", "q2", "q3", "q4", "q5"}  # all that end before three hangs fill -j 3


@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL],
                         ids=["SIGINT", "SIGTERM", "SIGKILL"])
def test_interrupted_batch_resumes_without_loss_or_double(tmp_path, log, how):
    prompts = write_prompts(tmp_path, INTERRUPTED)
    results = tmp_path / "r.jsonl"
    process = subprocess.Popen([*MODULE, "batch", str(prompts), "-o", str(results), "-j", "3",
                                "--agent", str(AGENT)], cwd=tmp_path, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        # Three hanging agents fill the three places, after the five quick
        # prompts before them: the state is the same whatever the timing.
        wait_for(lambda: sum(p.startswith("hang") for _, p in started(log)) == 3
                 and results.exists() and len(results.read_text().splitlines()) == 5,
                 "three agents hang and five results are in", process)
        hanging = [pid for pid, prompt in started(log) if prompt.startswith("hang")]
        if how == signal.SIGINT:
            os.killpg(process.pid, signal.SIGINT)  # as Ctrl-C at a terminal
        else:
            process.send_signal(how)  # as kill(1) does
        _, stderr = process.communicate(timeout=PATIENCE)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    # The two queued prompts never started.
    assert started_prompts(log) == sorted(INTERRUPTED[:-2])
    if how != signal.SIGKILL:
        assert process.returncode == 128 + how
        assert stderr == (f"{PROG}: interrupted: the running calls were ended; the finished "
                          f"ones are in {results}, and a re-run does the rest\n")
        # The batch ended them before it exited.
        assert [pid for pid in hanging if running(pid)] == []
    else:
        assert process.returncode == -signal.SIGKILL
        # Each worker's watchdog ends its agent once the batch is gone.
        wait_for(lambda: not any(running(pid) for pid in hanging), "the hanging agents are gone")
    first = by_id(results)
    assert {r["result"]["prompt"] for r in first.values()} == QUICK_FIRST

    (log / "started").unlink()
    resumed = batch(tmp_path, prompts, "-o", results.name, "-j", "3",
                    env={**os.environ, "BATCH_AGENT_HANG": "0"})
    assert (resumed.returncode, resumed.stderr) == (0, "")
    assert started_prompts(log) == sorted(set(INTERRUPTED) - QUICK_FIRST)
    final = by_id(results)
    assert {i: r["result"] for i, r in final.items()} == {
        str(number): answered(prompt) for number, prompt in enumerate(INTERRUPTED, start=1)}
    assert all(final[i] == r for i, r in first.items())


def swallows_the_cancel_then_returns(prompt):
    # As a reaping step that lost the cancel: the call ends with its result.
    return RunResult({"kept": prompt}, None)


async def swallows_the_cancel_then_waits(prompt):
    # Lost the cancel and goes on: only a second cancel ends it.
    await asyncio.sleep(PATIENCE)
    raise AssertionError("never cancelled again")


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("after_cancel, kept", [
    (swallows_the_cancel_then_returns, ["slow a", "slow b"]),
    (swallows_the_cancel_then_waits, []),
], ids=["returns", "waits on"])
def test_signal_starts_nothing_more_even_when_a_call_loses_its_cancel(tmp_path, monkeypatch,
                                                                      number, after_cancel, kept):
    begun = []

    async def arun(prompt, **_):
        begun.append(prompt)
        if not prompt.startswith("slow"):
            return RunResult({"prompt": prompt}, None)
        if len(begun) == 2:  # both places taken, two prompts queued
            os.kill(os.getpid(), number)
        try:
            await asyncio.sleep(PATIENCE)
        except asyncio.CancelledError:
            result = after_cancel(prompt)
            if asyncio.iscoroutine(result):
                result = await result
            return result
        raise AssertionError("not cancelled")

    monkeypatch.setattr(_batch, "arun", arun)
    prompts = read_prompts(b"slow a\nslow b\nqueued 1\nqueued 2\n", "p")
    results = ResultsFile(str(tmp_path / "r.jsonl"))
    try:
        outcome = _batch.run_batch(prompts, results, _batch.Options(2, None, None, None, False),
                                   retry_failed=False, show_progress=False)
    finally:
        results.close()
    assert begun == ["slow a", "slow b"]
    assert outcome == _batch.Outcome(number, [])
    assert {r["result"]["kept"] for r in records(tmp_path / "r.jsonl")} == set(kept)


STALE = '{"id": "3", "ok": true, "seconds": 0.01, "result": {"prompt": "stale"}}'


@pytest.mark.parametrize("cut", [STALE[:25], STALE], ids=["half a line", "a line without LF"])
def test_unfinished_last_line_is_cut_and_its_call_run_again(tmp_path, log, cut):
    prompts = write_prompts(tmp_path, ["one", "two", "three"])
    results = tmp_path / "r.jsonl"
    whole = ('{"id": "1", "ok": true, "seconds": 0.01, "result": {"prompt": "one"}}\n'
             '{"id": "2", "ok": false, "seconds": 0.01, "error": {"type": "AgentFailed", '
             '"message": "codex exited with exit status: 3"}}\n')
    results.write_text(whole + cut)
    done = batch(tmp_path, prompts, "-o", results.name)
    assert done.stderr == (
        f"{PROG}: r.jsonl: cut off an unfinished last line ({len(cut)} bytes), left by a write "
        "that was cut short (a batch killed, or a full disk); its call runs again\n"
        f"{PROG}: 1 of 3 prompts failed (their errors are in r.jsonl)\n")
    assert done.returncode == 1
    assert started_prompts(log) == ["three"]
    text = results.read_text()
    assert text.startswith(whole)
    assert [r["id"] for r in records(results)] == ["1", "2", "3"]
    assert records(results)[2]["result"] == answered("three")


def test_a_line_cut_short_by_a_full_disk_is_taken_back(tmp_path, log):
    prompts = write_prompts(tmp_path, ["one", "two"])
    results = tmp_path / "r.jsonl"
    whole = '{"id": "1", "ok": true, "seconds": 0.01, "result": {"prompt": "one"}}\n'
    results.write_text(whole)
    # A file-size limit takes part of a write and refuses the rest, as a
    # disk that fills up does (the interpreter ignores SIGXFSZ).
    room = len(whole) + 10
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    full = batch(tmp_path, prompts, "-o", results.name,
                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (room, hard)))
    assert (full.returncode, full.stderr) == (
        2, f"{PROG}: cannot write to r.jsonl: File too large; the batch stopped, and a re-run "
           "goes on from there\n")
    assert started_prompts(log) == ["two"]
    assert results.read_text() == whole
    again = batch(tmp_path, prompts, "-o", results.name)
    assert (again.returncode, again.stderr) == (0, "")
    assert {i: r["result"] for i, r in by_id(results).items()} == {
        "1": answered("one"), "2": answered("two")}


def test_foreign_results_file_is_left_alone(tmp_path, log):
    prompts = write_prompts(tmp_path, ["one"])
    results = tmp_path / "r.jsonl"
    results.write_text('{"id": "1", "ok": true}\nnot a result\n')
    done = batch(tmp_path, prompts, "-o", results.name)
    assert (done.returncode, done.stderr) == (
        2, f'{PROG}: r.jsonl:2: not a line of tavik batch results (a JSON object with "id" and '
           '"ok"); is this the right file?\n')
    assert results.read_text() == '{"id": "1", "ok": true}\nnot a result\n'
    assert started(log) == []


def test_second_batch_on_one_results_file_is_refused(tmp_path, log):
    prompts = write_prompts(tmp_path, ["one"])
    results = tmp_path / "r.jsonl"
    with open(results, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        done = batch(tmp_path, prompts, "-o", results.name)
    assert (done.returncode, done.stderr) == (
        2, f"{PROG}: r.jsonl: another tavik batch is writing it\n")
    assert started(log) == []


# Failures.

@pytest.mark.parametrize("prompt, options, error", [
    ("exit 3", [], {"type": "AgentFailed", "message": "codex exited with exit status: 3"}),
    ("silent", [], {"type": "AgentOutputError",
                    "message": "codex output missing turn.result payload"}),
    ("hang t", ["--timeout", "0.5"], {"type": "AgentTimeout",
                                      "message": "codex did not finish within 0.5 seconds"}),
    pytest.param("fine", ["--agent", "no-such-agent-here"],
                 {"type": "AgentStartError",
                  "message": "failed to execute codex: No such file or directory (os error 2)"},
                 marks=needs_spawn_failure_report),
])
def test_failures_are_recorded_and_count_as_done(tmp_path, log, prompt, options, error):
    prompts = write_prompts(tmp_path, [prompt])
    done = batch(tmp_path, prompts, "-o", "r.jsonl", *options)
    assert (done.returncode, done.stderr) == (
        1, f"{PROG}: 1 of 1 prompts failed (their errors are in r.jsonl)\n")
    found = by_id(tmp_path / "r.jsonl")
    assert list(found) == ["1"]
    assert found["1"]["ok"] is False and found["1"]["error"] == error
    assert "result" not in found["1"]
    # Another run skips the failure, and still says the batch has one.
    (log / "started").unlink(missing_ok=True)
    again = batch(tmp_path, prompts, "-o", "r.jsonl", *options)
    assert (again.returncode, again.stderr) == (1, done.stderr)
    assert started(log) == []
    assert by_id(tmp_path / "r.jsonl") == found


@not_under_qemu_user
def test_running_out_of_descriptors_is_a_worker_error(tmp_path, log):
    prompts = write_prompts(tmp_path, ["one", "two", "three"])
    # Enough for the interpreter and the event loop, too few for a worker's pipes.
    limit = 10
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    done = batch(tmp_path, prompts, "-o", "r.jsonl",
                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard)))
    assert (done.returncode, done.stderr) == (
        1, f"{PROG}: 3 of 3 prompts failed (their errors are in r.jsonl)\n")
    assert [r["error"] for r in by_id(tmp_path / "r.jsonl").values()] == [{
        "type": "WorkerError",
        "message": "the call's worker process could not be run: too many open files: this "
                   f"process may have {limit} open at a time (ulimit -n) and has them all open"},
    ] * 3


class Failed(Exception):
    """An error as a failed call with the agent's reason gives it."""

    def __init__(self, message, reason):
        super().__init__(f"{message}: {reason}" if reason is not None else message)
        self.message = message
        self.reason = reason


@pytest.mark.parametrize("error, record", [
    (AgentFailed("codex exited with exit status: 3", returncode=3),
     {"type": "AgentFailed", "message": "codex exited with exit status: 3"}),
    (Failed("codex exited with exit status: 1", None),
     {"type": "Failed", "message": "codex exited with exit status: 1"}),
    (Failed("codex exited with exit status: 1", "Not inside a trusted directory."),
     {"type": "Failed", "message": "codex exited with exit status: 1",
      "reason": "Not inside a trusted directory."}),
], ids=["no reason attribute", "reason None", "a reason"])
def test_error_record_holds_the_reason_apart(error, record):
    assert _batch.error_record(error) == record


REASON = "Not inside a trusted directory and --skip-git-repo-check was not specified."
# A stand-in for the bundled adapter: it fails as the codex CLI does outside
# a trusted folder, saying why on the reason channel when it has one, and
# logs how it got its prompt.
REASONING_AGENT = f"""import os, sys
with open(os.path.join(os.environ["BATCH_AGENT_LOG"], "started"), "a") as log:
    given = os.environ.get("TAVIK_PROMPT_FD")
    prompt = os.pread(int(given), 1 << 16, 0).decode() if given else sys.argv[-1]
    log.write(f"{{os.getpid()}} {{prompt}} (argument {{sys.argv[-1]}})\\n")
if "TAVIK_REASON_FD" in os.environ:
    os.write(int(os.environ["TAVIK_REASON_FD"]), {REASON!r}.encode() + b"\\n")
sys.exit(1)
"""
needs_channels = pytest.mark.skipif(
    "channels" not in inspect.signature(package_arun).parameters,
    reason="this tavik has no agent channels yet")


@needs_channels
@pytest.mark.parametrize("name, reason, argument", [
    ("tavik-codex", REASON, "-"),
    ("other-agent", None, "why"),
], ids=["the adapter", "another agent"])
def test_the_adapter_gets_the_reason_channel_and_its_reason_is_shown(tmp_path, log, name,
                                                                     reason, argument):
    code = tmp_path / "reasoning_agent.py"
    code.write_text(REASONING_AGENT)
    agent = tmp_path / name
    agent.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{code}" "$@"\n')
    agent.chmod(0o755)
    prompts = write_prompts(tmp_path, ["why"])
    done = batch(tmp_path, prompts, "-o", "r.jsonl", "--agent", agent)
    assert (done.returncode, done.stderr) == (
        1, f"{PROG}: 1 of 1 prompts failed (their errors are in r.jsonl)\n")
    error = {"type": "AgentFailed", "message": "codex exited with exit status: 1"}
    if reason is not None:
        error["reason"] = reason
    assert by_id(tmp_path / "r.jsonl")["1"]["error"] == error
    ran = tavik("run", "--agent", agent, "why")
    assert (ran.returncode, ran.stdout, ran.stderr) == (
        1, "", f"{PROG}: AgentFailed: codex exited with exit status: 1"
               + ("" if reason is None else f": {reason}") + "\n")
    assert started_prompts(log) == [f"why (argument {argument})"] * 2


def test_retry_failed_runs_failures_again_and_keeps_one_line_per_id(tmp_path, log):
    prompts = write_prompts(tmp_path, ["good", "hang late", "exit 4"])
    results = tmp_path / "r.jsonl"
    # Long enough for the good call on a loaded or emulated machine; the
    # hanging one is ended at the limit either way.
    first = batch(tmp_path, prompts, "-o", results.name, "--timeout", "5")
    assert first.returncode == 1
    assert [r["ok"] for r in records(results)].count(False) == 2
    (log / "started").unlink()
    retried = batch(tmp_path, prompts, "-o", results.name, "--retry-failed",
                    env={**os.environ, "BATCH_AGENT_HANG": "0"})
    assert (retried.returncode, retried.stderr) == (
        1, f"{PROG}: 1 of 3 prompts failed (their errors are in r.jsonl)\n")
    assert started_prompts(log) == ["exit 4", "hang late"]
    final = by_id(results)
    assert sorted(final) == ["1", "2", "3"]
    assert final["2"]["result"] == answered("hang late")
    assert final["3"]["error"]["message"] == "codex exited with exit status: 4"


@pytest.mark.parametrize("flag", [[], ["--events"]], ids=["result", "events too"])
def test_events_are_recorded_on_request(tmp_path, flag):
    prompts = write_prompts(tmp_path, ["one"])
    done = batch(tmp_path, prompts, "-o", "r.jsonl", *flag)
    assert (done.returncode, done.stderr) == (0, "")
    [record] = records(tmp_path / "r.jsonl")
    assert list(record) == ["id", "ok", "seconds", "result"] + (["events"] if flag else [])
    assert record["result"] == answered("one")
    if flag:
        assert record["events"] == [{"type": "turn.started"},
                                    {"type": "turn.result", "result": answered("one")}]


# The progress line.

def test_progress_line_on_a_terminal(tmp_path):
    prompts = write_prompts(tmp_path, ["one", "exit 3", "two"])
    try:
        main, terminal = pty.openpty()
    except OSError as error:
        pytest.skip(f"no terminal to be had here (a tree without /dev/pts): {error}")
    try:
        process = subprocess.Popen([*MODULE, "batch", str(prompts), "-o", "r.jsonl",
                                    "--agent", str(AGENT)], cwd=tmp_path, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=terminal)
        os.close(terminal)
        shown = bytearray()
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if select.select([main], [], [], 1.0)[0]:
                try:
                    chunk = os.read(main, 65536)
                except OSError:  # EIO: every process of the batch has let go of the terminal
                    break
                if not chunk:
                    break
                shown += chunk
        status = process.wait(timeout=PATIENCE)
    finally:
        os.close(main)
    text = shown.decode()
    assert status == 1
    drawn = [line.split("\x1b[K")[0] for line in text.split("\r") if line.startswith(f"{PROG}: ")]
    assert drawn, text
    assert drawn[-1].startswith(f"{PROG}: 3/3 done, 1 failed, 0 running, 0:"), text
    assert text.endswith(f"\n{PROG}: 1 of 3 prompts failed (their errors are in r.jsonl)\r\n")


def test_no_progress_line_without_a_terminal(tmp_path):
    prompts = write_prompts(tmp_path, ["one", "two"])
    done = batch(tmp_path, prompts, "-o", "r.jsonl")
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert len(records(tmp_path / "r.jsonl")) == 2


# tavik run.

# Each form of the command, and the name it gives itself in its messages.
COMMANDS = [pytest.param(lambda: MODULE, PROG, id="python -m tavik"),
            pytest.param(console_script, "tavik", id="tavik")]


@pytest.mark.parametrize("command, prog", COMMANDS)
def test_run_prints_the_result_as_json(command, prog):
    done = tavik("run", "--agent", AGENT, "hello", command=command())
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.count("\n") == 1
    assert json.loads(done.stdout) == answered("hello")


@pytest.mark.parametrize("command, prog", COMMANDS)
def test_run_prints_the_events_on_request(command, prog):
    done = tavik("run", "--events", "--agent", AGENT, "hello", command=command())
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout) == {
        "result": answered("hello"),
        "events": [{"type": "turn.started"}, {"type": "turn.result", "result": answered("hello")}]}


@pytest.mark.parametrize("prompt, options, message", [
    ("exit 3", [], "AgentFailed: codex exited with exit status: 3"),
    ("hang x", ["--timeout", "0.5"], "AgentTimeout: codex did not finish within 0.5 seconds"),
])
@pytest.mark.parametrize("command, prog", COMMANDS)
def test_run_failure_names_type_and_message(command, prog, prompt, options, message):
    done = tavik("run", "--agent", AGENT, *options, prompt, command=command())
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"{prog}: {message}\n")


def test_run_agent_path_is_the_callers_and_cwd_the_agents(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    agent = os.path.relpath(AGENT, tmp_path)
    script = tmp_path / "where"
    script.write_text('#!/bin/sh\nprintf \'{"type":"turn.result","result":"%s"}\\n\' "$(pwd -P)"\n')
    script.chmod(0o755)
    done = tavik("run", "--cwd", "work", "--agent", "./where", "x", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout) == os.path.realpath(work)
    assert "/" in agent  # the relative path reaches the agent from here, not from work
    relative = tavik("run", "--cwd", "work", "--agent", agent, "hi", cwd=tmp_path)
    assert json.loads(relative.stdout) == answered("hi")


def closed_pipe():
    read, write = os.pipe()
    os.close(read)
    return write


@pytest.mark.parametrize("redirect, stdout, message", [
    (">&-", None, "standard output is closed: the result would have nowhere to go"),
    (">/dev/full", None, "cannot write the result to standard output: No space left on device"),
    ("", closed_pipe, "cannot write the result to standard output: Broken pipe"),
], ids=["closed", "full", "broken pipe"])
def test_run_with_unwritable_standard_output_says_so_in_one_line(log, redirect, stdout, message):
    fd = stdout() if stdout is not None else None
    try:
        done = subprocess.run(["sh", "-c", f'exec "$@" {redirect}', "sh", *MODULE, "run",
                               "--agent", str(AGENT), "hello"],
                              stdout=fd, stderr=subprocess.PIPE, text=True, timeout=PATIENCE)
    finally:
        if fd is not None:
            os.close(fd)
    assert (done.returncode, done.stderr) == (2, f"{PROG}: {message}\n")
    # With nowhere to put the result, the agent is not run at all.
    assert started_prompts(log) == ([] if redirect == ">&-" else ["hello"])


def test_run_reads_the_prompt_from_standard_input():
    done = tavik("run", "--agent", AGENT, "-", input="from stdin")
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout) == answered("from stdin")
