"""The codex CLI's events and items as types: TypedDicts, plain dicts at run time.

``codex exec --json`` prints one JSON object a line. Each has a ``"type"``; the
item events (``item.started``, ``item.updated``, ``item.completed``) carry an
``"item"`` whose own ``"type"`` says what it is. The names follow the CLI's
TypeScript SDK (``ThreadEvent``, ``ThreadItem``, ``Usage``, ...).

The unions ``ThreadEvent`` and ``ThreadItem`` are discriminated by their
``"type"`` member, so that ``if event["type"] == "item.completed":`` narrows
``event`` to ``ItemCompletedEvent`` under mypy and pyright. An event or item of
a type that a newer CLI adds is passed on as the CLI printed it, never dropped;
its type is none of those named here, so code that matches on ``"type"``
should keep an ``else`` for it. Members that a newer CLI adds to a known type
are kept as well.
"""

from __future__ import annotations

from typing import List, Literal, TypedDict, Union

__all__ = [
    "AgentMessageItem",
    "CommandExecutionItem",
    "ErrorItem",
    "FileChangeItem",
    "FileUpdateChange",
    "ItemCompletedEvent",
    "ItemStartedEvent",
    "ItemUpdatedEvent",
    "McpToolCallItem",
    "ReasoningItem",
    "ThreadError",
    "ThreadErrorEvent",
    "ThreadEvent",
    "ThreadItem",
    "ThreadStartedEvent",
    "TodoItem",
    "TodoListItem",
    "TurnCompletedEvent",
    "TurnFailedEvent",
    "TurnStartedEvent",
    "Usage",
    "WebSearchItem",
]


# Items


class AgentMessageItem(TypedDict):
    """The agent's reply: ``text`` is its message (the last one is the turn's
    final response; with an output schema, a JSON document)."""

    id: str
    type: Literal["agent_message"]
    text: str


class ReasoningItem(TypedDict):
    """A summary of the agent's reasoning."""

    id: str
    type: Literal["reasoning"]
    text: str


class _CommandExecutionItem(TypedDict):
    id: str
    type: Literal["command_execution"]
    command: str
    aggregated_output: str
    status: Literal["in_progress", "completed", "failed", "declined"]


class CommandExecutionItem(_CommandExecutionItem, total=False):
    """A command the agent ran: ``aggregated_output`` is its standard output and
    error so far; ``exit_code`` is there once it has ended."""

    exit_code: int


class FileUpdateChange(TypedDict):
    """One file of a ``file_change`` item."""

    path: str
    kind: Literal["add", "delete", "update"]


class FileChangeItem(TypedDict):
    """A patch the agent applied (or failed to apply)."""

    id: str
    type: Literal["file_change"]
    changes: List[FileUpdateChange]
    status: Literal["completed", "failed"]


class _McpToolCallItem(TypedDict):
    id: str
    type: Literal["mcp_tool_call"]
    server: str
    tool: str
    status: Literal["in_progress", "completed", "failed"]


class McpToolCallItem(_McpToolCallItem, total=False):
    """A call of a tool of an MCP server. ``arguments``, ``result`` and
    ``error`` are there when the CLI reports them."""

    arguments: object
    result: object
    error: object


class WebSearchItem(TypedDict):
    """A web search the agent made."""

    id: str
    type: Literal["web_search"]
    query: str


class TodoItem(TypedDict):
    """One entry of the agent's to-do list."""

    text: str
    completed: bool


class TodoListItem(TypedDict):
    """The agent's plan, as a to-do list that it updates as it goes."""

    id: str
    type: Literal["todo_list"]
    items: List[TodoItem]


class ErrorItem(TypedDict):
    """A problem the CLI reports inside the turn. It is a warning, not a
    failure: the turn goes on."""

    id: str
    type: Literal["error"]
    message: str


ThreadItem = Union[AgentMessageItem, ReasoningItem, CommandExecutionItem, FileChangeItem,
                   McpToolCallItem, WebSearchItem, TodoListItem, ErrorItem]
"""Every item type the CLI documents, discriminated by ``"type"``."""


# Events


class _Usage(TypedDict):
    input_tokens: int
    cached_input_tokens: int
    output_tokens: int


class Usage(_Usage, total=False):
    """The tokens a turn used, from its ``turn.completed`` event.
    ``reasoning_output_tokens`` and ``cache_write_input_tokens`` are there
    when the CLI reports them."""

    reasoning_output_tokens: int
    cache_write_input_tokens: int


class ThreadError(TypedDict):
    """The error of a failed turn."""

    message: str


class ThreadStartedEvent(TypedDict):
    """The first event of a turn: ``thread_id`` names the thread, and resumes it
    later (``Codex.resume_thread``)."""

    type: Literal["thread.started"]
    thread_id: str


class TurnStartedEvent(TypedDict):
    """The model has been given the prompt."""

    type: Literal["turn.started"]


class TurnCompletedEvent(TypedDict):
    """The turn ended well; ``usage`` is what it cost."""

    type: Literal["turn.completed"]
    usage: Usage


class TurnFailedEvent(TypedDict):
    """The turn failed; the call then raises ``AgentFailed``."""

    type: Literal["turn.failed"]
    error: ThreadError


class ItemStartedEvent(TypedDict):
    """An item began (a command started, say)."""

    type: Literal["item.started"]
    item: ThreadItem


class ItemUpdatedEvent(TypedDict):
    """An item changed (more output, a to-do ticked off)."""

    type: Literal["item.updated"]
    item: ThreadItem


class ItemCompletedEvent(TypedDict):
    """An item is done; its final state."""

    type: Literal["item.completed"]
    item: ThreadItem


class ThreadErrorEvent(TypedDict):
    """An error the CLI reports outside any item: a failure of the turn, or a
    reconnect notice ("Reconnecting... 1/5") that the turn may recover from."""

    type: Literal["error"]
    message: str


ThreadEvent = Union[ThreadStartedEvent, TurnStartedEvent, TurnCompletedEvent, TurnFailedEvent,
                    ItemStartedEvent, ItemUpdatedEvent, ItemCompletedEvent, ThreadErrorEvent]
"""Every event type the CLI documents, discriminated by ``"type"``."""
