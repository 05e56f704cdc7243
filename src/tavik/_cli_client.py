"""``tavik run`` and ``tavik batch`` with the client: the codex CLI through the
bundled adapter, one new thread per prompt, with the client's options from
the command line."""

from __future__ import annotations

import argparse
import os
from typing import Any, Dict, List, Optional

from ._client import Codex, Turn

# The command line's client options: (attribute, flag).
CLIENT_FLAGS = (("model", "--model"), ("sandbox", "--sandbox"),
                ("skip_git_repo_check", "--skip-git-repo-check"),
                ("output_schema", "--output-schema"))


class UsageError(Exception):
    """Options that cannot go together, or a file that is not there."""


class CommandClient:
    """The client of one command: a new thread per prompt."""

    def __init__(self, codex: Codex, output_schema: Optional[str]) -> None:
        self.codex = codex
        self.output_schema = output_schema

    def run(self, prompt: str, timeout: Optional[float], events: bool) -> Dict[str, Any]:
        thread = self.codex.start_thread()
        turn = thread.run(prompt, output_schema=self.output_schema, timeout=timeout)
        return _record(turn, thread.id, events)

    async def arun(self, prompt: str, timeout: Optional[float], events: bool) -> Dict[str, Any]:
        thread = self.codex.start_thread()
        turn = await thread.arun(prompt, output_schema=self.output_schema, timeout=timeout)
        return _record(turn, thread.id, events)


def _record(turn: Turn[Any], thread_id: Optional[str], events: bool) -> Dict[str, Any]:
    """The result, the thread's id and the usage (and the events, when asked)."""
    record: Dict[str, Any] = {"result": turn.final_response, "thread_id": thread_id,
                              "usage": turn.usage}
    if events:
        record["events"] = turn.events
    return record


def add_options(parser: argparse.ArgumentParser) -> None:
    """The client's options (--cd is an alias of --cwd, which the parser has)."""
    parser.add_argument("--model", metavar="MODEL", help="the codex CLI's model (codex exec --model)")
    parser.add_argument("--sandbox", choices=("read-only", "workspace-write", "danger-full-access"),
                        help="the codex CLI's sandbox for the commands it runs")
    parser.add_argument("--skip-git-repo-check", action="store_true", default=None,
                        help="let the codex CLI run outside a git repository")
    parser.add_argument("--output-schema", metavar="FILE",
                        help="a JSON schema file the final response must follow; the result is "
                             "then the JSON value")


def client(options: argparse.Namespace) -> Optional[CommandClient]:
    """The client for the command's options, or None with --agent (another agent)."""
    given: List[str] = [flag for name, flag in CLIENT_FLAGS if getattr(options, name) is not None]
    if options.agent is not None:
        if given:
            raise UsageError(f"{given[0]} is an option of the codex CLI, the default agent; "
                             "it cannot go with --agent")
        return None
    schema: Optional[str] = options.output_schema
    if schema is not None:
        if not os.path.isfile(schema):
            raise UsageError(f"--output-schema {schema}: no such file")
        schema = os.path.abspath(schema)
    codex = Codex(model=options.model, sandbox=options.sandbox, cwd=options.cwd,
                  skip_git_repo_check=options.skip_git_repo_check)
    return CommandClient(codex, schema)
