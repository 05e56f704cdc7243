"""`tavik run` and `tavik batch` with the client's options: the codex CLI
(the stand-in) through the adapter by default, each option reaching it, and
the thread's id and usage in the output."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

STANDIN = Path(__file__).resolve().parent / "agents" / "codex_cli_standin.py"
ADAPTER = Path(sys.executable).parent / "tavik-codex"
THREAD_ID = "0199a213-81c0-7800-8aa1-bbab2a035a53"
USAGE = {"input_tokens": 1200, "cached_input_tokens": 200, "output_tokens": 80}

pytestmark = pytest.mark.skipif(
    not ADAPTER.exists(),
    reason=f"the console script tavik-codex is not installed next to {sys.executable}")


def tavik(tmp_path, *args, **variables):
    record = tmp_path / "record"
    record.mkdir(exist_ok=True)
    env = dict(os.environ, TAVIK_CODEX_BIN=str(STANDIN), CODEX_STANDIN_RECORD=str(record),
               PATH=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]))
    env.update(variables)
    return subprocess.run([sys.executable, "-m", "tavik", *args], capture_output=True, text=True,
                          cwd=tmp_path, env=env, timeout=120)


def cli_options(tmp_path):
    argv = [os.fsdecode(a) for a in (tmp_path / "record" / "argv").read_bytes().split(b"\0")[:-1]]
    return argv[2:]


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "work").mkdir()
    (tmp_path / "schema.json").write_text('{"type": "object"}')
    return tmp_path


RUN_OPTIONS = [
    ([], ["--json", "-"]),
    (["--model", "gpt-5-codex"], ["--model=gpt-5-codex", "--json", "-"]),
    (["--sandbox", "workspace-write"], ["--sandbox=workspace-write", "--json", "-"]),
    (["--skip-git-repo-check"], ["--skip-git-repo-check", "--json", "-"]),
    (["--output-schema", "schema.json"], ["--output-schema={folder}/schema.json", "--json", "-"]),
    (["--cd", "work", "--model", "m"], ["--model=m", "--json", "-"]),
]


@pytest.mark.parametrize("options, expected", RUN_OPTIONS, ids=lambda v: " ".join(v)[:30])
def test_run_options_reach_the_codex_cli(folder, options, expected):
    done = tavik(folder, "run", *options, "the prompt")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == "Done."
    assert cli_options(folder) == [word.format(folder=folder) for word in expected]


def test_run_in_a_working_folder_with_events_prints_thread_and_usage(folder):
    wrapper = folder / "codex-wrapped"
    wrapper.write_text(f'#!/bin/sh\npwd > "$CODEX_STANDIN_RECORD/cwd"\nexec python3 {STANDIN} "$@"\n')
    wrapper.chmod(0o755)
    done = tavik(folder, "run", "--cd", "work", "--events", "p", TAVIK_CODEX_BIN=str(wrapper))
    assert done.returncode == 0, done.stderr
    printed = json.loads(done.stdout)
    assert (printed["result"], printed["thread_id"], printed["usage"]) == ("Done.", THREAD_ID, USAGE)
    assert printed["events"][0] == {"type": "thread.started", "thread_id": THREAD_ID}
    assert (folder / "record" / "cwd").read_text() == f"{folder / 'work'}\n"


def test_an_output_schema_makes_the_printed_result_the_json_value(folder):
    done = tavik(folder, "run", "--output-schema", "schema.json", "p",
                 CODEX_STANDIN_REPLIES=json.dumps(['{"answer": 42}']))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"answer": 42}


@pytest.mark.parametrize("options, message", [
    (["--agent", "other", "--model", "m"],
     "python -m tavik: --model is an option of the codex CLI, the default agent; it cannot go "
     "with --agent\n"),
    (["--output-schema", "missing.json"], "python -m tavik: --output-schema missing.json: no such "
                                          "file\n"),
])
def test_client_options_that_cannot_be_used_are_usage_errors(folder, options, message):
    done = tavik(folder, "run", *options, "p")
    assert (done.returncode, done.stderr) == (2, message)
    assert not (folder / "record" / "argv").exists()


def test_batch_records_each_turns_thread_and_usage(folder):
    (folder / "prompts.txt").write_text("first\nsecond\n")
    done = tavik(folder, "batch", "prompts.txt", "-o", "results.jsonl", "--model", "m",
                 "--skip-git-repo-check")
    assert done.returncode == 0, done.stderr
    records = sorted((json.loads(line) for line in (folder / "results.jsonl").read_text().splitlines()),
                     key=lambda record: record["id"])
    for record, identity in zip(records, ["1", "2"]):
        assert {key: record[key] for key in ("id", "ok", "result", "thread_id", "usage")} == {
            "id": identity, "ok": True, "result": "Done.", "thread_id": THREAD_ID, "usage": USAGE}
    assert cli_options(folder) == ["--model=m", "--skip-git-repo-check", "--json", "-"]


def test_a_failed_turn_in_a_batch_is_recorded(folder):
    (folder / "prompts.txt").write_text("only\n")
    done = tavik(folder, "batch", "prompts.txt", "-o", "results.jsonl",
                 CODEX_STANDIN_FAIL="turn.failed")
    assert done.returncode == 1
    (record,) = [json.loads(line) for line in (folder / "results.jsonl").read_text().splitlines()]
    assert (record["ok"], record["error"]["type"]) == (False, "AgentFailed")
