"""Checks of a call's arguments, made in the caller before any process starts."""

from __future__ import annotations

import math
import os
from typing import Any, Iterable, Mapping, NamedTuple, Optional, Tuple, Union, cast

StrPath = Union[str, "os.PathLike[str]"]


class Call(NamedTuple):
    """One call's arguments, checked and normalised."""

    prompt: str
    events: bool
    timeout: Optional[float]
    cwd: Optional[str]
    env: Optional[dict[str, str]]  # the agent's whole environment, or None for the caller's
    channels: Tuple[str, ...] = ()


def _type_name(value: object) -> str:
    return type(value).__name__


def must_be(function: str, name: str, expected: str, value: object) -> TypeError:
    """The interpreter's wording for an argument of the wrong type."""
    return TypeError(f"{function}() argument '{name}' must be {expected}, not {_type_name(value)}")


def _no_nul(text: str, what: str) -> None:
    if "\0" in text:
        raise ValueError(f"embedded null byte in {what}")


def path_text(function: str, name: str, value: object, expected: str) -> str:
    """A path argument as text, by os.fspath's protocol, looked up on the
    type as it does; expected names what the argument may be."""
    if isinstance(value, str):
        return value
    fspath = getattr(type(value), "__fspath__", None)
    if fspath is None:
        raise must_be(function, name, expected, value)
    given: object = fspath(value)
    if not isinstance(given, str):
        raise must_be(function, name, "str or os.PathLike[str]", given)
    return given


def _path(function: str, name: str, value: object) -> str:
    path = path_text(function, name, value, "str, os.PathLike or None")
    _no_nul(path, name)
    return path


def _environment(function: str, overlay: object) -> dict[str, str]:
    if not isinstance(overlay, Mapping):
        raise must_be(function, "env", "a mapping or None", overlay)
    environment = dict(os.environ)
    pairs: list[tuple[object, object]] = list(cast("Mapping[object, object]", overlay).items())
    for key, value in pairs:
        if not isinstance(key, str):
            raise TypeError(f"{function}() argument 'env': keys must be str, not "
                            f"{_type_name(key)}")
        if value is not None and not isinstance(value, str):
            raise TypeError(f"{function}() argument 'env': values must be str or None, not "
                            f"{_type_name(value)}")
        if not key or "=" in key:
            raise ValueError(f"illegal environment variable name: {key!r}")
        _no_nul(key, "an environment variable name")
        if value is None:
            environment.pop(key, None)
        else:
            _no_nul(value, f"the environment variable {key}")
            environment[key] = value
    return environment


CHANNELS = ("prompt", "reason", "events")


def _channels(function: str, given: object) -> Tuple[str, ...]:
    if isinstance(given, (str, bytes)) or not isinstance(given, Iterable):
        raise must_be(function, "channels", "an iterable of channel names", given)
    names: list[str] = []
    for name in cast("Iterable[object]", given):
        if not isinstance(name, str):
            raise TypeError(f"{function}() argument 'channels': names must be str, not "
                            f"{_type_name(name)}")
        if name not in CHANNELS:
            raise ValueError(f"{function}() argument 'channels': unknown channel {name!r} "
                             f"(the channels are 'prompt', 'reason' and 'events')")
        if name not in names:
            names.append(name)
    return tuple(names)


def check_provider(provider: object) -> Optional[str]:
    if provider is not None and not isinstance(provider, str):
        raise must_be("auth", "provider", "str or None", provider)
    return provider


def check(function: str, prompt: Any, events: Any, timeout: Any, cwd: Any, env: Any,
          agent: Any, channels: Any = ()) -> Call:
    """The checked call, or the TypeError or ValueError that a wrong argument
    gives, in the interpreter's own wording."""
    if not isinstance(prompt, str):
        raise must_be(function, "prompt", "str", prompt)
    # A lone surrogate cannot reach the agent: raise the encoder's own error here.
    prompt.encode("utf-8")
    if not isinstance(events, bool):
        raise must_be(function, "events", "bool", events)
    limit: Optional[float] = None
    if timeout is not None:
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
            raise must_be(function, "timeout", "a number or None", timeout)
        limit = float(timeout) + 0.0  # -0.0 is 0
        if math.isnan(limit) or limit < 0:
            raise ValueError(f"{function}() argument 'timeout' must be a non-negative number, "
                             f"not {timeout!r}")
    directory = None if cwd is None else _path(function, "cwd", cwd)
    program = None if agent is None else _path(function, "agent", agent)
    environment = None if env is None else _environment(function, env)
    chosen = _channels(function, channels)
    if program is not None:
        environment = dict(os.environ) if environment is None else environment
        environment["TAVIK_BIN"] = program
    return Call(prompt, events, limit, directory, environment, chosen)
