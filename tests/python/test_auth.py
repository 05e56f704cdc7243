import os
import signal
import textwrap
from pathlib import Path

import pytest

import _tavik
from conftest import assert_no_children, inheritable_fds, open_fds, run_python

auth = _tavik.auth

UNSUPPORTED = "Only the 'codex' provider is currently supported."


def signal_bit(number):
    return 1 << (number - 1)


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


LOUD_LOGIN = r"""
import resource, _tavik
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
# Far less room than the gibibyte the login prints.
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
print(_tavik.auth())
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="address-space limits do not work under AddressSanitizer")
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


def agent_named_elsewhere(tmp_path, agent):
    # The messages must say codex whatever the executable is called.
    link = tmp_path / "some-agent"
    link.symlink_to(agent)
    return str(link)


def not_executable(tmp_path, agent):
    path = tmp_path / "not-executable"
    path.write_bytes(Path(agent).read_bytes())
    path.chmod(0o644)
    return str(path)


ENOENT = "failed to execute codex: No such file or directory (os error 2)"
EACCES = "failed to execute codex: Permission denied (os error 13)"


@pytest.mark.parametrize(
    "executable, agent_env, message",
    [
        pytest.param(
            agent_named_elsewhere, {"EXAMPLE_AGENT_EXIT": "3"}, "codex exited with exit status: 3", id="exit-3"
        ),
        pytest.param(
            agent_named_elsewhere, {"EXAMPLE_AGENT_EXIT": "255"}, "codex exited with exit status: 255", id="exit-255"
        ),
        pytest.param(
            agent_named_elsewhere,
            {"EXAMPLE_AGENT_SIGNAL": "KILL"},
            "codex exited with signal: 9 (SIGKILL)",
            id="sigkill",
        ),
        pytest.param(
            agent_named_elsewhere,
            {"EXAMPLE_AGENT_SIGNAL": "TERM"},
            "codex exited with signal: 15 (SIGTERM)",
            id="sigterm",
        ),
        pytest.param(
            agent_named_elsewhere, {"EXAMPLE_AGENT_SIGNAL": "34"}, "codex exited with signal: 34", id="realtime-signal"
        ),
        pytest.param(lambda tmp, agent: str(tmp / "missing-agent"), {}, ENOENT, id="missing"),
        pytest.param(lambda tmp, agent: "", {}, ENOENT, id="empty-name"),
        pytest.param(lambda tmp, agent: agent + " ", {}, ENOENT, id="trailing-blank"),
        pytest.param(lambda tmp, agent: " " + agent, {}, ENOENT, id="leading-blank"),
        pytest.param(not_executable, {}, EACCES, id="not-executable"),
        pytest.param(lambda tmp, agent: str(tmp), {}, EACCES, id="directory"),
    ],
)
def test_login_failure_leaves_nothing_behind(record, monkeypatch, tmp_path, agent, executable, agent_env, message):
    monkeypatch.setenv("TAVIK_BIN", executable(tmp_path, agent))
    for name, value in agent_env.items():
        monkeypatch.setenv(name, value)
    fds = open_fds()
    with pytest.raises(RuntimeError) as caught:
        auth()
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == message
    assert record.runs == (1 if agent_env else 0)
    assert open_fds() == fds
    assert_no_children()


def test_failed_login_fails_despite_its_output(record, monkeypatch):
    monkeypatch.setenv("EXAMPLE_AGENT_EXIT", "1")
    with pytest.raises(RuntimeError) as caught:
        auth()
    assert str(caught.value) == "codex exited with exit status: 1"


def test_blank_in_executable_name_is_kept(record, monkeypatch, tmp_path, agent):
    named = tmp_path / "codex "
    named.symlink_to(agent)
    monkeypatch.setenv("TAVIK_BIN", str(named))
    assert auth() is None
    assert record.argv == [str(named), "login"]


def test_relative_executable_with_slash_is_not_searched_on_path(record, monkeypatch, tmp_path, agent):
    on_path = tmp_path / "on-path"
    (on_path / "bin").mkdir(parents=True)
    (on_path / "bin" / "agent").symlink_to(agent)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.setenv("PATH", f"{on_path}:{os.environ.get('PATH', '')}")
    monkeypatch.chdir(work)
    monkeypatch.setenv("TAVIK_BIN", "bin/agent")
    with pytest.raises(RuntimeError) as caught:
        auth()
    assert str(caught.value) == ENOENT
    assert record.runs == 0

    (work / "bin").mkdir()
    (work / "bin" / "agent").symlink_to(agent)
    assert auth() is None
    assert record.argv == ["bin/agent", "login"]


@pytest.mark.parametrize("tavik_bin", [None, b"\xffagent"], ids=["unset", "not-utf8"])
def test_codex_is_found_on_path_without_a_usable_tavik_bin(record, monkeypatch, tmp_path, agent, tavik_bin):
    directory = tmp_path / "path-bin"
    directory.mkdir()
    (directory / "codex").symlink_to(agent)
    monkeypatch.setenv("PATH", f"{directory}:{os.environ.get('PATH', '')}")
    monkeypatch.delenv("TAVIK_BIN")
    if tavik_bin is not None:
        monkeypatch.setitem(os.environb, b"TAVIK_BIN", tavik_bin)
    assert auth() is None
    # A script sees as its argument zero the file that the search found.
    assert record.argv == [str(directory / "codex"), "login"]


def test_ignored_sigchld_makes_the_wait_fail_after_the_agent_ran(record):
    code = textwrap.dedent("""
        import signal
        import _tavik
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        try:
            _tavik.auth()
        except RuntimeError as error:
            print(error)
        """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "failed to execute codex: No child processes (os error 10)\n"
    assert record.runs == 1


def test_agent_gets_default_sigpipe_and_keeps_other_ignored_signals(record):
    previous_pipe = signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    previous_usr1 = signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    try:
        assert auth() is None
    finally:
        signal.signal(signal.SIGUSR1, previous_usr1)
        signal.signal(signal.SIGPIPE, previous_pipe)
    assert not record.ignored_signals & signal_bit(signal.SIGPIPE)
    assert record.ignored_signals & signal_bit(signal.SIGUSR1)


def test_agent_reads_empty_stdin_even_when_the_host_has_input(record):
    done = run_python("import _tavik; _tavik.auth()", input="typed answer\n")
    assert done.returncode == 0, done.stderr
    assert record.stdin == b""
    assert record.fds[0] == "/dev/null"


def test_agent_gets_only_its_streams_and_the_hosts_inheritable_descriptors(record):
    expected = inheritable_fds() | {0, 1, 2}
    host_stderr = os.readlink("/proc/self/fd/2")
    assert auth() is None
    script = os.path.realpath(record.executable)
    fds = {fd: target for fd, target in record.fds.items() if target != script}
    assert set(fds) == expected
    assert fds[0] == "/dev/null"
    assert fds[1].startswith("pipe:")
    assert fds[2] == host_stderr
