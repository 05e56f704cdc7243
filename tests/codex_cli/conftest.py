"""Fixtures for the tests with the real codex CLI.

The CLI tries to reach the internet when it starts, so these tests run only
inside a network namespace of their own whose one link is the loopback
(nox -s codex-cli makes it with `unshare --net`); anywhere else every test
here is skipped, saying why, before any CLI starts.
"""

import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

from model_server import ModelServer

BIN = Path(sys.executable).parent
# What a call through tavik asks for where tavik.run has the agent channels:
# the prompt over a descriptor (it may be longer than an argument), the
# reason and the events.
CHANNELS = {"channels": ("prompt", "reason", "events")}
CODEX = BIN / "codex"
ADAPTER = BIN / "tavik-codex"
SIOCGIFFLAGS = 0x8913
IFF_UP = 0x1


def channels():
    """CHANNELS, where this tavik has them (before, it gives the adapter the
    prompt over a descriptor unasked)."""
    import inspect

    import tavik

    return CHANNELS if "channels" in inspect.signature(tavik.run).parameters else {}


def interfaces():
    with open("/proc/self/net/dev") as dev:
        return [line.split(":")[0].strip() for line in dev.read().splitlines()[2:]]


def loopback_is_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(probe.fileno(), SIOCGIFFLAGS, request))[1]
    return bool(flags & IFF_UP)


def isolation_problem():
    """Why this process may not run the CLI, or None inside a fresh namespace."""
    names = interfaces()
    if names != ["lo"]:
        return (f"not inside a network namespace of its own (links: {', '.join(names)}); run "
                "nox -s codex-cli, or: unshare --net sh -c 'ip link set lo up && exec pytest ...'")
    try:
        if os.readlink("/proc/self/ns/net") == os.readlink("/proc/1/ns/net"):
            return "in the network namespace of process 1, not one of its own"
    except OSError:
        pass
    if not loopback_is_up():
        return "the loopback link of this network namespace is down: ip link set lo up"
    return None


def setup_problem():
    problem = isolation_problem()
    if problem:
        return problem
    lock = "pip install --require-hashes -r tests/codex_cli/requirements.txt"
    for program, how in ((CODEX, lock), (ADAPTER, "install the wheel")):
        if not program.exists():
            return f"{program.name} is not installed beside {sys.executable} ({how})"
    return None


PROBLEM = setup_problem()


def pytest_collection_modifyitems(config, items):
    if PROBLEM:
        here = Path(__file__).parent
        for item in items:
            if here in Path(item.fspath).parents:
                item.add_marker(pytest.mark.skip(reason=PROBLEM))


@pytest.fixture
def server():
    with ModelServer() as running:
        yield running


@pytest.fixture
def repo(tmp_path):
    """A git repository: the CLI refuses to run outside one."""
    folder = tmp_path / "repo"
    folder.mkdir()
    subprocess.run(["git", "init", "-q", str(folder)], check=True)
    return folder


class Adapted:
    """What one run of the adapter left: status, output, reason and events channels."""

    def __init__(self, returncode, stdout, stderr, reason, events, seconds):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.reason = reason
        self.events = events
        self.seconds = seconds

    @property
    def lines(self):
        return [json.loads(line) for line in self.stdout.splitlines()]


def read_pipe(fd, chunks):
    with open(fd, "rb") as pipe:
        chunks.append(pipe.read())


class Codex:
    """The real CLI behind the adapter, with a CODEX_HOME whose provider is the server."""

    def __init__(self, server, home, repo):
        self.server = server
        self.home = home
        self.repo = repo
        # In the environment of everything the CLI starts: tells this test's
        # processes from all others.
        self.mark = f"tavik-test-{uuid.uuid4()}"
        server.write_config(home)

    def env(self, **variables):
        """Variables for a call through tavik (env=) or of the adapter."""
        return {"TAVIK_CODEX_BIN": str(CODEX), "CODEX_HOME": str(self.home),
                "TAVIK_TEST_MARK": self.mark, **variables}

    def tavik(self, prompt="the prompt", cwd=None, timeout=120, **keywords):
        import tavik

        variables = keywords.pop("env", {})
        return tavik.run(prompt, agent=str(ADAPTER), env=self.env(**variables),
                         cwd=cwd or self.repo, timeout=timeout, **channels(), **keywords)

    def processes(self):
        """The processes still running with this test's mark: (pid, command line)."""
        found = []
        needle = f"TAVIK_TEST_MARK={self.mark}".encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                environ = Path(f"/proc/{entry}/environ").read_bytes()
                command = Path(f"/proc/{entry}/cmdline").read_bytes()
                state = Path(f"/proc/{entry}/stat").read_text().rpartition(")")[2].split()[0]
            except OSError:
                continue
            if needle in environ.split(b"\0") and state != "Z":
                found.append((int(entry), command.replace(b"\0", b" ").decode(errors="replace")))
        return found

    def wait_for_process(self, word, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(word in command for _, command in self.processes()):
                return
            time.sleep(0.05)
        raise AssertionError(f"no process running {word!r} came up; running: {self.processes()}")

    def adapter(self, *flags, prompt="the prompt", cwd=None, timeout=120, **variables):
        """The adapter run directly, with the reason and events channels open."""
        reason = os.memfd_create("reason", 0)
        # The prompt over a descriptor, as tavik hands it: it may be longer
        # than a command line's argument.
        given = os.memfd_create("prompt", 0)
        os.write(given, prompt.encode())
        os.lseek(given, 0, os.SEEK_SET)
        read_end, write_end = os.pipe()
        env = dict(os.environ, **self.env(**variables), TAVIK_REASON_FD=str(reason),
                   TAVIK_EVENTS_FD=str(write_end), TAVIK_PROMPT_FD=str(given))
        chunks = []
        reader = threading.Thread(target=read_pipe, args=(read_end, chunks))
        reader.start()
        started = time.monotonic()
        try:
            done = subprocess.run([str(ADAPTER), *flags, "-"], capture_output=True,
                                  cwd=cwd or self.repo, env=env,
                                  pass_fds=(reason, write_end, given), timeout=timeout)
        finally:
            os.close(write_end)
            os.close(given)
            reader.join()
        seconds = time.monotonic() - started
        os.lseek(reason, 0, os.SEEK_SET)
        with open(reason, "rb") as file:
            reason_text = file.read().decode()
        events = [json.loads(line) for line in b"".join(chunks).splitlines()]
        return Adapted(done.returncode, done.stdout, done.stderr.decode(errors="replace"),
                       reason_text, events, seconds)

    def cli(self, *args, prompt="the prompt", cwd=None, timeout=120):
        """`codex exec ARGS --json -` itself."""
        env = dict(os.environ, CODEX_HOME=str(self.home))
        return subprocess.run([str(CODEX), "exec", *args, "--json", "-"], input=prompt.encode(),
                              capture_output=True, cwd=cwd or self.repo, env=env, timeout=timeout)


@pytest.fixture
def codex(server, tmp_path, repo):
    return Codex(server, tmp_path / "codex-home", repo)
