import fcntl
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

AGENT = Path(__file__).resolve().parents[2] / "examples" / "codex"


def pytest_configure(config):
    config.addinivalue_line("markers", "big: needs about a gigabyte of memory (deselect with -m 'not big')")


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    """Every test starts without the module's and the example agent's variables."""
    for name in list(os.environ):
        if name.startswith(("TAVIK_", "EXAMPLE_AGENT_")):
            monkeypatch.delenv(name)


@pytest.fixture
def agent():
    return str(AGENT)


class Recording:
    """What the example agent wrote about its starts into one directory."""

    def __init__(self, directory, executable):
        self.directory = directory
        self.executable = executable

    def _read(self, name):
        path = self.directory / name
        assert path.exists(), "the agent did not run"
        return path.read_bytes()

    @property
    def runs(self):
        path = self.directory / "runs"
        return len(path.read_bytes().splitlines()) if path.exists() else 0

    @property
    def argv(self):
        raw = self._read("argv")
        assert raw.endswith(b"\0")
        return [a.decode("utf-8", "surrogateescape") for a in raw[:-1].split(b"\0")]

    @property
    def args(self):
        return self.argv[1:]

    @property
    def stdin(self):
        return self._read("stdin")

    @property
    def fds(self):
        lines = self._read("fds").decode("utf-8", "surrogateescape").splitlines()
        return {int(n): target for n, _, target in (line.partition(" ") for line in lines)}

    @property
    def ignored_signals(self):
        return int(self._read("sigign").split(b":")[1].strip(), 16)


@pytest.fixture
def record(tmp_path, monkeypatch, agent):
    """The example agent as TAVIK_BIN, recording every start into a fresh directory."""
    directory = tmp_path / "record"
    directory.mkdir()
    monkeypatch.setenv("TAVIK_BIN", agent)
    monkeypatch.setenv("EXAMPLE_AGENT_RECORD", str(directory))
    return Recording(directory, agent)


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def inheritable_fds():
    """The descriptors of this process that a child keeps across exec."""
    kept = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            flags = fcntl.fcntl(int(name), fcntl.F_GETFD)
        except OSError:
            continue  # the descriptor of the listing itself, closed by now
        if not flags & fcntl.FD_CLOEXEC:
            kept.add(int(name))
    return kept


def assert_no_children():
    """No child of this process is left, running or unreaped."""
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)


def run_python(code, env=None, **kwargs):
    """Run code in a fresh interpreter, with this process's environment plus env."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    kwargs.setdefault("text", True)
    return subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, timeout=60, **kwargs)


def compile_preload(tmp_path_factory, name, source):
    """A shared library built from C source, for LD_PRELOAD in a child."""
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("needs a C compiler for the preloaded library")
    directory = tmp_path_factory.mktemp(name)
    source_path = directory / f"{name}.c"
    source_path.write_text(source)
    library = directory / f"{name}.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source_path), "-ldl"],
                   check=True)
    return library


def preload_env(library):
    """LD_PRELOAD with the library after any sanitizer runtime, which has to come first."""
    return ":".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
