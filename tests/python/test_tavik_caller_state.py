"""tavik.run in a caller whose own state is unusual or changes between calls:
its identity and limits, a closed standard error, a removed working folder,
modules that shadow the standard library, a replaced json.loads, a storm of
interrupts, a failing fork. Each case runs in a fresh interpreter."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import _tavik
import tavik
from conftest import compile_preload, preload_env
from tavik_support import (LINGERING_AGENT, UNDER_ADDRESS_SANITIZER, needs_spawn_failure_report,
                           not_under_qemu_user)

REPORTING_AGENT = r"""#!/bin/sh
# Writes what it runs under as one JSON line: umask, ids, file-size limit, nice.
read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ nice _ </proc/$$/stat
umask=$(umask)
uid=$(id -u) gid=$(id -g)
fsize=$(ulimit -f)
printf '{"type":"turn.result","result":{"umask":"%s","uid":%s,"gid":%s,"fsize":"%s","nice":%s}}\n' \
    "$umask" "$uid" "$gid" "$fsize" "$nice"
"""


@pytest.fixture
def reporting_agent(tmp_path):
    path = tmp_path / "reporting-agent"
    path.write_text(REPORTING_AGENT)
    path.chmod(0o755)
    return str(path)


def run_script(script, *args, env=None, timeout=60):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args],
                          capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})
    return done


# An agent gets the caller's identity, umask, limits and priority at the call,
# also when a spare worker was started before they changed.

CHANGED_CALLER = """
    import json, os, resource, sys, tavik
    agent, change = sys.argv[1:]
    tavik.run("p", agent=agent)  # a spare now waits, started before the change
    exec(change)
    print(json.dumps(tavik.run("p", agent=agent).result))
"""


@pytest.mark.parametrize("change, key, value", [
    ("os.umask(0o077)", "umask", "0077"),
    ("resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))",
     "fsize", "2048"),
    ("os.nice(5)", "nice", 5),
    ("os.setgid(65534)", "gid", 65534),
])
def test_a_spare_started_before_the_caller_changed_is_not_used(reporting_agent, change, key,
                                                                value):
    if key == "gid" and os.geteuid() != 0:
        pytest.skip("changing the group needs root")
    done = run_script(CHANGED_CALLER, reporting_agent, change)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)[key] == value


UNPRIVILEGED_CALLER = """
    import os, sys, time, tavik
    agent = sys.argv[1]
    tavik.run("p", agent=agent)  # a spare now waits, started as root
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
    try:
        print(tavik.run("p", agent=agent, timeout=1,
                        env={"LINGER_SLEEP": "300"}).result)
    except (tavik.AgentTimeout, tavik.WorkerError, tavik.AgentStartError) as error:
        print(type(error).__name__, error)
"""


@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER,
                    reason="the sanitizer's report folder is root's: a process that gave up "
                           "root cannot write there and fails on its own")
def test_a_caller_that_gave_up_root_never_gets_a_root_agent_nor_hangs():
    if os.geteuid() != 0:
        pytest.skip("needs root, to give it up")
    done = run_script(UNPRIVILEGED_CALLER, LINGERING_AGENT)
    assert done.returncode == 0, done.stderr
    # (A hang would end in the TimeoutExpired of run_script.)
    outcome, = done.stdout.splitlines()
    # Either the interpreter cannot be run by that user (its folder is
    # root's alone) or the agent ran as that user, into the time limit.
    assert outcome == "AgentTimeout codex did not finish within 1 seconds" or \
        outcome.startswith("WorkerError cannot start a worker process: "), outcome


# The worker takes its standard modules before the caller's folders.

SHADOWED_CALLER = """
    import os, sys, tavik
    agent, shadows = sys.argv[1:]
    sys.path.insert(0, shadows)
    print(tavik.run("p", agent=agent).result["marker"] == "")
    try:
        tavik.run("p", agent="/nonexistent/agent")
    except tavik.AgentStartError as error:
        print(error)
    os.environ["TAVIK_FAKE_RESULT"] = "{"
    try:
        tavik.run("p")
    except tavik.FakeResultError as error:
        print(error)
"""


@needs_spawn_failure_report
@pytest.mark.parametrize("behaviour", ["prints", "raises"])
def test_modules_of_the_callers_path_do_not_replace_the_workers(tmp_path, behaviour):
    body = 'print("x" * 100)\n' if behaviour == "prints" else 'raise ImportError("shadowed")\n'
    for name in ("select", "_json", "traceback", "pickle", "marshal", "fcntl", "tempfile"):
        (tmp_path / f"{name}.py").write_text(body)
    done = run_script(SHADOWED_CALLER, LINGERING_AGENT, str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "True", "failed to execute codex: No such file or directory (os error 2)",
        "invalid TAVIK_FAKE_RESULT: EOF while parsing an object at line 1 column 1"]


# After any storm of interrupts, descriptors and children are as before.

STORM_CALLER = """
    import os, random, signal, sys, threading, time, tavik
    agent, calls = sys.argv[1], int(sys.argv[2])
    def inside_tavik(frame):
        while frame is not None:
            if os.sep + "tavik" + os.sep in frame.f_code.co_filename:
                return True
            frame = frame.f_back
        return False
    class Storm(Exception):
        pass
    def handler(number, frame):
        if inside_tavik(frame):
            raise Storm()
    signal.signal(signal.SIGUSR1, handler)
    main = threading.main_thread().ident
    stop = threading.Event()
    def storm():
        while not stop.is_set():
            time.sleep(random.uniform(0, 0.004))
            signal.pthread_kill(main, signal.SIGUSR1)
    tavik.run("p", agent=agent)
    tavik.close_spare_workers()
    fds = sorted(os.listdir("/proc/self/fd"))
    storming = threading.Thread(target=storm)
    storming.start()
    interrupted = 0
    for n in range(calls):
        try:
            tavik.run("p", agent=agent, env={"LINGER_LINES": str(n % 50)})
        except Storm:
            interrupted += 1
    stop.set()
    storming.join()
    tavik.close_spare_workers()
    try:
        left = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        left = None
    print(interrupted > 0, sorted(os.listdir("/proc/self/fd")) == fds, left)
"""


def test_a_storm_of_interrupts_leaks_no_descriptor_and_no_worker():
    done = run_script(STORM_CALLER, LINGERING_AGENT, "150", timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True True None\n", done.stderr


# States that the low-level module copes with in-process.

CLOSED_STDERR_CALLER = """
    import json, os, sys, tavik
    agent = sys.argv[1]
    os.close(2)
    got = tavik.run("p", agent=agent, channels=["prompt"], env={"LINGER_DIR": sys.argv[2]})
    print(got.result["marker"] == "")
"""


def test_a_closed_standard_error_stays_closed_for_the_agent(tmp_path):
    done = run_script(CLOSED_STDERR_CALLER, LINGERING_AGENT, str(tmp_path))
    assert (done.returncode, done.stdout) == (0, "True\n")
    fds = {int(line.split()[0]) for line in (tmp_path / "fds").read_text().splitlines()}
    assert 2 not in fds


REMOVED_FOLDER_CALLER = """
    import os, sys, tavik
    agent, gone, other = sys.argv[1:]
    os.chdir(gone)
    os.rmdir(gone)
    sys.path.insert(0, "")
    print(tavik.run("p", agent=agent, cwd=other).result["cwd"] == other)
    # The agent gets the removed folder as its own, as the module gives it.
    print(tavik.run("p", agent=agent).result["marker"] == "")
"""


def test_a_removed_working_folder_and_an_empty_path_entry(tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    done = run_script(REMOVED_FOLDER_CALLER, LINGERING_AGENT, str(gone), str(tmp_path))
    assert (done.returncode, done.stdout) == (0, "True\nTrue\n"), done.stderr


def test_a_replaced_json_loads_sees_the_calls_the_module_makes(monkeypatch):
    seen = []
    original = json.loads

    def loads(text):
        seen.append(text)
        return original(text)

    monkeypatch.setenv("TAVIK_BIN", LINGERING_AGENT)
    monkeypatch.setenv("LINGER_LINES", "3")
    monkeypatch.setattr(json, "loads", loads)
    expected = _tavik.run("p")
    module_calls, seen[:] = list(seen), []
    assert tavik.run("p") == expected
    assert seen == module_calls and all(type(text) is str for text in seen)
    assert len(seen) == 2


NO_FORK_LIBRARY = r"""
#include <errno.h>
#include <unistd.h>
pid_t fork(void) { errno = EAGAIN; return -1; }
"""


@not_under_qemu_user
def test_a_worker_that_cannot_fork_is_one_clean_error(tmp_path_factory):
    library = compile_preload(tmp_path_factory, "nofork", NO_FORK_LIBRARY)
    script = """
        import os, sys, tavik
        os.environ["LD_PRELOAD"] = sys.argv[1]
        try:
            tavik.run("p", agent=sys.argv[2])
        except tavik.WorkerError as error:
            print(error)
    """
    done = run_script(script, preload_env(library), LINGERING_AGENT)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "cannot start the worker process: Resource temporarily unavailable\n", "")
