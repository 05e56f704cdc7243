"""What a run returns."""

from __future__ import annotations

import sys
import types
from typing import TYPE_CHECKING, Any, Generic, NamedTuple, TypeVar

EventsT = TypeVar("EventsT", covariant=True)

_DOC = """The result of a run, unpackable as ``result, events = tavik.run(p)``.

``result`` is the "result" member of the agent's last turn.result event, as a
Python object. ``events`` is the list of every JSON event the agent printed,
in order, or None when the call asked for no events or the result was canned
by ``TAVIK_FAKE_RESULT``."""

if TYPE_CHECKING or sys.version_info >= (3, 11):

    class RunResult(NamedTuple, Generic[EventsT]):
        result: Any
        events: EventsT

else:
    # Before 3.11 a named tuple cannot be generic: the same class, with
    # subscription for annotations that are evaluated.

    class RunResult(NamedTuple):
        result: Any
        events: Any

    RunResult.__class_getitem__ = classmethod(types.GenericAlias)  # type: ignore[attr-defined]

RunResult.__doc__ = _DOC
