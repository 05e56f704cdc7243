import os
import textwrap

import pytest

import _tavik
from tavik_support import (PROC_PRELUDE, assert_no_children, needs_address_space_limit, open_fds,
                           run_python)

auth = _tavik.auth

UNSUPPORTED = "Only the 'codex' provider is currently supported."


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((), {}, id="no-provider"),
        pytest.param((None,), {}, id="none"),
        pytest.param((), {"provider": None}, id="keyword-none"),
        pytest.param(("codex",), {}, id="codex"),
        pytest.param(("CODEX",), {}, id="capitals"),
        pytest.param((), {"provider": "Codex"}, id="keyword-first-capital"),
        pytest.param(("cOdEx",), {}, id="mixed-case"),
    ],
)
def test_login_starts_the_agent_once(record, args, kwargs):
    fds = open_fds()
    assert auth(*args, **kwargs) is None
    assert record.runs == 1
    assert record.argv == [record.executable, "login"]
    assert record.stdin == b""
    assert open_fds() == fds
    assert_no_children()


@pytest.mark.parametrize(
    "provider",
    ["other", "", "codex ", " codex", "codeX1", "code", "codexx", "codex\0", "cödex", "ｃodex", "ＣＯＤＥＸ"],
)
def test_unsupported_provider_is_refused_without_a_child(record, provider):
    with pytest.raises(ValueError) as caught:
        auth(provider)
    assert type(caught.value) is ValueError
    assert str(caught.value) == UNSUPPORTED
    assert record.runs == 0


@pytest.mark.parametrize("args", [(), ("other",), ("",)], ids=["no-provider", "other", "empty"])
def test_skip_auth_returns_none_without_looking_at_the_provider(record, monkeypatch, args):
    monkeypatch.setenv("TAVIK_SKIP_AUTH", "1")
    assert auth(*args) is None
    assert record.runs == 0


@pytest.mark.parametrize(
    "value",
    [b"true", b"0", b"", b" 1", b"1 ", b"01", "１".encode(), b"\xff", b"1\xff"],
    ids=[
        "true",
        "zero",
        "empty",
        "leading-blank",
        "trailing-blank",
        "leading-zero",
        "full-width-one",
        "not-utf8",
        "one-then-not-utf8",
    ],
)
def test_skip_auth_other_values_have_no_effect(record, monkeypatch, value):
    monkeypatch.setitem(os.environb, b"TAVIK_SKIP_AUTH", value)
    assert auth() is None
    assert record.runs == 1
    with pytest.raises(ValueError) as caught:
        auth("other")
    assert str(caught.value) == UNSUPPORTED
    assert record.runs == 1


def test_login_stdout_is_shown_nowhere_and_stderr_reaches_the_caller(record, monkeypatch, capfd):
    monkeypatch.setenv("EXAMPLE_AGENT_OUTPUT", "Logged in as someone\n")
    monkeypatch.setenv("EXAMPLE_AGENT_STDERR", "agent: opening browser\n")
    assert auth() is None
    assert capfd.readouterr() == ("", "agent: opening browser\n")


LOUD_LOGIN = PROC_PRELUDE + r"""
import _tavik
# Far less room than the gibibyte the login prints.
limit_address_space(256 << 20)
print(_tavik.auth())
"""


@needs_address_space_limit
def test_login_output_is_dropped_as_it_arrives(tmp_path):
    login = tmp_path / "codex"
    login.write_text("#!/bin/sh\nhead -c 1073741824 /dev/zero\n")
    login.chmod(0o755)
    done = run_python(LOUD_LOGIN, env={"TAVIK_BIN": str(login)})
    assert (done.returncode, done.stdout, done.stderr) == (0, "None\n", "")


def test_login_stderr_goes_to_descriptor_2_not_to_sys_stderr(agent):
    code = textwrap.dedent("""
        import io, sys
        import _tavik
        sys.stderr = io.StringIO()
        _tavik.auth()
        print(repr(sys.stderr.getvalue()))
        """)
    done = run_python(code, env={"TAVIK_BIN": agent, "EXAMPLE_AGENT_STDERR": "agent: to descriptor 2"})
    assert done.returncode == 0
    assert (done.stdout, done.stderr) == ("''\n", "agent: to descriptor 2")


def test_failed_login_fails_despite_its_output(record, monkeypatch):
    monkeypatch.setenv("EXAMPLE_AGENT_EXIT", "1")
    with pytest.raises(RuntimeError) as caught:
        auth()
    assert str(caught.value) == "codex exited with exit status: 1"
