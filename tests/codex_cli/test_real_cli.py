"""The adapter and the package against the real codex CLI and a scripted model."""

import json

from model_server import message


def test_a_message_turn_gives_the_result_and_the_cli_events_in_order(codex):
    codex.server.reply(message("Hello from the model."))
    done = codex.adapter("--json-events", "--json-result")
    assert done.returncode == 0, done.stderr
    lines = done.lines
    assert lines[-1] == {"type": "turn.result", "result": "Hello from the model."}
    kinds = [line["type"] for line in lines[:-1]]
    assert kinds[0] == "thread.started"
    assert kinds.index("turn.started") < kinds.index("item.completed") < kinds.index("turn.completed")
    assert codex.server.requests[0].prompt == "the prompt"
    assert json.dumps(codex.server.requests[0].body["input"][-1]).count("the prompt") == 1
