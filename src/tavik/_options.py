"""The client's options: checked before any process starts, and turned into
the environment of the adapter ``tavik-codex``, which passes them on to
``codex exec`` (see ``codex_exec.exec_options``)."""

from __future__ import annotations

import datetime
import json
import math
import os
import re
import shlex
import tempfile
from typing import (Any, Dict, List, Literal, Mapping, NamedTuple, Optional, Sequence, Tuple,
                    Union, cast)

from ._arguments import must_be, path_text


def _name(value: object) -> str:
    return type(value).__name__

SandboxMode = Literal["read-only", "workspace-write", "danger-full-access"]
"""The CLI's ``--sandbox`` modes."""
SANDBOX_MODES: Tuple[str, ...] = ("read-only", "workspace-write", "danger-full-access")

ConfigValue = Union[str, int, float, bool, datetime.date, datetime.time,
                    Sequence["ConfigValue"], Mapping[str, "ConfigValue"]]
"""A value of ``config``: what a TOML value can be."""

# The variables through which the client sets the adapter's options; the
# caller's env may not set them, and this process's own are not passed on.
OPTION_VARIABLES = ("TAVIK_CODEX_MODEL", "TAVIK_CODEX_SANDBOX", "TAVIK_CODEX_OUTPUT_SCHEMA",
                    "TAVIK_CODEX_IMAGES", "TAVIK_CODEX_RESUME", "TAVIK_CODEX_ARGS")
RESERVED = {**{name: "the client's options" for name in OPTION_VARIABLES},
            "TAVIK_CODEX_BIN": "codex_path", "TAVIK_BIN": "the client, which runs tavik-codex"}
_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
_INT64 = (-(1 << 63), (1 << 63) - 1)


def _table(value: object) -> Optional[Mapping[object, object]]:
    """The value as a mapping, or None when it is none."""
    return cast("Mapping[object, object]", value) if isinstance(value, Mapping) else None




def check_text(function: str, name: str, value: object) -> Optional[str]:
    if value is None:
        return None
    if not isinstance(value, str):
        raise must_be(function, name, "str or None", value)
    if not value or "\0" in value:
        raise ValueError(f"{function}() argument '{name}' must be a non-empty text without "
                         f"NUL, not {value!r}")
    value.encode("utf-8")
    return value


def check_choice(function: str, name: str, value: object, choices: Tuple[str, ...]) -> Optional[str]:
    if value is None:
        return None
    if not isinstance(value, str):
        raise must_be(function, name, "str or None", value)
    if value not in choices:
        raise ValueError(f"{function}() argument '{name}' must be one of "
                         f"{', '.join(map(repr, choices))}, not {value!r}")
    return value


def check_flag(function: str, name: str, value: object) -> Optional[bool]:
    if value is None or isinstance(value, bool):
        return value
    raise must_be(function, name, "bool or None", value)


def check_path(function: str, name: str, value: object) -> str:
    """A path as text, made absolute: the agent runs in another folder."""
    path = path_text(function, name, value, "str or os.PathLike[str]")
    if not path or "\0" in path:
        raise ValueError(f"{function}() argument '{name}' must be a path without NUL, "
                         f"not {path!r}")
    return os.path.abspath(path)


def check_program(function: str, value: object) -> Optional[str]:
    """codex_path: a name searched on PATH, or a path (made absolute)."""
    if value is None:
        return None
    path = check_path(function, "codex_path", value)
    given = value if isinstance(value, str) else os.fspath(cast("os.PathLike[str]", value))
    return path if "/" in given else given


def check_env(function: str, env: object) -> Optional[Dict[str, Optional[str]]]:
    """The overlay, as tavik.run takes it; the adapter's own variables refused."""
    if env is None:
        return None
    table = _table(env)
    if table is None:
        raise must_be(function, "env", "a mapping or None", env)
    overlay: Dict[str, Optional[str]] = {}
    for key, value in table.items():
        if not isinstance(key, str):
            raise TypeError(f"{function}() argument 'env': keys must be str, not {_name(key)}")
        if value is not None and not isinstance(value, str):
            raise TypeError(f"{function}() argument 'env': values must be str or None, not "
                            f"{_name(value)}")
        if key in RESERVED:
            raise ValueError(f"{function}() argument 'env' may not set {key}: it is set by "
                             f"{RESERVED[key]}")
        overlay[key] = value
    return overlay


# Config: -c key=value overrides, each value a TOML literal.


def _toml_string(text: str) -> str:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"a text with a lone surrogate cannot be written in TOML: "
                         f"{text!r}") from None
    out = ['"']
    for char in text:
        code = ord(char)
        if char == '"':
            out.append('\\"')
        elif char == "\\":
            out.append("\\\\")
        elif char == "\n":
            out.append("\\n")
        elif char == "\t":
            out.append("\\t")
        elif char == "\r":
            out.append("\\r")
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\u{code:04X}")
        else:
            out.append(char)
    out.append('"')
    return "".join(out)


def _toml_key(key: str) -> str:
    return key if _BARE_KEY.fullmatch(key) else _toml_string(key)


def toml_value(value: object, seen: Tuple[int, ...] = ()) -> str:
    """A TOML literal for the value: TypeError for a type TOML has no literal
    for, ValueError for a value it cannot hold."""
    identity = id(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        if not _INT64[0] <= value <= _INT64[1]:
            raise ValueError(f"TOML integers are 64-bit: {value} is out of range")
        return str(int(value))
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return repr(float(value))
    if isinstance(value, str):
        return _toml_string(value)
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, datetime.time):
        if value.utcoffset() is not None:
            raise ValueError(f"TOML times have no offset: {value!r}")
        return value.isoformat()
    table = _table(value)
    if table is not None or isinstance(value, (list, tuple)):
        if identity in seen:
            raise ValueError("a value that holds itself cannot be written in TOML")
        inner = (*seen, identity)
        if table is not None:
            return "{" + ", ".join(f"{_toml_key(_config_key(key))} = {toml_value(item, inner)}"
                                   for key, item in table.items()) + "}"
        items = cast("Sequence[object]", value)
        return "[" + ", ".join(toml_value(item, inner) for item in items) + "]"
    raise TypeError(f"TOML has no value of type {_name(value)}: {value!r}")


def _config_key(key: object) -> str:
    if not isinstance(key, str):
        raise TypeError(f"keys must be str, not {_name(key)}")
    if not key:
        raise ValueError("keys must not be empty")
    return key


def _flatten(prefix: Tuple[str, ...], table: Mapping[object, object],
             out: List[Tuple[Tuple[str, ...], str]], seen: Tuple[int, ...]) -> None:
    for raw, value in table.items():
        key = _config_key(raw)
        if not prefix:
            # The CLI splits a key at its dots and takes no quotes: a top-level
            # key is a dotted path of bare keys.
            parts = tuple(key.split("."))
            bad = [part for part in parts if not _BARE_KEY.fullmatch(part)]
            if bad:
                raise ValueError(f"{key!r} is not a dotted path of bare keys (letters, digits, "
                                 "'_' and '-'); put such a key in a nested dict")
        else:
            parts = (key,)
        path = prefix + parts
        nested = _table(value)
        if nested is not None and id(nested) not in seen and nested and all(
                isinstance(inner, str) and _BARE_KEY.fullmatch(inner) for inner in nested):
            _flatten(path, nested, out, (*seen, id(nested)))
        else:
            # An empty table, or one with a key that a dotted path cannot
            # name, goes whole, as an inline table.
            out.append((path, toml_value(value, seen)))


def render_config(function: str, name: str, config: object) -> Tuple[Tuple[str, str], ...]:
    """The overrides as (dotted path, TOML value) pairs, in order."""
    if config is None:
        return ()
    table = _table(config)
    if table is None:
        raise must_be(function, name, "a dict or None", config)
    found: List[Tuple[Tuple[str, ...], str]] = []
    try:
        _flatten((), table, found, (id(config),))
    except TypeError as error:
        raise TypeError(f"{function}() argument '{name}': {error}") from None
    except (ValueError, RecursionError) as error:
        raise ValueError(f"{function}() argument '{name}': {error}") from None
    for index, (path, _) in enumerate(found):
        for other, _ in found[:index]:
            shorter = min(len(path), len(other))
            if path[:shorter] == other[:shorter]:
                raise ValueError(f"{function}() argument '{name}' sets "
                                 f"{'.'.join(path[:shorter])!r} twice")
    return tuple((".".join(path), value) for path, value in found)


def merge_config(base: Tuple[Tuple[str, str], ...],
                 override: Tuple[Tuple[str, str], ...]) -> Tuple[Tuple[str, str], ...]:
    """The base's overrides that the override leaves alone, then the override's."""
    def overlaps(a: str, b: str) -> bool:
        return a == b or a.startswith(b + ".") or b.startswith(a + ".")

    kept = tuple(pair for pair in base if not any(overlaps(pair[0], key) for key, _ in override))
    return kept + override


# The options of a thread, and the environment of one turn.


class ThreadOptions(NamedTuple):
    """A thread's options, checked; None where not given."""

    model: Optional[str] = None
    sandbox: Optional[str] = None
    cwd: Optional[str] = None
    skip_git_repo_check: Optional[bool] = None
    config: Tuple[Tuple[str, str], ...] = ()

    def over(self, base: "ThreadOptions") -> "ThreadOptions":
        """These options, with the base's where these are None."""
        return ThreadOptions(
            base.model if self.model is None else self.model,
            base.sandbox if self.sandbox is None else self.sandbox,
            base.cwd if self.cwd is None else self.cwd,
            base.skip_git_repo_check if self.skip_git_repo_check is None
            else self.skip_git_repo_check,
            merge_config(base.config, self.config))


def thread_options(function: str, model: object, sandbox: object, cwd: object,
                   skip_git_repo_check: object, config: object) -> ThreadOptions:
    rendered = render_config(function, "config", config)
    return ThreadOptions(
        check_text(function, "model", model),
        check_choice(function, "sandbox", sandbox, SANDBOX_MODES),
        None if cwd is None else check_path(function, "cwd", cwd),
        check_flag(function, "skip_git_repo_check", skip_git_repo_check),
        rendered)


def cli_words(options: ThreadOptions) -> List[str]:
    """The CLI's options that the adapter takes in TAVIK_CODEX_ARGS."""
    words: List[str] = []
    if options.skip_git_repo_check:
        words.append("--skip-git-repo-check")
    for key, value in options.config:
        words.append(f"--config={key}={value}")
    return words


def turn_environment(options: ThreadOptions, env: Optional[Mapping[str, Optional[str]]],
                     codex_path: Optional[str], thread_id: Optional[str],
                     images: Sequence[str], schema: Optional[str]) -> Dict[str, Optional[str]]:
    """The overlay of one turn's environment: the caller's env, and every
    option variable set or removed, so that none comes from this process's."""
    overlay: Dict[str, Optional[str]] = dict(env or {})
    words = cli_words(options)
    overlay.update({
        "TAVIK_CODEX_MODEL": options.model,
        "TAVIK_CODEX_SANDBOX": options.sandbox,
        "TAVIK_CODEX_OUTPUT_SCHEMA": schema,
        "TAVIK_CODEX_IMAGES": os.pathsep.join(images) if images else None,
        "TAVIK_CODEX_RESUME": thread_id,
        "TAVIK_CODEX_ARGS": shlex.join(words) if words else None,
    })
    if codex_path is not None:
        overlay["TAVIK_CODEX_BIN"] = codex_path
    return overlay


def check_images(function: str, images: object) -> Tuple[str, ...]:
    if images is None:
        return ()
    if isinstance(images, (str, bytes)) or hasattr(type(images), "__fspath__") \
            or not isinstance(images, (list, tuple)):
        raise must_be(function, "images", "a list or tuple of paths", images)
    paths: List[str] = []
    for image in cast("Sequence[object]", images):
        path = check_path(function, "images", image)
        if os.pathsep in path or "," in path:
            # The adapter joins the paths with os.pathsep; the CLI splits at commas.
            raise ValueError(f"{function}() argument 'images': a path with {os.pathsep!r} or "
                             f"',' cannot be passed to the CLI: {path!r}")
        if not os.path.isfile(path):
            raise ValueError(f"{function}() argument 'images': no such file: {path!r}")
        paths.append(path)
    return tuple(paths)


def check_thread_id(function: str, thread_id: object) -> str:
    if not isinstance(thread_id, str):
        raise must_be(function, "thread_id", "str", thread_id)
    if not thread_id or thread_id.startswith("-") or thread_id != thread_id.strip() \
            or "\0" in thread_id:
        raise ValueError(f"{function}() argument 'thread_id' is not a thread id: {thread_id!r}")
    return thread_id


# Output schemas


class Schema:
    """One turn's output schema: the file the CLI reads, and how the final
    response is made from the last agent message."""

    def __init__(self, path: Optional[str], text: Optional[str], model: Any) -> None:
        self._text = text  # written to a private file when the turn starts
        self.path = path
        self.model = model
        self._temporary = False

    def write(self) -> str:
        if self._text is not None and self.path is None:
            fd, self.path = tempfile.mkstemp(prefix="tavik-schema-", suffix=".json")
            self._temporary = True
            with os.fdopen(fd, "w", encoding="utf-8") as file:
                file.write(self._text)
        assert self.path is not None
        return self.path

    def remove(self) -> None:
        if self._temporary and self.path is not None:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
            self.path = None
            self._temporary = False

    def response(self, result: Any, message: Optional[str]) -> Any:
        """The final response: a validated instance for a model class (its
        error raised as itself), else the adapter's result (the JSON value)."""
        if self.model is None:
            return result
        if message is None:
            raise ValueError("the turn ended without an agent message to validate")
        return self.model.model_validate_json(message)


def _schema_text(function: str, schema: object) -> str:
    try:
        return json.dumps(schema, allow_nan=False, ensure_ascii=False)
    except TypeError as error:
        raise TypeError(f"{function}() argument 'output_schema' is not JSON: {error}") from None
    except (ValueError, RecursionError) as error:
        raise ValueError(f"{function}() argument 'output_schema' is not JSON: {error}") from None


def check_schema(function: str, schema: object) -> Optional[Schema]:
    if schema is None:
        return None
    if isinstance(schema, type):
        make = getattr(schema, "model_json_schema", None)
        validate = getattr(schema, "model_validate_json", None)
        if not callable(make) or not callable(validate):
            raise must_be(function, "output_schema",
                          "a dict, a path or a class with model_json_schema() and "
                          "model_validate_json() (a pydantic model)", schema)
        made = _table(make())
        if made is None:
            raise TypeError(f"{function}() argument 'output_schema': "
                            f"{schema.__name__}.model_json_schema() did not give a dict")
        return Schema(None, _schema_text(function, made), schema)
    table = _table(schema)
    if table is not None:
        return Schema(None, _schema_text(function, table), None)
    if isinstance(schema, str) or hasattr(type(schema), "__fspath__"):
        path = check_path(function, "output_schema", schema)
        if not os.path.isfile(path):
            raise ValueError(f"{function}() argument 'output_schema': no such file: {path!r}")
        return Schema(path, None, None)
    raise must_be(function, "output_schema", "a dict, a path, a pydantic model class or None",
                  schema)
