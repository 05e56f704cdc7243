"""The fixtures and hooks of the tests; their helpers are in tavik_support.py."""

import os
import signal
import sys

import pytest

from tavik_support import AGENT, Recording
# Re-exported for the test files that still import these from here.
from tavik_support import (SMALLEST_THREAD_STACK, SPAWN_REPORTS_FAILED_EXEC,  # noqa: F401
                           assert_no_children, compile_preload, inheritable_fds,
                           needs_address_space_limit, preload_env,
                           needs_spawn_failure_report, open_fds, run_python,
                           skip_unless_json_loads_fits_smallest_stack)

# Left as a fresh interpreter has them: Python itself ignores SIGPIPE and
# SIGXFSZ at start; SIGKILL and SIGSTOP cannot be changed.
KEPT_DISPOSITIONS = {signal.SIGKILL, signal.SIGSTOP, signal.SIGPIPE, signal.SIGXFSZ}


def default_signal_dispositions():
    """What a fresh interpreter has, whatever this one inherited: a shell's
    background job or nohup hands SIGINT, SIGQUIT or SIGHUP down ignored
    (and maybe signals blocked), and the tests of Ctrl-C and of what an
    agent inherits would see that, in this process and in every child."""
    for signum in signal.valid_signals():
        if signum not in KEPT_DISPOSITIONS and signal.getsignal(signum) == signal.SIG_IGN:
            # An interpreter that starts with SIGINT at its default raises
            # KeyboardInterrupt for it.
            signal.signal(signum, signal.default_int_handler if signum == signal.SIGINT
                          else signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, set())


def pytest_configure(config):
    config.addinivalue_line("markers", "big: needs about a gigabyte of memory (deselect with -m 'not big')")
    default_signal_dispositions()


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    """Every test starts without the module's and the example agent's variables."""
    for name in list(os.environ):
        if name.startswith(("TAVIK_", "EXAMPLE_AGENT_")):
            monkeypatch.delenv(name)


@pytest.fixture
def agent():
    return str(AGENT)


@pytest.fixture
def record(tmp_path, monkeypatch, agent):
    """The example agent as TAVIK_BIN, recording every start into a fresh directory."""
    directory = tmp_path / "record"
    directory.mkdir()
    monkeypatch.setenv("TAVIK_BIN", agent)
    monkeypatch.setenv("EXAMPLE_AGENT_RECORD", str(directory))
    return Recording(directory, agent)


@pytest.fixture(autouse=True)
def no_spare_worker_after_the_test():
    """tavik keeps one worker started ahead of the next call; the tests that
    count this process's children and descriptors must not see it."""
    yield
    tavik = sys.modules.get("tavik")
    if tavik is not None:
        tavik.close_spare_workers()
