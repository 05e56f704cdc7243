import fcntl
import json
import os
import platform
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

AGENT = Path(__file__).resolve().parents[2] / "examples" / "codex"
# The C compiler for this interpreter's processor, as a command line, where
# that is not the host's cc (nox -s aarch64 sets it). Read here: every
# test starts with the TAVIK_ variables removed.
TEST_CC = shlex.split(os.environ.get("TAVIK_TEST_CC", ""))


# What the machine under the tests can show. Under qemu's user-mode emulation
# (nox -s aarch64) some of it cannot be shown; the tests that need it
# are skipped there, each with its reason.

def spawn_reports_failed_exec():
    """Whether posix_spawn reports an exec that failed. qemu runs the child
    that glibc starts with CLONE_VFORK as a plain fork, so the child's error
    never reaches the parent, which sees the child exit with status 127."""
    try:
        pid = os.posix_spawn("/dev/null/none", ["none"], {})
    except OSError:
        return True
    os.waitpid(pid, 0)
    return False


def signals_reach_children_unchanged():
    """Whether a child's death by a real-time signal is seen with its number;
    qemu renumbers the real-time signals between host and guest."""
    return subprocess.run(["/bin/sh", "-c", "kill -34 $$"]).returncode == -34


ADDRESS_SPACE_PROBE = """
import mmap, resource
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
try:
    mmap.mmap(-1, 1 << 30)
except (OSError, MemoryError):
    print("limited")
"""


def address_space_limit_holds():
    """Whether RLIMIT_AS stops an allocation beyond it; qemu ignores the limit.
    Asked of a fresh interpreter, which the limit cannot harm."""
    done = subprocess.run([sys.executable, "-c", ADDRESS_SPACE_PROBE], capture_output=True,
                          text=True, timeout=60)
    return done.stdout == "limited\n"


SPAWN_REPORTS_FAILED_EXEC = spawn_reports_failed_exec()
needs_spawn_failure_report = pytest.mark.skipif(
    not SPAWN_REPORTS_FAILED_EXEC,
    reason="posix_spawn cannot report a failed exec here (qemu user mode runs the vfork child "
           "as a fork): the start failure shows as exit status 127")
needs_real_time_signal_numbers = pytest.mark.skipif(
    not signals_reach_children_unchanged(),
    reason="a child's real-time signal comes back renumbered here (qemu user mode maps them)")
needs_address_space_limit = pytest.mark.skipif(
    not address_space_limit_holds(),
    reason="RLIMIT_AS does not limit this process (qemu user mode ignores it)")


# Sets the smallest thread stack that this interpreter allows: 32 KiB up to
# 3.13 (or the C library's least, where more: aarch64's is 128 KiB); 3.14 and
# later refuse less than they need themselves, and say how much.
SMALLEST_THREAD_STACK = """
import os as _os, re as _re, threading as _threading
try:
    _threading.stack_size(max(32768, _os.sysconf("SC_THREAD_STACK_MIN")))
except ValueError as _error:
    _threading.stack_size(int(_re.search(r"at least (\\d+) bytes", str(_error)).group(1)))
"""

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


ELF_MACHINES = {62: "x86_64", 183: "aarch64"}


def compile_preload(tmp_path_factory, name, source):
    """A shared library built from C source, for LD_PRELOAD in a child."""
    compiler = TEST_CC or [shutil.which("cc")]
    if compiler[0] is None:
        pytest.skip("needs a C compiler for the preloaded library")
    directory = tmp_path_factory.mktemp(name)
    source_path = directory / f"{name}.c"
    source_path.write_text(source)
    library = directory / f"{name}.so"
    subprocess.run([*compiler, "-shared", "-fPIC", "-o", str(library), str(source_path), "-ldl"],
                   check=True)
    # A library for another processor would be left out by the loader, silently.
    machine = ELF_MACHINES.get(int.from_bytes(library.read_bytes()[18:20], "little"))
    if machine != platform.machine():
        pytest.skip(f"the C compiler builds for {machine}, this interpreter runs on "
                    f"{platform.machine()} (TAVIK_TEST_CC names a compiler for it)")
    return library


def preload_env(library):
    """LD_PRELOAD with the library after any sanitizer runtime, which has to come first."""
    return ":".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))


JSON_LOADS_ON_SMALLEST_STACK = SMALLEST_THREAD_STACK + """
import json, os, threading
outcome = []
def call():
    try:
        for text in json.loads(os.environ["BASELINE_TEXTS"]):
            json.loads(text)
        outcome.append("fits")
    except BaseException as error:
        outcome.append("%s: %s" % (type(error).__name__, error))
thread = threading.Thread(target=call)
thread.start()
thread.join()
print(outcome[0] if outcome else "the thread ended without an outcome")
"""


def skip_unless_json_loads_fits_smallest_stack(texts, env=None):
    """Skips unless the interpreter's own json.loads of these texts works on
    the smallest thread stack in the same environment. What the module adds
    on top is what a small-stack test is about; a debug interpreter, one
    under AddressSanitizer or 3.14's stack guard may need more by itself."""
    done = run_python(JSON_LOADS_ON_SMALLEST_STACK,
                      env={**(env or {}), "BASELINE_TEXTS": json.dumps(texts)})
    if (done.returncode, done.stdout) != (0, "fits\n"):
        pytest.skip("json.loads alone does not fit the smallest thread stack here: "
                    + (done.stdout.strip() or f"exit status {done.returncode}"))


@pytest.fixture(autouse=True)
def no_spare_worker_after_the_test():
    """tavik keeps one worker started ahead of the next call; the tests that
    count this process's children and descriptors must not see it."""
    yield
    tavik = sys.modules.get("tavik")
    if tavik is not None:
        tavik.close_spare_workers()
