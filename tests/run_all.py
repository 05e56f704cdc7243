#!/usr/bin/env python3
"""Run the whole test suite: every session of noxfile.py, side by side.

    python3 tests/run_all.py                         # everything
    python3 tests/run_all.py -s "tests-3.12(wheel='ordinary')" -- -k run
    python3 tests/run_all.py -k "cpp or lint" -j 4

First installs the Debian packages of the chosen sessions (as root, with
apt-get; otherwise it names them and the command, and the sessions that
need them fail saying so), then nox into build/suite/nox-venv, then runs
the sessions, each in its own log (build/suite/logs/), as many at a time as
-j says. A session waits for those it needs (the wheels, the release build,
the sid tree) and is not run when one of them failed. At the end: each
failed session's log, then one line per session (its time and, for one
that failed, was skipped or was not run, why). Exits 1 when any session
failed or was not run, or when no Python suite ran at all. However it ends
(Ctrl-C, SIGTERM, an error), the sessions still running are ended with
their process groups.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

from harness import BUILD, ROOT, apt, folder_name, proc
from harness.log import log
from harness.stages import needs_of

SUITE = BUILD / "suite"
NOX_VENV = SUITE / "nox-venv"
# This nox has what the noxfile and this driver use: requires= and --no-dependencies.
NOX_REQUIREMENTS = ("nox==2026.10.20", "packaging==26.4")
# How long a session's process group has to end after SIGTERM.
GRACE = 15


def writable_build_directory() -> str | None:
    probe = BUILD / f".write-probe-{os.getpid()}"
    try:
        probe.parent.mkdir(parents=True, exist_ok=True)
        probe.write_text("")
        probe.unlink()
    except OSError as error:
        return (f"cannot write to {probe.parent}: {error.strerror}; run the suite in a copy "
                f"of the repository that you can write to")
    return None


def bootstrap_nox() -> Path:
    """nox in a virtual environment of its own; its path."""
    nox = NOX_VENV / "bin" / "nox"
    stamp = NOX_VENV / "requirements.txt"
    wanted = "\n".join(NOX_REQUIREMENTS) + "\n"
    if nox.exists() and stamp.exists() and stamp.read_text() == wanted:
        return nox
    log(f"installing {' '.join(NOX_REQUIREMENTS)} into {NOX_VENV.relative_to(ROOT)}")
    for step in ([sys.executable, "-m", "venv", "--clear", str(NOX_VENV)],
                 [str(NOX_VENV / "bin" / "python"), "-m", "pip", "install", "-q",
                  "--disable-pip-version-check", *NOX_REQUIREMENTS]):
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout + done.stderr)
            raise SystemExit(f"[suite] '{' '.join(step)}' failed (status {done.returncode})")
    stamp.write_text(wanted)
    return nox


class Listed:
    """A session as nox lists it, with the facts noxfile.py declares beside
    it (tests/harness/stages.py): what it waits for, its Debian packages,
    whether it runs pytest, about how long it takes."""

    def __init__(self, entry: dict, stages: dict):
        facts = stages.get(entry["name"], {})
        self.name = entry["session"]
        self.needs = needs_of(entry["name"], entry.get("call_spec", {}), stages)
        self.packages = facts.get("packages", [])
        self.pytest = facts.get("pytest", False)
        self.minutes = facts.get("minutes", 1.0)


def stage_facts(nox: Path) -> dict:
    """What noxfile.py declares beside each session, by nox's name of its function."""
    python = nox.parent / "python"
    done = subprocess.run([str(python), "-m", "tests.harness.stages"], capture_output=True,
                          text=True, cwd=ROOT)
    if done.returncode != 0:
        raise SystemExit("[suite] cannot read the sessions' facts from noxfile.py: "
                         + (done.stderr.strip().splitlines() or ["no output"])[-1])
    return json.loads(done.stdout)


def list_sessions(nox: Path, names, keywords, stages: dict) -> list:
    """The sessions nox selects, with those they require."""
    command = [str(nox), "--list", "--json", "--no-color"]
    if names:
        command += ["-s", *names]
    if keywords:
        command += ["-k", keywords]
    done = subprocess.run(command, capture_output=True, text=True, cwd=ROOT)
    if done.returncode != 0:
        raise SystemExit("[suite] nox could not list the sessions: "
                         + (done.stderr.strip().splitlines() or ["no output"])[-1])
    return [Listed(entry, stages) for entry in json.loads(done.stdout)]


PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def _prctl(option: int, value: int) -> None:
    ctypes.CDLL(None, use_errno=True).prctl(option, value)


def _session_child() -> None:
    """In the child: a SIGTERM when the suite's process dies, however it
    dies, so that the session ends its group (noxfile.py) then too."""
    _prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Session:
    def __init__(self, listed: Listed):
        self.name = listed.name
        self.needs = listed.needs
        self.pytest = listed.pytest
        self.minutes = listed.minutes
        self.log_file = SUITE / "logs" / f"{folder_name(self.name)}.log"
        self.report = SUITE / "reports" / f"{folder_name(self.name)}.json"
        self.process = None
        self.started = self.seconds = 0.0
        self.cpu = 0.0  # processor seconds of the session and what it waited for
        self.status = "waiting"  # then running, passed, failed, skipped, not run
        self.reason = ""

    def start(self, nox: Path, posargs) -> None:
        for path in (self.log_file, self.report):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.unlink(missing_ok=True)
        with open(self.log_file, "w") as out:
            # A group of its own, so that ending the session ends all it
            # started; what it requires ran as sessions of their own.
            self.process = subprocess.Popen(
                [str(nox), "-s", self.name, "--no-color", "--no-dependencies",
                 "--report", str(self.report),
                 *(["--", *posargs] if posargs and self.pytest else [])],
                cwd=ROOT, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True, preexec_fn=_session_child)
        self.started = time.monotonic()
        self.status = "running"

    def finish(self, returncode: int) -> None:
        self.seconds = time.monotonic() - self.started
        result, reason = None, ""
        try:
            entry = json.loads(self.report.read_text())["sessions"][0]
            result, reason = entry["result"], entry.get("reason") or ""
        except (OSError, ValueError, KeyError, IndexError):
            pass
        if returncode == 0 and result == "skipped":
            self.status, self.reason = "skipped", reason
        elif returncode == 0:
            self.status = "passed"
        else:
            self.status = "failed"
            self.reason = reason or self.last_nox_line() or f"nox exited with {returncode}"

    def last_nox_line(self) -> str:
        """Why it failed, in one line: pytest's summary, else nox's own word."""
        try:
            lines = self.log_file.read_text(errors="replace").splitlines()
        except OSError:
            return ""
        for line in reversed(lines):
            # "1 failed, 588 passed in 156.64s", framed by "=" without -q
            summary = re.fullmatch(r"=* ?(\d+ .*\b(?:failed|errors?)\b.* in [\d.]+s.*?) ?=*",
                                   line.strip())
            if summary:
                return "pytest: " + summary.group(1)
        for line in reversed(lines):
            if line.startswith("nox > ") and not re.fullmatch(r"nox > Session .* failed\.", line):
                if re.search(r"failed|aborted|raised|rror", line):
                    return line[len("nox > "):]
        return ""

    def end(self, signum: int) -> None:
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signum)
            except ProcessLookupError:
                pass


def longest_chains(sessions: list) -> dict:
    """{name: minutes of the longest chain of sessions from it on through
    those that wait for it}: the sessions to start first are at the head of
    the longest."""
    waiting_for = {s.name: [t for t in sessions if s.name in t.needs] for s in sessions}
    chains: dict = {}

    def chain(session) -> float:
        if session.name not in chains:
            chains[session.name] = session.minutes + max(
                (chain(after) for after in waiting_for[session.name]), default=0.0)
        return chains[session.name]

    for session in sessions:
        chain(session)
    return chains


def run_sessions(sessions: list, nox: Path, posargs, jobs: int) -> None:
    by_name = {s.name: s for s in sessions}
    chains = longest_chains(sessions)
    order = sorted(sessions, key=lambda s: (-chains[s.name], sessions.index(s)))
    running = []
    while True:
        for session in order:
            if session.status != "waiting":
                continue
            needed = [by_name.get(name) for name in session.needs]
            broken = [n for n, s in zip(session.needs, needed)
                      if s is not None and s.status in ("failed", "not run")]
            skipped = [s for s in needed if s is not None and s.status == "skipped"]
            if broken:
                session.status = "not run"
                session.reason = f"needs {', '.join(broken)}, which did not pass"
                log(f"not run: {session.name} ({session.reason})")
            elif skipped:
                session.status = "skipped"
                session.reason = f"needs {skipped[0].name}, skipped: {skipped[0].reason}"
                log(f"skipped: {session.name} ({session.reason})")
            elif len(running) < jobs and all(s is None or s.status == "passed" for s in needed):
                session.start(nox, posargs)
                running.append(session)
                log(f"started: {session.name}")
        if not running:
            break
        pid, status, usage = os.wait4(-1, 0)
        for session in list(running):
            if session.process.pid == pid:
                session.cpu = usage.ru_utime + usage.ru_stime
                session.process.returncode = os.waitstatus_to_exitcode(status)
                session.finish(session.process.returncode)
                running.remove(session)
                log(f"{session.status}: {session.name} ({session.seconds:.0f} s)"
                    + (f": {session.reason}" if session.reason else ""))


def end_all(sessions: list) -> None:
    """SIGTERM to every running session's group, SIGKILL after the grace."""
    alive = [s for s in sessions if s.process and s.process.poll() is None]
    if not alive:
        return
    log(f"ending {len(alive)} running session(s)")
    for session in alive:
        session.end(signal.SIGTERM)
    deadline = time.monotonic() + GRACE
    while time.monotonic() < deadline and any(s.process.poll() is None for s in alive):
        time.sleep(0.2)
    for session in alive:
        session.end(signal.SIGKILL)
        # The group's other members may outlive its leader.
        try:
            os.killpg(session.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        session.process.wait()


def children() -> list:
    """(pid, name) of this process's children: with the suite a subreaper,
    also whatever a session started and left behind in a session of its own."""
    return [(found.pid, found.name) for found in proc.processes()
            if found.parent == os.getpid() and found.state != "Z"]


def end_strays() -> None:
    """Ends what the sessions left running, and says what it was."""
    for signum in (signal.SIGTERM, signal.SIGKILL):
        strays = children()
        if not strays:
            return
        if signum == signal.SIGTERM:
            log("ending what the sessions left running: "
                + ", ".join(f"{name} ({pid})" for pid, name in strays))
        for pid, _ in strays:
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and children():
            try:
                os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            time.sleep(0.1)


def summary(sessions: list, total: float) -> int:
    for session in sessions:
        if session.status == "failed":
            print(f"\n===== nox -s \"{session.name}\": FAILED ({session.seconds:.0f} s), "
                  f"{session.log_file.relative_to(ROOT)} =====")
            lines = session.log_file.read_text(errors="replace").splitlines()
            if len(lines) > 400:
                print(f"[... {len(lines) - 400} lines before these ...]")
            print("\n".join(lines[-400:]))
    print()
    for session in sessions:
        timing = (f"{session.seconds:7.1f} s {session.cpu:7.1f} s cpu" if session.seconds
                  else " " * 23)
        line = f"{timing}  {session.status:8} {session.name}"
        log(line + (f": {session.reason}" if session.reason else ""))
    failed = [s.name for s in sessions if s.status in ("failed", "not run", "waiting")]
    suites = [s for s in sessions if s.pytest]
    log(f"{total:.0f} s in all, {sum(s.cpu for s in sessions):.0f} s of processor time; "
        f"Python suites: {sum(s.status == 'passed' for s in suites)} passed, "
        f"{sum(s.status in ('failed', 'not run') for s in suites)} failed or not run, "
        f"{sum(s.status == 'skipped' for s in suites)} skipped")
    if failed:
        log("FAILED: " + ", ".join(failed))
        return 1
    if suites and not any(s.status == "passed" for s in suites):
        log("FAILED: no Python suite ran (no interpreter found?)")
        return 1
    log("all sessions passed")
    return 0


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-s", "--session", action="append", default=[],
                        help="run this session (repeatable); its prerequisites are added")
    parser.add_argument("-k", "--keywords", help="run the sessions nox -k selects")
    parser.add_argument("-j", "--jobs", type=int,
                        help="sessions at a time (default: one more than the processors, at least 3)")
    parser.add_argument("--fuzz-seconds", type=int, default=60,
                        help="how long each fuzz target runs (default 60)")
    parser.add_argument("pytest_args", nargs="*", help="extra arguments for pytest")
    options = parser.parse_args()
    started = time.monotonic()

    problem = writable_build_directory()
    if problem:
        log(problem)
        return 1
    try:
        apt.install(apt.BOOTSTRAP_PACKAGES, log)
    except apt.Unavailable as error:
        log(str(error))
        return 1
    nox = bootstrap_nox()
    stages = stage_facts(nox)
    listed = list_sessions(nox, options.session, options.keywords, stages)
    # What the chosen sessions wait for runs too (nox adds what it knows of).
    while True:
        names = [entry.name for entry in listed]
        wanted = names + [need for entry in listed for need in entry.needs if need not in names]
        if len(set(wanted)) == len(names):
            break
        listed = list_sessions(nox, list(dict.fromkeys(wanted)), None, stages)
    sessions = [Session(entry) for entry in listed]
    try:
        apt.install([package for entry in listed for package in entry.packages], log)
    except apt.Unavailable as error:
        log(f"{error}; the sessions that need them will fail")

    os.environ["TAVIK_FUZZ_SECONDS"] = str(options.fuzz_seconds)
    cores = len(os.sched_getaffinity(0))
    # One more than the processors: every session has idle spells (downloads,
    # agents that sleep), and the spare keeps the processors busy through them.
    jobs = options.jobs or max(2, cores) + 1
    log(f"{len(sessions)} sessions, {jobs} at a time, on {cores} processors; "
        f"logs in {(SUITE / 'logs').relative_to(ROOT)}")
    signal.signal(signal.SIGTERM, interrupted)
    # Orphans of the sessions become this process's children, to be ended at the end.
    _prctl(PR_SET_CHILD_SUBREAPER, 1)
    try:
        run_sessions(sessions, nox, options.pytest_args, jobs)
    except KeyboardInterrupt:
        log("interrupted")
        for session in sessions:
            if session.status in ("running", "waiting"):
                session.status, session.reason = "not run", "the suite was interrupted"
        return_code = 130
    else:
        return_code = None
    finally:
        end_all(sessions)
        end_strays()
    status = summary(sessions, time.monotonic() - started)
    return return_code or status


if __name__ == "__main__":
    sys.exit(main())
