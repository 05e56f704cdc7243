"""The two files of a batch: the prompts it reads and the results it appends to.

A prompts line whose first character other than white space is ``{`` is a
JSON object ``{"id": ..., "prompt": ...}`` (the id may be left out); any other
line is a prompt as it stands. A prompt without an id is known by its line
number, counted from 1 with the blank lines, which are skipped. Two prompts
with one id are an error before anything runs.

The results file holds one JSON object a line, each written whole by one
write, so a batch killed outright leaves at most its last line cut short.
"""

from __future__ import annotations

import codecs
import errno
import fcntl
import json
import os
from typing import Any, Dict, List, NamedTuple, Optional, cast


class InputError(Exception):
    """A prompts or results file that cannot be used: nothing has run."""


class Prompt(NamedTuple):
    id: str
    text: str


class _Integer(str):
    """A JSON integer as its decimal text. Kept as text, an integer of any
    length is read, past the interpreter's limit on converting digits."""


def _integer(text: str) -> _Integer:
    # JSON writes every integer in its shortest form but zero as -0.
    return _Integer("0" if text == "-0" else text)


def _json_prompt(text: str, where: str) -> tuple[Optional[str], str]:
    try:
        parsed: object = json.loads(text, parse_int=_integer)
    except ValueError as error:
        raise InputError(f"{where}: a line that starts with '{{' must be a JSON object "
                         f"(a prompt that starts so goes in as {{\"prompt\": ...}}): {error}") \
            from None
    if not isinstance(parsed, dict):
        raise InputError(f"{where}: a line that starts with '{{' must be a JSON object")
    value = cast(Dict[str, object], parsed)
    unknown = sorted(set(value) - {"id", "prompt"})
    if unknown:
        raise InputError(f"{where}: unknown member {unknown[0]!r} (a line holds \"id\" and "
                         "\"prompt\")")
    prompt = value.get("prompt")
    if not isinstance(prompt, str) or isinstance(prompt, _Integer):
        raise InputError(f"{where}: \"prompt\" must be a string"
                         + (", and is missing" if prompt is None else ""))
    if "id" not in value:
        return None, prompt
    identity: object = value["id"]
    # An integer id is its decimal text: {"id": 7} and {"id": "7"} are one id.
    if isinstance(identity, _Integer):
        return str(identity), prompt
    if not isinstance(identity, str) or not identity:
        raise InputError(f"{where}: \"id\" must be a non-empty string or an integer")
    return identity, prompt


def read_prompts(data: bytes, name: str) -> List[Prompt]:
    """The prompts of a prompts file's bytes, in order; InputError names the
    file and line of the first fault."""
    # A byte-order mark, which some editors put first, is no part of a prompt.
    skipped = len(codecs.BOM_UTF8) if data.startswith(codecs.BOM_UTF8) else 0
    try:
        text = data[skipped:].decode("utf-8")
    except UnicodeDecodeError as error:
        start = skipped + error.start
        number = data.count(b"\n", 0, start) + 1
        raise InputError(f"{name}:{number}: not UTF-8 ({error.reason} at byte "
                         f"{start})") from None
    prompts: List[Prompt] = []
    first_line: Dict[str, int] = {}
    # Only a line feed ends a line: a prompt may hold any other control character.
    for number, line in enumerate(text.split("\n"), start=1):
        if line.endswith("\r"):
            line = line[:-1]
        if not line.strip():
            continue
        where = f"{name}:{number}"
        identity: Optional[str]
        if line.lstrip().startswith("{"):
            identity, prompt = _json_prompt(line, where)
        else:
            identity, prompt = None, line
        if identity is None:
            identity = str(number)
        try:
            prompt.encode("utf-8")
        except UnicodeEncodeError:
            raise InputError(f"{where}: the prompt holds a lone surrogate, which cannot be "
                             "passed to an agent") from None
        if identity in first_line:
            raise InputError(f"{where}: the id {identity!r} is already the id of line "
                             f"{first_line[identity]}")
        first_line[identity] = number
        prompts.append(Prompt(identity, prompt))
    return prompts


def encode_record(record: Dict[str, Any]) -> bytes:
    """One results line. Results read by the module hold no lone surrogate,
    but should one come, the line is written in ASCII escapes rather than lost."""
    try:
        return (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8")
    except UnicodeEncodeError:
        return (json.dumps(record) + "\n").encode("ascii")


class ResultsFile:
    """The results file, opened for appending and locked against a second
    batch on the same file for as long as it is open.

    ``outcomes`` maps every id it records to whether its last line is a
    success; ``cut`` is the number of bytes of a last line without its line
    feed, which were cut off when the file was opened (0 when none)."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.outcomes: Dict[str, bool] = {}
        self.cut = 0
        self._lines: List[tuple[str, bool, bytes]] = []
        self._old_fds: List[int] = []
        try:
            self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o666)
        except OSError as error:
            raise InputError(f"cannot open {path}: {error.strerror}") from None
        try:
            self._lock(self.fd)
            self._load()
        except BaseException:
            os.close(self.fd)
            raise

    def _lock(self, fd: int) -> None:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise InputError(f"{self.path}: another tavik batch is writing it") from None
            raise InputError(f"cannot lock {self.path}: {error.strerror}") from None

    def _read_all(self) -> bytes:
        chunks: List[bytes] = []
        offset = 0
        while True:
            chunk = os.pread(self.fd, 1 << 20, offset)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
            offset += len(chunk)

    def _load(self) -> None:
        try:
            data = self._read_all()
        except OSError as error:
            raise InputError(f"cannot read {self.path}: {error.strerror}") from None
        complete = data.rfind(b"\n") + 1
        for number, raw in enumerate(data[:complete].split(b"\n")[:-1], start=1):
            if not raw.strip():
                continue
            identity, ok = self._parse(raw, number)
            self.outcomes[identity] = ok
            self._lines.append((identity, ok, raw + b"\n"))
        if complete < len(data):
            # A line without its line feed is one whose write was cut short:
            # whatever it holds, its call runs again.
            try:
                os.ftruncate(self.fd, complete)
            except OSError as error:
                raise InputError(f"cannot cut the unfinished last line of {self.path}: "
                                 f"{error.strerror}") from None
            self.cut = len(data) - complete

    def _parse(self, raw: bytes, number: int) -> tuple[str, bool]:
        where = f"{self.path}:{number}"
        try:
            # Only "id" and "ok" are wanted: a result's integers stay text,
            # whatever their length.
            parsed: object = json.loads(raw.decode("utf-8"), parse_int=str)
        except ValueError:
            parsed = None
        record = cast(Dict[str, object], parsed) if isinstance(parsed, dict) else {}
        identity, ok = record.get("id"), record.get("ok")
        if not isinstance(identity, str) or not isinstance(ok, bool):
            raise InputError(f"{where}: not a line of tavik batch results (a JSON object with "
                             "\"id\" and \"ok\"); is this the right file?")
        return identity, ok

    def forget_failures(self, ids: set[str]) -> None:
        """Drops the lines of these ids whose last outcome is a failure, by
        writing the file anew and renaming it over the old one, so that a kill
        leaves either file whole. The new file is locked before it is renamed."""
        dropped = {i for i in ids if self.outcomes.get(i) is False}
        if not dropped:
            return
        kept = b"".join(raw for identity, _, raw in self._lines if identity not in dropped)
        temporary = f"{self.path}.tavik-{os.getpid()}"
        try:
            fd = os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_APPEND
                         | os.O_CLOEXEC, 0o600)
        except OSError as error:
            raise InputError(f"cannot write {temporary}: {error.strerror}") from None
        try:
            self._lock(fd)
            os.fchmod(fd, os.fstat(self.fd).st_mode & 0o7777)
            _write_all(fd, kept)
            os.fsync(fd)
            os.replace(temporary, self.path)
        except OSError as error:
            os.close(fd)
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise InputError(f"cannot write {self.path} anew: {error.strerror}") from None
        except BaseException:
            os.close(fd)
            raise
        # The old file stays open and locked until the end, so that a batch
        # that opened it before the rename cannot write into it either.
        self._old_fds.append(self.fd)
        self.fd = fd
        self._lines = [line for line in self._lines if line[0] not in dropped]
        for identity in dropped:
            del self.outcomes[identity]

    def append(self, record: Dict[str, Any]) -> None:
        """Appends one record as one line, in one write: it is in the file,
        whole, when this returns. Raises OSError when the file cannot take it,
        after taking back what part of the line was written (a full disk
        takes part of a write), where the system lets it."""
        data = encode_record(record)
        end = os.fstat(self.fd).st_size
        try:
            _write_all(self.fd, data)
        except OSError:
            try:
                os.ftruncate(self.fd, end)
            except OSError:
                pass  # the next run cuts the line off
            raise
        self.outcomes[record["id"]] = bool(record["ok"])

    def close(self) -> None:
        for fd in [self.fd, *self._old_fds]:
            try:
                os.close(fd)
            except OSError:
                pass
        self._old_fds = []


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
