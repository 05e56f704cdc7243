"""The helpers of the tests (conftest.py holds only the fixtures and hooks):
what the machine under the tests can show, fresh interpreters, preloaded
libraries, descriptors and children, /proc, waiting, the example agent's
record and the lingering agent."""

import fcntl
import json
import os
import platform
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
AGENT = TESTS.parents[1] / "examples" / "codex"
LINGERING_AGENT = str(TESTS / "agents" / "lingering_agent")
# The C compiler for this interpreter's processor, as a command line, where
# that is not the host's cc (nox -s aarch64 sets it). Read here: every
# test starts with the TAVIK_ variables removed.
TEST_CC = shlex.split(os.environ.get("TAVIK_TEST_CC", ""))

# /proc is read in one place, which the suite's driver shares
# (tests/harness/proc.py, standard library only).
sys.path.append(str(TESTS.parent))
from harness import proc  # noqa: E402
from harness.proc import limit_address_space, processes, stat, status_kib  # noqa: E402,F401

# The same functions for the code of a fresh interpreter: prepended to it,
# as in run_python(PROC_PRELUDE + "limit_address_space(256 << 20)\n...").
PROC_PRELUDE = Path(proc.__file__).read_text() + "\n"


# Processes, as /proc shows them.

def state(pid):
    """The process's state letter, or None when it is gone."""
    found = stat(pid)
    return found.state if found else None


def running(pid):
    """Whether the process still runs (a zombie has ended; init reaps it)."""
    found = stat(pid)
    return found is not None and found.running


def process_group(pid):
    return stat(pid).group


def parent(pid):
    return stat(pid).parent


def group_members(group):
    """The running processes of a process group."""
    return [found.pid for found in processes() if found.group == group and found.running]


# Waiting.

def wait_until(condition, seconds=10.0):
    """Polls until condition() holds; the last value of it."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.02)


def wait_for(condition, what, seconds=30.0, process=None):
    """Polls until condition() holds, or fails the test saying what did not
    happen; with a process (a Popen or a Thread), also when it ends first."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if process is not None and not _alive(process):
            pytest.fail(f"{_ended(process)} before {what}")
        if time.monotonic() > deadline:
            pytest.fail(f"still not {what} after {seconds:g} s")
        time.sleep(0.02)


def _alive(process):
    return process.is_alive() if hasattr(process, "is_alive") else process.poll() is None


def _ended(process):
    if hasattr(process, "is_alive"):
        return f"the thread {process.name} ended"
    output = process.communicate(timeout=30)
    shown = " ".join((part if isinstance(part, str) else part.decode(errors="replace")).strip()
                     for part in output if part)
    return f"the process exited with {process.returncode}" + (f": {shown}" if shown else "")


def wait_for_file(path, seconds=30.0):
    wait_for(path.exists, f"{path} appeared", seconds)
    return path


def recorded_pids(directory):
    """The agent's pid and its child's, as the lingering agent wrote them."""
    pids = [int((directory / "agent").read_text())]
    child = directory / "child"
    if child.exists():
        pids.append(int(child.read_text()))
    return pids


# Descriptors and children of this process.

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


# What the example agent wrote.

class Recording:
    """What the example agent wrote about its starts into one directory
    (EXAMPLE_AGENT_RECORD; the fixture `record` sets it up)."""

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
    def environ(self):
        """The agent's environment, as text with surrogate escapes."""
        entries = self._read("environ").split(b"\0")
        return dict(entry.decode("utf-8", "surrogateescape").partition("=")[::2]
                    for entry in entries if entry)

    @property
    def fds(self):
        lines = self._read("fds").decode("utf-8", "surrogateescape").splitlines()
        return {int(n): target for n, _, target in (line.partition(" ") for line in lines)}

    @property
    def ignored_signals(self):
        return int(self._read("sigign").split(b":")[1].strip(), 16)


# Fresh interpreters.

def run_python(code, env=None, **kwargs):
    """Run code in a fresh interpreter, with this process's environment plus env."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    kwargs.setdefault("text", True)
    return subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True,
                          timeout=60, **kwargs)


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


# Preloaded libraries.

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


ADDRESS_SPACE_PROBE = PROC_PRELUDE + """
import mmap
limit_address_space(64 << 20)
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


UNDER_ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
# Set by the aarch64 session, whose interpreter runs under qemu's user mode.
UNDER_QEMU_USER = os.environ.get("TAVIK_TEST_EMULATOR") == "qemu-user"

SUBREAPER_PROBE = """
import ctypes, os, time
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
read, write = os.pipe()
child = os.fork()
if child == 0:
    if os.fork() == 0:
        time.sleep(0.2)
        os.write(write, str(os.getppid()).encode())
    os._exit(0)
os.waitpid(child, 0)
os.close(write)
print("held" if os.read(read, 32) == str(os.getpid()).encode() else "lost")
"""


def subreaper_holds_orphans():
    """Whether a child subreaper gets its orphaned grandchildren, which is
    how a call ends whatever its agent started; qemu user mode does not."""
    done = subprocess.run([sys.executable, "-c", SUBREAPER_PROBE], capture_output=True,
                          text=True, timeout=60)
    return done.stdout == "held\n"


needs_subreaper = pytest.mark.skipif(
    not subreaper_holds_orphans(),
    reason="a child subreaper does not get its orphans here (qemu user mode): what a call's "
           "agent leaves behind cannot be held and ended")
not_under_qemu_user = pytest.mark.skipif(
    UNDER_QEMU_USER, reason="qemu user mode: LD_PRELOAD and descriptor limits reach the "
                            "emulator, not the emulated interpreter")
SPAWN_REPORTS_FAILED_EXEC = spawn_reports_failed_exec()
needs_spawn_failure_report = pytest.mark.skipif(
    not SPAWN_REPORTS_FAILED_EXEC,
    reason="posix_spawn cannot report a failed exec here (qemu user mode runs the vfork child "
           "as a fork): the start failure shows as exit status 127")
needs_real_time_signal_numbers = pytest.mark.skipif(
    not signals_reach_children_unchanged(),
    reason="a child's real-time signal comes back renumbered here (qemu user mode maps them)")
# AddressSanitizer maps its shadow memory as it goes, so a limit of the
# address space fails it rather than the module.
needs_address_space_limit = (
    pytest.mark.skipif(True, reason="address-space limits do not work under AddressSanitizer")
    if UNDER_ADDRESS_SANITIZER else pytest.mark.skipif(
        not address_space_limit_holds(),
        reason="RLIMIT_AS does not limit this process (qemu user mode ignores it)"))
