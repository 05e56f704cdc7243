"""run(): arguments sent to the agent, reading its output, result and events."""

import json
import math
import os
import sys

import pytest

import _tavik
from tavik_support import (PROC_PRELUDE, assert_no_children, compile_preload,
                           needs_address_space_limit, needs_spawn_failure_report, open_fds,
                           preload_env, run_python)

TURN_RESULT = b'{"type":"turn.result","result":%s}\n'


@pytest.fixture
def prints(record, tmp_path, monkeypatch):
    """Makes the recording example agent print exactly the given bytes."""

    def set_output(data: bytes, exit_code=None):
        path = tmp_path / "output"
        path.write_bytes(data)
        monkeypatch.setenv("EXAMPLE_AGENT_OUTPUT_FILE", str(path))
        if exit_code is not None:
            monkeypatch.setenv("EXAMPLE_AGENT_EXIT", str(exit_code))
        return record

    return set_output


# What the agent is told


@pytest.mark.parametrize(
    "kwargs, arguments, events_returned",
    [
        ({}, ["--json-events", "--json-result"], True),
        ({"json_events": True, "json_result": True}, ["--json-events", "--json-result"], True),
        ({"json_events": None, "json_result": None}, ["--json-events", "--json-result"], True),
        ({"json_events": False}, ["--json-result"], False),
        ({"json_result": False}, ["--json-events"], True),
        ({"json_events": False, "json_result": False}, [], False),
    ],
)
def test_flags_choose_agent_arguments(record, kwargs, arguments, events_returned):
    result, events = _tavik.run("hello", **kwargs)
    assert record.args == arguments + ["hello"]
    assert record.stdin == b""
    assert isinstance(result, dict)
    assert (events is not None) == events_returned
    if events_returned:
        assert isinstance(events, list) and events[-1]["type"] == "turn.result"


def test_positional_flags_bind_like_keywords(record):
    _, events = _tavik.run("p", False, True)
    assert record.args == ["--json-result", "p"]
    assert events is None


@pytest.mark.parametrize(
    "prompt",
    ["-x", "--json-events", "", "two words", "quote ' and \" $HOME `id`", "line\nfeed", "é 日本 😀"],
)
def test_prompt_reaches_agent_unchanged_as_last_argument(record, prompt):
    _tavik.run(prompt)
    assert record.args[-1] == prompt
    assert len(record.args) == 3


def test_nul_in_prompt_starts_no_child(record):
    before = open_fds()
    with pytest.raises(RuntimeError) as caught:
        _tavik.run("a\0b")
    assert str(caught.value) == "failed to execute codex: nul byte found in provided data"
    assert record.runs == 0
    assert open_fds() == before


# Reading the output


def lines(*items):
    return b"".join(items)


@pytest.mark.parametrize(
    "output, expected_result, expected_events",
    [
        pytest.param(TURN_RESULT % b"1" + TURN_RESULT % b"2", 2,
                     [{"type": "turn.result", "result": 1}, {"type": "turn.result", "result": 2}],
                     id="last-result-wins"),
        pytest.param(TURN_RESULT % b"1" + b'{"type":"turn.result"}\n', 1,
                     [{"type": "turn.result", "result": 1}, {"type": "turn.result"}],
                     id="later-event-without-result-changes-nothing"),
        pytest.param(TURN_RESULT % b"null", None, [{"type": "turn.result", "result": None}],
                     id="null-payload"),
        pytest.param(b'banner text\n\n[1,2]\n"s"\n3\ntrue\nnull\n{"a":1} {"b":2}\n'
                     + TURN_RESULT % b'"r"' + b"   \n",
                     "r", [[1, 2], "s", 3, True, None, {"type": "turn.result", "result": "r"}],
                     id="non-json-lines-skipped-any-value-is-an-event"),
        pytest.param(b'{"a":1}\r\n' + (TURN_RESULT % b"5").replace(b"\n", b"\r\n"), 5,
                     [{"a": 1}, {"type": "turn.result", "result": 5}], id="crlf"),
        pytest.param(b' \t{"a":1}\t \n' + b'\t{"type":"turn.result","result":7} ', 7,
                     [{"a": 1}, {"type": "turn.result", "result": 7}],
                     id="blanks-around-and-last-line-without-lf"),
        pytest.param(b'\xef\xbb\xbf{"a":1}\n' + TURN_RESULT % b"0", 0,
                     [{"type": "turn.result", "result": 0}], id="bom-makes-first-line-unreadable"),
        pytest.param(b'{"a":1}\r{"b":2}\n' + TURN_RESULT % b"0", 0,
                     [{"type": "turn.result", "result": 0}], id="lone-cr-ends-no-line"),
        pytest.param(TURN_RESULT % b"1" + TURN_RESULT % b"1e400" + TURN_RESULT % b'"\\udc00"'
                     + TURN_RESULT % (b"[" * 128 + b"]" * 128), 1,
                     [{"type": "turn.result", "result": 1}],
                     id="valid-json-beyond-the-readers-limits-is-skipped"),
        pytest.param(TURN_RESULT % b"1" + b'{"type":"turn.result","result":2}\r', 2,
                     [{"type": "turn.result", "result": 1}, {"type": "turn.result", "result": 2}],
                     id="last-line-with-cr-but-no-lf-is-read"),
    ],
)
def test_output_lines_give_events_and_last_result(prints, output, expected_result,
                                                  expected_events):
    prints(output)
    result, events = _tavik.run("p")
    assert result == expected_result and type(result) is type(expected_result)
    assert events == expected_events


@pytest.mark.parametrize(
    "output",
    [
        pytest.param(b"", id="empty"),
        pytest.param(b'{"type":"TURN.RESULT","result":1}\n', id="capitals"),
        pytest.param(b'{"type":"turn.result ","result":1}\n', id="trailing-blank"),
        pytest.param(b'{"type":["turn.result"],"result":1}\n', id="type-array"),
        pytest.param(b'{"type":"turn.result"}\n', id="no-result-member"),
        pytest.param(b'[{"type":"turn.result","result":1}]\n', id="inside-an-array"),
        pytest.param(b'{"type":"turn.result","result":1}{}\n', id="two-documents"),
    ],
)
@pytest.mark.parametrize("json_result", [None, False])
def test_output_without_payload_fails(prints, output, json_result):
    prints(output)
    with pytest.raises(RuntimeError) as caught:
        _tavik.run("p", json_result=json_result)
    assert str(caught.value) == "codex output missing turn.result payload"


def test_nonzero_exit_wins_over_printed_result(prints):
    prints(TURN_RESULT % b"1", exit_code=1)
    with pytest.raises(RuntimeError) as caught:
        _tavik.run("p")
    assert str(caught.value) == "codex exited with exit status: 1"


# Each row: bytes placed after a valid first line, and the decoding text with
# indices relative to where those bytes start.
UTF8_CASES = [
    (b"\x80", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xbf", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xc1\xbf", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xff", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xc2\x41", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xe0\x9f\x80", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xe0\xa0\x41", "invalid utf-8 sequence of 2 bytes from index {}"),
    (b"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xed\x9f\x41", "invalid utf-8 sequence of 2 bytes from index {}"),
    (b"\xe1\xc0\x80", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xe2\x82\x41", "invalid utf-8 sequence of 2 bytes from index {}"),
    (b"\xf0\x8f\x80\x80", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xf0\x90\x41", "invalid utf-8 sequence of 2 bytes from index {}"),
    (b"\xf0\x90\x80\x41", "invalid utf-8 sequence of 3 bytes from index {}"),
    (b"\xf1\x7f", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index {}"),
    (b"\xf4\x8f\xbf\x41", "invalid utf-8 sequence of 3 bytes from index {}"),
    (b"\xc2", "incomplete utf-8 byte sequence from index {}"),
    (b"\xe2\x82", "incomplete utf-8 byte sequence from index {}"),
    (b"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index {}"),
    (b"\xf4\x8f", "incomplete utf-8 byte sequence from index {}"),
]


@pytest.mark.parametrize("bad, text", UTF8_CASES, ids=[c[0].hex() for c in UTF8_CASES])
def test_invalid_utf8_fails_whole_call(prints, bad, text):
    first = TURN_RESULT % '"é"'.encode()  # multi-byte text before the fault counts in bytes
    prints(first + bad)
    with pytest.raises(RuntimeError) as caught:
        _tavik.run("p")
    assert str(caught.value) == "invalid UTF-8 output: " + text.format(len(first))


@pytest.mark.parametrize(
    "output, text",
    [
        (b'0123456789\xff' + TURN_RESULT % b"1", "invalid utf-8 sequence of 1 bytes from index 10"),
        (b"\xe2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0"),
        (b"abcdefg\xe2\x82", "incomplete utf-8 byte sequence from index 7"),
        (TURN_RESULT % b"1" + b"not json \xff", "invalid utf-8 sequence of 1 bytes from index 43"),
    ],
)
def test_invalid_utf8_positions(prints, output, text):
    prints(output)
    with pytest.raises(RuntimeError) as caught:
        _tavik.run("p")
    assert str(caught.value) == "invalid UTF-8 output: " + text


def test_valid_multibyte_text_around_faults_is_accepted(prints):
    payload = '"é ß 日本語 😀 \U0010ffff \ud7ff \ue000"'.encode("utf-8", "surrogatepass")
    prints(TURN_RESULT % payload)
    result, _ = _tavik.run("p")
    assert result == "é ß 日本語 😀 \U0010ffff \ud7ff \ue000"


def test_large_output_keeps_every_event(prints):
    count = 20000
    body = b"".join(b'{"i":%d,"text":"%s"}\n' % (i, b"x\\u00e9" * (i % 7)) for i in range(count))
    prints(body + TURN_RESULT % b'{"done":true}')
    result, events = _tavik.run("p")
    assert result == {"done": True}
    assert len(events) == count + 1
    assert [e["i"] for e in events[:-1]] == list(range(count))
    assert events[9999]["text"] == "xé" * (9999 % 7)


# What the Python objects look like


def test_json_values_become_python_objects_exactly(prints):
    payload = (
        b'{"b":1,"a":2,"B":3,"\xc3\xa9":4,"ints":[1,-0,18446744073709551615,'
        b'-9223372036854775808,1e2,1.0,0.1,-1.5e-7],'
        b'"s":"\\u0000\\t\\"\\\\\x7f\\ud83d\\ude00\\u001f"}'
    )
    prints(TURN_RESULT % payload)
    result, _ = _tavik.run("p")
    assert list(result) == ["B", "a", "b", "ints", "s", "é"]
    ints = result["ints"]
    assert [type(v) for v in ints] == [int, float, int, int, float, float, float, float]
    assert ints[0] == 1 and ints[2] == 18446744073709551615 and ints[3] == -9223372036854775808
    assert math.copysign(1.0, ints[1]) == -1.0 and ints[1] == 0.0
    assert ints[4:] == [100.0, 1.0, 0.1, -1.5e-7]
    assert result["s"] == "\0\t\"\\\x7f\U0001f600\x1f"


def test_result_and_matching_event_are_equal_but_distinct(prints):
    prints(TURN_RESULT % b'{"list":[1,{"x":2}]}')
    result, events = _tavik.run("p")
    assert result == events[-1]["result"]
    result["list"][1]["x"] = 99
    assert events[-1]["result"] == {"list": [1, {"x": 2}]}


def test_deeply_nested_event_converts(prints):
    deep = b"[" * 126 + b'{"a":1}' + b"]" * 126  # 127 open containers
    too_deep = b"[" * 128 + b"]" * 128
    prints(deep + b"\n" + too_deep + b"\n" + TURN_RESULT % b"1")
    _, events = _tavik.run("p")
    assert len(events) == 2
    inner = events[0]
    for _ in range(126):
        inner = inner[0]
    assert inner == {"a": 1}


def test_replaced_loads_receives_compact_text(prints, monkeypatch):
    prints(b'{"z":[1.0, 2 ,-0.0 ]}\n' + TURN_RESULT % b'{"b":1,"a":[true,null]}')
    monkeypatch.setattr(json, "loads", lambda text: text)
    result, events = _tavik.run("p")
    assert result == '{"a":[true,null],"b":1}'
    assert events == '[{"z":[1.0,2,-0.0]},{"result":{"a":[true,null],"b":1},"type":"turn.result"}]'


def test_loads_exception_reaches_caller_unchanged(prints, monkeypatch):
    prints(TURN_RESULT % b"1")
    error = KeyError("from loads")

    def failing_loads(text):
        raise error

    monkeypatch.setattr(json, "loads", failing_loads)
    with pytest.raises(KeyError) as caught:
        _tavik.run("p")
    assert caught.value is error


def test_events_conversion_failure_releases_result(prints, monkeypatch):
    prints(TURN_RESULT % b'{"big":[1,2,3]}')
    calls = []
    real_loads = json.loads

    def loads_then_fail(text):
        calls.append(text)
        if len(calls) == 2:
            raise ValueError("second call")
        return real_loads(text)

    monkeypatch.setattr(json, "loads", loads_then_fail)
    with pytest.raises(ValueError, match="second call"):
        _tavik.run("p")
    assert calls[0] == '{"big":[1,2,3]}'  # the payload is converted first


@pytest.mark.parametrize(
    "replacement, error",
    [(None, ImportError), (object(), AttributeError)],
    ids=["json-none", "json-without-loads"],
)
def test_json_module_replaced_in_sys_modules(prints, monkeypatch, replacement, error):
    prints(TURN_RESULT % b"1")
    monkeypatch.setitem(sys.modules, "json", replacement)
    with pytest.raises(error):
        _tavik.run("p")


# Canned results


def test_fake_result_starts_no_agent(record, monkeypatch):
    monkeypatch.setenv("TAVIK_FAKE_RESULT", ' {"a": 1, "b": [1.5, -2]} ')
    assert _tavik.run("p", json_events=True) == ({"a": 1, "b": [1.5, -2]}, None)
    assert record.runs == 0


@pytest.mark.parametrize(
    "value, error_text",
    [
        ("", "EOF while parsing a value at line 1 column 0"),
        ("   ", "EOF while parsing a value at line 1 column 3"),
        ("1 2", "trailing characters at line 1 column 3"),
        ("{\n  \"a\": x\n}", "expected value at line 2 column 8"),
        ("[1,]", "trailing comma at line 1 column 4"),
        ('"\\uDC00"', "lone leading surrogate in hex escape at line 1 column 7"),
        ("1e400", "number out of range at line 1 column 5"),
        ("[" * 128 + "]" * 128, "recursion limit exceeded at line 1 column 128"),
    ],
)
def test_invalid_fake_result(record, monkeypatch, value, error_text):
    monkeypatch.setenv("TAVIK_FAKE_RESULT", value)
    with pytest.raises(RuntimeError) as caught:
        _tavik.run("p")
    assert str(caught.value) == "invalid TAVIK_FAKE_RESULT: " + error_text
    assert record.runs == 0


def test_fake_result_not_unicode_counts_as_unset(record, monkeypatch):
    monkeypatch.setitem(os.environb, b"TAVIK_FAKE_RESULT", b"\xff")
    result, events = _tavik.run("p")
    assert record.runs == 1 and events is not None


def test_binding_error_wins_over_fake_result(record, monkeypatch):
    monkeypatch.setenv("TAVIK_FAKE_RESULT", "1")
    with pytest.raises(TypeError, match="argument 'prompt'"):
        _tavik.run(1)


# Nothing left behind


@pytest.mark.parametrize(
    "output, exit_code",
    [
        (TURN_RESULT % b"1", None),
        (b"\xff", None),
        (b"no result\n", None),
        (TURN_RESULT % b"1", 3),
    ],
    ids=["success", "invalid-utf8", "missing-payload", "exit-3"],
)
def test_no_descriptor_or_child_left(prints, output, exit_code):
    prints(output, exit_code=exit_code)
    before = open_fds()
    for _ in range(3):
        try:
            _tavik.run("p")
        except RuntimeError:
            pass
    assert open_fds() == before
    assert_no_children()


INTERNAL_FAILURE = PROC_PRELUDE + r"""
import json, os, resource, sys
import _tavik
# A canned result too large for the address space left: the module runs
# out of memory inside its own code.
os.environ["TAVIK_FAKE_RESULT"] = '"' + "a" * (300 << 20) + '"'
limit_address_space(150 << 20)
try:
    _tavik.run("p")
except Exception as error:
    sys.exit("caught as Exception: %r" % error)
except BaseException as error:
    failure = type(error)
    assert failure.__bases__ == (BaseException,), failure.__bases__
    print("first:", error)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
os.environ["TAVIK_FAKE_RESULT"] = "[1]"
assert _tavik.run("p") == ([1], None)

# The module's own failure exception raised by a replaced json.loads is not
# passed on as such: a new one carries its text.
original = failure("raised by loads")
def loads(text):
    raise original
json.loads = loads
try:
    _tavik.run("p")
except BaseException as error:
    assert type(error) is failure and error is not original, error
    print("second:", error)
"""


@needs_address_space_limit
def test_internal_failure_is_base_exception_and_module_stays_usable():
    done = run_python(INTERNAL_FAILURE)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["first: out of memory", "second: raised by loads"]
    assert done.stderr.count("_tavik: internal failure: ") == 2


# One event of 32 MiB, ASCII but for one emoji at its end, so that its str
# takes four bytes a character: under a limit of 7 times the event, the
# output, its reading and the events text fit (they need about 5.5 times),
# but the str of the events text does not (json.loads' own MemoryError comes
# only from about 9.5 times on).
STR_OF_EVENTS_REFUSED = PROC_PRELUDE + r"""
import os, resource, sys
import _tavik
limit_address_space(7 * (32 << 20))
try:
    _tavik.run("p")
except Exception as error:
    sys.exit("caught as Exception: %r" % error)
except BaseException as error:
    print(type(error).__name__ + ":", error, flush=True)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
assert _tavik.run("p")[0] == 1
"""


@needs_address_space_limit
def test_str_of_the_events_refused_is_an_internal_failure_after_the_report(prints):
    text = "a" * ((32 << 20) - 40) + "\U0001F600"
    prints(json.dumps({"type": "item", "text": text}, ensure_ascii=False).encode()
           + b"\n" + TURN_RESULT % b"1")
    done = run_python(STR_OF_EVENTS_REFUSED)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "InternalFailure: Python API call failed\n"
    assert done.stderr.endswith("MemoryError\n_tavik: internal failure: Python API call failed\n")


# How the agent is started follows the C library the module runs on: the
# fork way below glibc 2.24, where posix_spawn misreports failed execs. A
# preloaded gnu_get_libc_version stands in for an older C library.

LIBC_VERSION_SHIM = """
#include <stdlib.h>
const char *gnu_get_libc_version(void) { return getenv("SHIM_LIBC_VERSION"); }
"""

START = """
import _tavik
try:
    print("result:", _tavik.run("p")[0])
except RuntimeError as error:
    print(error)
"""


@pytest.fixture(scope="session")
def libc_version_shim(tmp_path_factory):
    return compile_preload(tmp_path_factory, "libc-version", LIBC_VERSION_SHIM)


@pytest.mark.parametrize(
    "version, outcome",
    [
        # Neither way hands a file with no "#!" line to /bin/sh.
        ("2.17", "failed to execute codex: Exec format error (os error 8)"),
        ("2.23", "failed to execute codex: Exec format error (os error 8)"),
        pytest.param("2.24", "failed to execute codex: Exec format error (os error 8)",
                     marks=needs_spawn_failure_report),
        pytest.param("2.36", "failed to execute codex: Exec format error (os error 8)",
                     marks=needs_spawn_failure_report),
    ],
)
def test_c_library_version_chooses_how_the_agent_starts(libc_version_shim, tmp_path, version,
                                                        outcome):
    agent = tmp_path / "no-interpreter-line"
    agent.write_text("""printf '{"type":"turn.result","result":"by sh"}\\n'\n""")
    agent.chmod(0o755)
    env = {"LD_PRELOAD": preload_env(libc_version_shim), "SHIM_LIBC_VERSION": version,
           "TAVIK_BIN": str(agent)}
    done = run_python(START, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == outcome + "\n"
