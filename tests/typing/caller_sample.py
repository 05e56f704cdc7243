"""Caller code that is only type-checked, never run.

Each assert_type holds under one overload of run alone, and each rejected call
carries an ignore naming the error a checker must report: with unused ignores
reported, a stub that accepts more than the module fails here as surely as one
that accepts less.
"""

from typing import Any, Optional

from typing_extensions import assert_type

import _tavik
from _tavik import auth, run


def events_are_none_when_switched_off_and_may_be_none_otherwise(
    flag: bool, maybe: Optional[bool]
) -> None:
    # TAVIK_FAKE_RESULT gives (value, None) whatever the flags say.
    assert_type(run("x"), tuple[Any, Optional[list[Any]]])
    assert_type(run("x", None), tuple[Any, Optional[list[Any]]])
    assert_type(run("x", True), tuple[Any, Optional[list[Any]]])
    assert_type(run("x", json_events=True, json_result=False), tuple[Any, Optional[list[Any]]])
    assert_type(run(prompt="x", json_result=None), tuple[Any, Optional[list[Any]]])

    assert_type(run("x", False), tuple[Any, None])
    assert_type(run("x", False, True), tuple[Any, None])
    assert_type(run(json_events=False, prompt="x"), tuple[Any, None])

    assert_type(run("x", flag), tuple[Any, Optional[list[Any]]])
    assert_type(run("x", json_events=maybe, json_result=flag), tuple[Any, Optional[list[Any]]])


def caller_must_handle_missing_events(maybe: Optional[bool]) -> int:
    _, events = run("x", maybe)
    return len(events)  # type: ignore[arg-type]


def default_events_may_be_missing_too() -> int:
    _, events = run("x")
    return len(events)  # type: ignore[arg-type]


def checked_events_need_nothing_more() -> int:
    _, events = run("x")
    return 0 if events is None else len(events)


def auth_returns_nothing() -> None:
    assert_type(auth(), None)
    assert_type(auth(None), None)
    assert_type(auth(provider="codex"), None)


def all_is_a_list_of_names() -> None:
    assert_type(_tavik.__all__, list[str])


def rejected_calls() -> None:
    run()  # type: ignore[call-overload]
    run(b"x")  # type: ignore[call-overload]
    run("x", 1)  # type: ignore[call-overload]
    run("x", json_result="yes")  # type: ignore[call-overload]
    run("x", True, True, True)  # type: ignore[call-overload]
    run("x", events=True)  # type: ignore[call-overload]
    auth(1)  # type: ignore[arg-type]
    auth("codex", "x")  # type: ignore[call-arg]
    auth(name="codex")  # type: ignore[call-arg]
    _tavik.InternalFailure  # type: ignore[attr-defined]
