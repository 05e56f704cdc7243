"""The stage with the real codex CLI: the CLI from its hash-locked wheel, and
pytest on tests/codex_cli run inside a network namespace of its own, with
only the loopback link up, so that the CLI can reach nothing but the
tests' model server on 127.0.0.1."""

from __future__ import annotations

import os
import platform
import shutil
import subprocess

from . import BUILD, ROOT, apt, folder_name, pysuite, requirements

TESTS = ROOT / "tests" / "codex_cli"
LOCK = TESTS / "requirements.txt"
# The locked wheel's processor.
MACHINES = ("x86_64",)
# Runs its arguments with the loopback link of the new namespace up.
INSIDE = 'ip link set lo up && exec "$0" "$@"'
# git for the CLI's repository check, bubblewrap for its sandboxes, unshare
# and ip for the namespace; the rest builds the wheel where need be.
PACKAGES = ("build-essential", "python3-dev", "python3-venv", "git", "bubblewrap", "util-linux",
            "iproute2")


def unavailable() -> str | None:
    """Why the stage cannot run here, or None."""
    if platform.machine() not in MACHINES:
        return f"the codex CLI is locked for {', '.join(MACHINES)} only, not {platform.machine()}"
    if shutil.which("unshare") is None:
        return "no unshare here (util-linux)"
    # Asked before the stage's packages are installed (ip among them), which
    # needs root just as the namespace does.
    probe = subprocess.run(["unshare", "--net", "--", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        why = (probe.stderr.strip().splitlines() or ["no message"])[-1]
        return f"cannot make a network namespace here (needs root): {why}"
    return None


def workers() -> int:
    """pytest-xdist workers: each CLI call mostly waits, so a few per processor
    would do, but the machine is shared with the other stages."""
    return max(2, min(8, len(os.sched_getaffinity(0))))


def run(session, wheel) -> None:
    try:
        apt.install(PACKAGES, session.log)
    except apt.Unavailable as error:
        session.error(str(error))
    session.install(str(wheel), *requirements.group("codex-cli"))
    session.install("--require-hashes", "--no-deps", "-r", str(LOCK))
    folder = BUILD / "suite" / folder_name(session.name)
    folder.mkdir(parents=True, exist_ok=True)
    session.chdir(str(folder))
    pytest = pysuite.pytest_command("python", TESTS, session.posargs, "-n", str(workers()))
    session.run("unshare", "--net", "--", "sh", "-c", INSIDE, *pytest, external=True)
