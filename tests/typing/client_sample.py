"""Caller code of tavik.Codex that is only type-checked, never run.

Each assert_type must hold under mypy --strict and pyright; each rejected call
carries an ignore naming the error that mypy must report (unused ignores are
errors under tests/typing/mypy.ini).
"""

from typing import Any, Dict, List, Literal, Optional, Union

from typing_extensions import assert_type

import tavik


def the_event_type_narrows_to_its_shape(event: tavik.ThreadEvent) -> None:
    if event["type"] == "item.completed":
        assert_type(event, tavik.ItemCompletedEvent)
        item = event["item"]
        if item["type"] == "command_execution":
            assert_type(item, tavik.CommandExecutionItem)
            assert_type(item["aggregated_output"], str)
            assert_type(item.get("exit_code"), Optional[int])
        elif item["type"] == "agent_message":
            assert_type(item["text"], str)
        elif item["type"] == "file_change":
            assert_type(item["changes"][0]["kind"], Literal["add", "delete", "update"])
        elif item["type"] == "todo_list":
            assert_type(item["items"][0]["completed"], bool)
    elif event["type"] == "turn.completed":
        assert_type(event["usage"], tavik.Usage)
        assert_type(event["usage"]["cached_input_tokens"], int)
    elif event["type"] == "turn.failed":
        assert_type(event["error"]["message"], str)
    elif event["type"] == "thread.started":
        assert_type(event["thread_id"], str)
    else:
        # A type a newer CLI adds arrives too: the else branch is where it goes.
        print(event["type"])


class Answer:
    """A model class as pydantic 2 makes them, by hand."""

    answer: int

    @classmethod
    def model_json_schema(cls) -> Dict[str, Any]:
        return {"type": "object"}

    @classmethod
    def model_validate_json(cls, json_data: Union[str, bytes], *,
                            strict: Optional[bool] = None) -> "Answer":
        return cls()


def a_turn_is_typed_by_its_schema(codex: tavik.Codex) -> None:
    thread = codex.start_thread(model="gpt-5-codex", sandbox="workspace-write")
    assert_type(thread.id, Optional[str])
    turn = thread.run("Diagnose the failing test", timeout=600)
    assert_type(turn, tavik.Turn[Optional[str]])
    assert_type(turn.final_response, Optional[str])
    assert_type(turn.usage, Optional[tavik.Usage])
    if turn.usage is not None:
        assert_type(turn.usage["input_tokens"], int)
    assert_type(turn.items, List[tavik.ThreadItem])
    assert_type(turn.events, List[tavik.ThreadEvent])
    assert_type(thread.run("x", output_schema=Answer).final_response, Answer)
    assert_type(thread.run("x", output_schema={"type": "object"}).final_response, Any)
    assert_type(thread.run("x", output_schema="schema.json", images=["a.png"]).final_response, Any)


async def arun_is_the_same_turn(codex: tavik.Codex) -> None:
    thread = codex.resume_thread("0199a213-81c0-7800-8aa1-bbab2a035a53")
    assert_type(await thread.arun("Fix it"), tavik.Turn[Optional[str]])
    assert_type((await thread.arun("x", output_schema=Answer)).final_response, Answer)


def a_stream_gives_typed_events_then_the_turn(thread: tavik.Thread) -> None:
    with thread.run_streamed("x", output_schema=Answer) as stream:
        for event in stream:
            assert_type(event, tavik.ThreadEvent)
            if event["type"] == "item.completed":
                assert_type(event["item"], tavik.ThreadItem)
    assert_type(stream, tavik.StreamedTurn[Answer])
    assert_type(stream.turn, tavik.TurnResult[Answer])
    assert_type(stream.turn.final_response, Answer)
    assert_type(thread.run_streamed("x").turn.usage, Optional[tavik.Usage])
    stream.turn.events  # type: ignore[attr-defined]


async def an_async_stream_too(thread: tavik.Thread) -> None:
    async with thread.arun_streamed("x") as stream:
        async for event in stream:
            if event["type"] == "turn.completed":
                assert_type(event["usage"]["output_tokens"], int)
    assert_type(stream.turn.final_response, Optional[str])
    await stream.aclose()


def options_are_precise() -> None:
    tavik.Codex(model="m", sandbox="read-only", cwd=".", skip_git_repo_check=True,
                config={"a": {"b": [1, 2.5, "c", True]}},
                env={"CODEX_HOME": "/tmp/x", "OPENAI_API_KEY": None}, codex_path="codex")
    tavik.Codex(sandbox="full")  # type: ignore[arg-type]
    tavik.Codex(model=5)  # type: ignore[arg-type]
    tavik.Codex(config={"a": None})  # type: ignore[dict-item]
    tavik.Codex("m")  # type: ignore[misc]
    tavik.Codex().start_thread(skip_git_repo_check="yes")  # type: ignore[arg-type]
    tavik.Codex().start_thread().run("x", timeout="1")  # type: ignore[call-overload]
    tavik.Codex().start_thread().run("x", output_schema=5)  # type: ignore[call-overload]
