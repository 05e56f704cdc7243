"""The caller's half of the wire format between the caller and a worker: the
frame kinds, the header and the request's keys are the worker's own (the
worker runs alone, importing nothing of the package), and their meaning is
documented there."""

from __future__ import annotations

import marshal
from typing import Any, Mapping

from ._worker import (AGENT, EVENTS, EVENTS_FD, EXCEPTION, HEADER_BYTES, INTERNAL,
                      LENGTH_BYTES, REQUEST_KEYS, RESULT, UNSTARTED, write_all)

__all__ = ["AGENT", "EVENTS", "EVENTS_FD", "EXCEPTION", "HEADER_BYTES", "INTERNAL",
           "LENGTH_BYTES", "REQUEST_KEYS", "RESULT", "UNSTARTED", "encode_request",
           "parse_header", "write_all"]


def encode_request(fields: Mapping[str, Any]) -> bytes:
    """The request's bytes: its length, then the marshalled fields."""
    if tuple(fields) != REQUEST_KEYS:
        raise AssertionError(f"a request has the keys {REQUEST_KEYS}, not {tuple(fields)}")
    payload = marshal.dumps(dict(fields))
    return len(payload).to_bytes(LENGTH_BYTES, "little") + payload


def parse_header(header: bytes) -> tuple[bytes, int]:
    """A frame's kind and the length of its payload."""
    return header[:1], int.from_bytes(header[1:HEADER_BYTES], "little")
