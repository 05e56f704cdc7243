"""Helpers for the tests of the tavik package: the lingering agent, and what
is left of the processes it started."""

import os
import time
from pathlib import Path

LINGERING_AGENT = str(Path(__file__).resolve().parent / "agents" / "lingering_agent")


def state(pid):
    """The process's state letter, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def running(pid):
    """Whether the process still runs (a zombie has ended; init reaps it)."""
    return state(pid) not in (None, "Z", "X")


def group_members(group):
    """The running processes of a process group."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[2]) == group and fields[0] not in ("Z", "X"):
            members.append(int(name))
    return members


def wait_until(condition, seconds=10.0):
    """Polls until condition() holds; the last value of it."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.02)


def recorded_pids(directory):
    """The agent's pid and its child's, as the lingering agent wrote them."""
    pids = [int((directory / "agent").read_text())]
    child = directory / "child"
    if child.exists():
        pids.append(int(child.read_text()))
    return pids


def wait_for_file(path, seconds=30.0):
    assert wait_until(path.exists, seconds), f"{path} never appeared"
    return path


def process_group(pid):
    return int(Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[2])
