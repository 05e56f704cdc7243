"""A scripted model provider for the real codex CLI, on 127.0.0.1.

The CLI, told by its config.toml that a provider lives at
``http://127.0.0.1:PORT/v1`` with ``wire_api = "responses"``, sends one
``POST /v1/responses`` per model turn and reads the answer as Server-Sent
Events. A test scripts the answers, one per request, and reads what the CLI
sent:

    with ModelServer() as server:
        server.write_config(codex_home)
        server.reply(shell("sleep 60"))          # the first request
        server.reply(message("Slept."))          # the second
        ... run the CLI ...
        assert server.requests[0].prompt == "the prompt"

A request with no reply left gets the default (``message("Done.")``, or what
``default=`` or ``always()`` set). A reply is a list of events and pauses
(``message``, ``function_call``, ``shell``, ``failed``, ``status``,
``slow``), or an HTTP error status.

Standard library only; the server runs in a daemon thread.
"""

from __future__ import annotations

import http.server
import itertools
import json
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Union

MODEL = "mock-model"
PROVIDER = "scripted"


@dataclass
class Pause:
    """A pause of the answer, before the events after it."""

    seconds: float


@dataclass
class Reply:
    """One answer: an HTTP status with a body, or 200 and events (dicts) and pauses."""

    events: List[Union[Dict[str, Any], Pause]] = field(default_factory=list)
    status: int = 200
    body: str = ""


_ids = itertools.count(1)


def _created() -> Dict[str, Any]:
    return {"type": "response.created", "response": {"id": f"resp_{next(_ids)}"}}


def _completed(input_tokens: int = 10, output_tokens: int = 5) -> Dict[str, Any]:
    usage = {"input_tokens": input_tokens, "input_tokens_details": None,
             "output_tokens": output_tokens, "output_tokens_details": None,
             "total_tokens": input_tokens + output_tokens}
    return {"type": "response.completed",
            "response": {"id": f"resp_{next(_ids)}", "usage": usage}}


def _item_done(item: Dict[str, Any]) -> Dict[str, Any]:
    return {"type": "response.output_item.done", "output_index": 0, "item": item}


def message_item(*texts: str) -> Dict[str, Any]:
    return {"type": "message", "role": "assistant", "id": f"msg_{next(_ids)}",
            "status": "completed",
            "content": [{"type": "output_text", "text": text, "annotations": []} for text in texts]}


def message(*texts: str, usage: Sequence[int] = (10, 5)) -> Reply:
    """An assistant message of output_text parts, then response.completed."""
    return Reply([_created(), _item_done(message_item(*texts)), _completed(*usage)])


def function_call(name: str, arguments: Dict[str, Any], call_id: Optional[str] = None) -> Reply:
    """A call of a tool the request offered; the CLI answers it in its next request."""
    item = {"type": "function_call", "id": f"fc_{next(_ids)}",
            "call_id": call_id or f"call_{next(_ids)}", "name": name,
            "arguments": json.dumps(arguments), "status": "completed"}
    return Reply([_created(), _item_done(item), _completed()])


def shell(command: str) -> Reply:
    """A call of the CLI's shell tool, exec_command."""
    return function_call("exec_command", {"cmd": command})


def failed(message_text: str = "the model failed", code: str = "server_error") -> Reply:
    """response.failed: the CLI retries it (five times), as a dropped stream."""
    return Reply([_created(), {"type": "response.failed", "response": {
        "id": f"resp_{next(_ids)}", "error": {"code": code, "message": message_text}}}])


def status(code: int, body: str = "") -> Reply:
    """An HTTP error status, with a JSON error body by default."""
    text = body or json.dumps({"error": {"message": f"scripted status {code}", "type": "scripted"}})
    return Reply(status=code, body=text)


def slow(reply: Reply, seconds: float, after: int = 1) -> Reply:
    """The reply with a pause after its first `after` events (after response.created)."""
    events = list(reply.events)
    events.insert(after, Pause(seconds))
    return Reply(events, reply.status, reply.body)


@dataclass
class Request:
    """A request the CLI sent: its path, headers and JSON body."""

    method: str
    path: str
    headers: Dict[str, str]
    body: Any

    @property
    def prompt(self) -> Optional[str]:
        """The text of the last user input item: the prompt of this turn."""
        for item in reversed(self.body.get("input", []) if isinstance(self.body, dict) else []):
            if item.get("role") == "user":
                texts = [part.get("text", "") for part in item.get("content", [])
                         if part.get("type") == "input_text"]
                return "".join(texts)
        return None

    @property
    def input_types(self) -> List[str]:
        """The types of every input item and of every part of them, in order."""
        found: List[str] = []
        for item in self.body.get("input", []):
            found.append(item.get("type", "message"))
            content = item.get("content")
            if isinstance(content, list):
                found.extend(part.get("type", "") for part in content if isinstance(part, dict))
        return found

    @property
    def tools(self) -> List[str]:
        return [tool.get("name", tool.get("type", "")) for tool in self.body.get("tools", [])]


class ModelServer:
    """The provider, serving until closed; a context manager."""

    def __init__(self, default: Optional[Reply] = None) -> None:
        self._lock = threading.Lock()
        self._replies: List[Reply] = []
        self._default = default or message("Done.")
        self._requests: List[Request] = []
        self._arrived = threading.Condition(self._lock)
        self._closing = threading.Event()
        self._http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._http.daemon_threads = True
        self._thread = threading.Thread(target=self._http.serve_forever, name="model-server",
                                        daemon=True)
        self._thread.start()

    @property
    def port(self) -> int:
        return int(self._http.server_address[1])

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}/v1"

    def reply(self, *replies: Reply) -> None:
        """Scripts the answers of the next requests, in order."""
        with self._lock:
            self._replies.extend(replies)

    def always(self, reply: Reply) -> None:
        """The answer of every request that has no scripted one left."""
        with self._lock:
            self._default = reply

    @property
    def requests(self) -> List[Request]:
        """The POSTs to /v1/responses so far, in order."""
        with self._lock:
            return self._posts()

    @property
    def all_requests(self) -> List[Request]:
        with self._lock:
            return list(self._requests)

    def wait_for_requests(self, count: int, timeout: float = 60) -> List[Request]:
        with self._arrived:
            self._arrived.wait_for(lambda: len(self._posts()) >= count, timeout)
            return self._posts()

    def _posts(self) -> List[Request]:
        return [r for r in self._requests if r.method == "POST" and r.path.endswith("/responses")]

    def config(self, model: str = MODEL, **provider: Any) -> str:
        """config.toml for a CODEX_HOME whose provider is this server; the
        keywords are further keys of the provider (request_max_retries=0)."""
        extra = "".join(f"{key} = {json.dumps(value)}\n" for key, value in provider.items())
        return (f'model = "{model}"\nmodel_provider = "{PROVIDER}"\n\n'
                f'[model_providers.{PROVIDER}]\nname = "Scripted"\n'
                f'base_url = "{self.base_url}"\nwire_api = "responses"\n'
                f'requires_openai_auth = false\n{extra}')

    def write_config(self, codex_home: Path, model: str = MODEL, **provider: Any) -> Path:
        codex_home.mkdir(parents=True, exist_ok=True)
        path = codex_home / "config.toml"
        path.write_text(self.config(model, **provider))
        return path

    def close(self) -> None:
        self._closing.set()
        self._http.shutdown()
        self._http.server_close()
        self._thread.join(10)

    def __enter__(self) -> "ModelServer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _next_reply(self, request: Request) -> Reply:
        with self._arrived:
            self._requests.append(request)
            self._arrived.notify_all()
            if request.method != "POST" or not request.path.endswith("/responses"):
                return status(404)
            return self._replies.pop(0) if self._replies else self._default

    def _handler(self) -> type:
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, format: str, *args: Any) -> None:
                pass

            def _answer(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = raw
                request = Request(self.command, self.path, dict(self.headers.items()), body)
                reply = server._next_reply(request)
                if reply.status != 200:
                    data = reply.body.encode()
                    self.send_response(reply.status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.end_headers()
                try:
                    for event in reply.events:
                        if isinstance(event, Pause):
                            if server._closing.wait(event.seconds):
                                return
                            continue
                        data = f"event: {event['type']}\ndata: {json.dumps(event)}\n\n"
                        self.wfile.write(data.encode())
                        self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the CLI went away: it was cancelled

            do_POST = _answer
            do_GET = _answer

        return Handler
