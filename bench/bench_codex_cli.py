#!/usr/bin/env python3
"""One message turn of the real codex CLI: `codex exec --json` run directly
against the same turn through the adapter and through tavik.run.

Runs only inside a network namespace of its own (the CLI reaches out at
start), with the scripted model server of tests/codex_cli on 127.0.0.1:

    unshare --net sh -c 'ip link set lo up && exec python bench/bench_codex_cli.py'

with the CLI (tests/codex_cli/requirements.txt) and tavik installed in that
interpreter's environment. Prints the median times and their ratios.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "codex_cli"))
from conftest import ADAPTER, CODEX, isolation_problem  # noqa: E402
from model_server import ModelServer, message  # noqa: E402


def timed(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    problem = isolation_problem()
    if problem:
        raise SystemExit(f"bench_codex_cli: {problem}")
    import tavik

    work = Path(tempfile.mkdtemp(prefix="bench-codex-"))
    repo = work / "repo"
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    with ModelServer(default=message("Done.")) as server:
        home = work / "home"
        server.write_config(home)
        env = dict(os.environ, CODEX_HOME=str(home), TAVIK_CODEX_BIN=str(CODEX))

        def direct():
            subprocess.run([str(CODEX), "exec", "--json", "-"], input=b"p", cwd=repo, env=env,
                           capture_output=True, check=True)

        def adapter(*variables):
            def run():
                subprocess.run([str(ADAPTER), "--json-events", "--json-result", "p"], cwd=repo,
                               env=dict(env, **dict(variables)), capture_output=True, check=True)
            return run

        def through_tavik():
            tavik.run("p", agent=str(ADAPTER), cwd=repo, env=env)

        cases = {
            "codex exec --json": direct,
            "tavik-codex": adapter(),
            "tavik-codex, waiting for the CLI's exit": adapter(("TAVIK_CODEX_WAIT_FOR_EXIT", "1")),
            "tavik.run": through_tavik,
        }
        times = {name: [] for name in cases}
        for _ in range(options.runs):
            for name, call in cases.items():
                times[name].append(timed(call))
    base = statistics.median(times["codex exec --json"])
    print(f"one message turn, median of {options.runs}")
    print(f"{'':42} {'seconds':>8} {'ratio':>6}")
    for name, values in times.items():
        median = statistics.median(values)
        print(f"{name:42} {median:8.3f} {median / base:6.3f}")


if __name__ == "__main__":
    main()
