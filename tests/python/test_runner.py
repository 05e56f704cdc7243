"""How the runner finds, starts and waits for the agent, seen mostly through
auth, whose only outcome is success or the runner's own message."""

import json
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _tavik
from tavik_support import (SMALLEST_THREAD_STACK, UNDER_ADDRESS_SANITIZER, assert_no_children,
                           compile_preload, inheritable_fds, needs_real_time_signal_numbers,
                           needs_spawn_failure_report, open_fds, preload_env, run_python,
                           skip_unless_json_loads_fits_smallest_stack)

auth = _tavik.auth


def signal_bit(number):
    return 1 << (number - 1)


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
            agent_named_elsewhere, {"EXAMPLE_AGENT_SIGNAL": "34"}, "codex exited with signal: 34", id="realtime-signal",
            marks=needs_real_time_signal_numbers,
        ),
        pytest.param(lambda tmp, agent: str(tmp / "missing-agent"), {}, ENOENT, id="missing",
                     marks=needs_spawn_failure_report),
        pytest.param(lambda tmp, agent: "", {}, ENOENT, id="empty-name", marks=needs_spawn_failure_report),
        pytest.param(lambda tmp, agent: agent + " ", {}, ENOENT, id="trailing-blank",
                     marks=needs_spawn_failure_report),
        pytest.param(lambda tmp, agent: " " + agent, {}, ENOENT, id="leading-blank",
                     marks=needs_spawn_failure_report),
        pytest.param(not_executable, {}, EACCES, id="not-executable", marks=needs_spawn_failure_report),
        pytest.param(lambda tmp, agent: str(tmp), {}, EACCES, id="directory", marks=needs_spawn_failure_report),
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


def test_blank_in_executable_name_is_kept(record, monkeypatch, tmp_path, agent):
    named = tmp_path / "codex "
    named.symlink_to(agent)
    monkeypatch.setenv("TAVIK_BIN", str(named))
    assert auth() is None
    assert record.argv == [str(named), "login"]


@needs_spawn_failure_report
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


# glibc 2.24 to 2.28 let posix_spawn's dup2 of a descriptor onto itself keep
# close-on-exec. This preloaded stand-in does the same on any glibc: a
# descriptor the runner asked to dup onto itself vanishes at exec.
SELF_DUP_KEEPS_CLOEXEC = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <spawn.h>
int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *actions, int fd, int newfd) {
    int (*real)(posix_spawn_file_actions_t *, int, int) =
        (int (*)(posix_spawn_file_actions_t *, int, int))dlsym(RTLD_NEXT, __func__);
    if (fd == newfd) return 0;
    return real(actions, fd, newfd);
}
"""


@pytest.fixture(scope="module")
def self_dup_keeps_cloexec(tmp_path_factory):
    return compile_preload(tmp_path_factory, "self-dup", SELF_DUP_KEEPS_CLOEXEC)


@pytest.mark.parametrize("closed", [(0,), (0, 1), (0, 1, 2)], ids=["0", "0-1", "0-1-2"])
def test_agent_gets_null_input_and_the_pipe_when_the_host_streams_are_closed(
        self_dup_keeps_cloexec, tmp_path, closed):
    agent = tmp_path / "agent"
    agent.write_text("#!/bin/sh\n"
                     "printf '{\"type\":\"turn.result\",\"result\":\"%s %s\"}\\n' "
                     "\"$(readlink /proc/$$/fd/0)\" \"[$(cat)]\"\n")
    agent.chmod(0o755)
    answer = tmp_path / "answer"
    code = ("import sys, _tavik\n"
            "result = _tavik.run('x', False)[0]\n"
            f"open({str(answer)!r}, 'w').write(result)\n")
    env = dict(os.environ, TAVIK_BIN=str(agent), LD_PRELOAD=preload_env(self_dup_keeps_cloexec))

    def close_host_streams():
        for fd in closed:
            os.close(fd)

    done = subprocess.run([sys.executable, "-c", code], env=env, preexec_fn=close_host_streams,
                          stdin=subprocess.DEVNULL, capture_output=2 not in closed, timeout=60)
    assert done.returncode == 0, done.stderr
    assert answer.read_text() == "/dev/null []"


# Below glibc 2.24 the agent is started the fork way. This preloaded stand-in
# for an older C library reports the version it is given, and counts the
# forks, which only that way makes.
OLD_C_LIBRARY = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>
const char *gnu_get_libc_version(void) { return getenv("SHIM_LIBC_VERSION"); }
static int forks;
pid_t fork(void) {
    pid_t (*real)(void) = (pid_t (*)(void))dlsym(RTLD_NEXT, "fork");
    ++forks;
    return real();
}
int shim_forks(void) { return forks; }
"""


@pytest.fixture(scope="module")
def old_c_library(tmp_path_factory):
    return compile_preload(tmp_path_factory, "old-c-library", OLD_C_LIBRARY)


START_EACH = """
import ctypes, json, os, _tavik
for tavik_bin, path in json.loads(os.environ["CASES"]):
    os.environ["TAVIK_BIN"] = tavik_bin
    os.environ["PATH"] = path
    try:
        print("result:", _tavik.run("p")[0])
    except RuntimeError as error:
        print(error)
print("forks:", ctypes.CDLL(None).shim_forks())
"""

ENOEXEC = "failed to execute codex: Exec format error (os error 8)"


@pytest.mark.parametrize("version, forks", [
    pytest.param("2.17", True, id="fork"),
    pytest.param("2.36", False, id="spawn", marks=needs_spawn_failure_report),
])
def test_both_ways_report_the_same_start_failures(old_c_library, tmp_path, version, forks):
    def executable(relative, contents, mode=0o755):
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(contents)
        path.chmod(mode)
        return str(path)

    def directory(name):
        return str(tmp_path / name)

    ran_by_sh = tmp_path / "ran-by-sh"
    found = b"""#!/bin/sh\nprintf '{"type":"turn.result","result":"found"}\\n'\n"""
    by_sh = f"""touch {ran_by_sh}\nprintf '{{"type":"turn.result","result":"by sh"}}\\n'\n"""
    executable("good/agent", found)
    executable("denied/agent", found, 0o644)
    executable("unformatted/agent", by_sh.encode())
    executable("a-file", b"")
    host_path = os.environ["PATH"]
    # (TAVIK_BIN, PATH, outcome)
    cases = [
        # Files in no format the system runs, which execvp would hand to /bin/sh.
        (executable("garbage", b"\x01\x02\x03\x04 garbage\n"), host_path, ENOEXEC),
        (executable("empty", b""), host_path, ENOEXEC),
        (executable("plain", by_sh.encode()), host_path, ENOEXEC),
        ("agent", f"{directory('unformatted')}:{directory('good')}:{host_path}", ENOEXEC),
        # Every other start failure, and the search.
        (directory("missing"), host_path, ENOENT),
        ("", directory("good"), ENOENT),
        ("agent", directory("missing"), ENOENT),
        (executable("not-executable", found, 0o644), host_path, EACCES),
        (directory("good"), host_path, EACCES),
        ("agent", f"{directory('denied')}:{directory('missing')}", EACCES),
        ("agent", f"{directory('denied')}:{directory('good')}", "result: found"),
        ("agent", f"{directory('a-file')}:{directory('good')}", "result: found"),
    ]
    env = {"LD_PRELOAD": preload_env(old_c_library), "SHIM_LIBC_VERSION": version,
           "CASES": json.dumps([case[:2] for case in cases])}
    done = run_python(START_EACH, env=env)
    assert done.returncode == 0, done.stderr
    # The empty name is refused before any child exists.
    expected_forks = len(cases) - 1 if forks else 0
    assert done.stdout.splitlines() == [case[2] for case in cases] + [f"forks: {expected_forks}"]
    assert not ran_by_sh.exists()


# glibc places a thread's static TLS at the top of its stack, so a host whose
# libraries hold some leaves less of a small stack to the call.
STATIC_TLS = "__thread char held_by_the_host[10 * 1024];\n"

SMALL_STACK = SMALLEST_THREAD_STACK + """
import threading, _tavik
# The module imports json on every call; Python's first import of it is not
# what this is about.
import json
results = []

def call():
    results.append(_tavik.auth())
    results.append(_tavik.run("p"))
    results.append(_tavik.run("p", False))

thread = threading.Thread(target=call)
thread.start()
thread.join()
print(repr(results))
"""


@pytest.fixture(scope="module")
def static_tls(tmp_path_factory):
    return compile_preload(tmp_path_factory, "static-tls", STATIC_TLS)


@pytest.mark.parametrize("with_static_tls", [
    pytest.param(False, id="plain"),
    pytest.param(True, id="host-static-tls", marks=pytest.mark.skipif(
        UNDER_ADDRESS_SANITIZER,
        reason="instrumented frames take the room that the host's TLS takes here")),
])
def test_run_and_auth_work_on_the_smallest_thread_stack(agent, static_tls, with_static_tls):
    env = {"TAVIK_BIN": agent, "EXAMPLE_AGENT_OUTPUT": '{"type":"turn.result","result":[1,"two"]}\n'}
    if with_static_tls:
        env["LD_PRELOAD"] = preload_env(static_tls)
    skip_unless_json_loads_fits_smallest_stack([env["EXAMPLE_AGENT_OUTPUT"]], env=env)
    done = run_python(SMALL_STACK, env=env)
    assert done.returncode == 0, done.stderr
    event = {"result": [1, "two"], "type": "turn.result"}
    assert done.stdout == repr([None, ([1, "two"], [event]), ([1, "two"], None)]) + "\n"
