#!/usr/bin/env python3
"""The public package against the low-level module: tavik.run() and
tavik.arun() against _tavik.run() on the same agent (bench/agent.c).

Every call of the package runs in a worker process (a fresh `python -I -S`,
with one spare started ahead of the next call), so it pays for processes
that _tavik.run() does not start, and gets for that a free interpreter lock
and event loop. The figures, each side under the same conditions (the
cyclic collector in its default state, and as a second row disabled by the
caller around both):

  one-line      one turn.result line: seconds per call, back to back (the
                spare boots while the call before runs) and with a pause
                before each call (the spare is ready); as context the start
                of `python -c pass` and `python -I -S -c pass`, since the
                package should cost no more than one interpreter start
                beyond _tavik.run()
  stream-*      the 64 MiB streams, with events and without
  stall         the largest gap between the wake-ups of a task that sleeps
                1 ms in a loop, while arun() runs (the stream, and a row of
                one-line calls), against the same call of _tavik.run() in
                the loop's executor
  concurrency   four calls of an agent that sleeps 2 s: gathered arun()
                calls, four threads calling tavik.run(), four threads
                calling _tavik.run() (which holds the interpreter lock)
  peak RSS      one call with events on the ASCII and Unicode streams, in a
                fresh interpreter: the caller's rise of VmHWM over its value
                after the imports, and the worker's peak (the largest
                resident size of a waited-for child, which is the worker)

Variants take turns in rounds, in an order that rotates from round to
round; each figure is the median over the rounds of the ratio of the two
sides measured next to each other in one round. Absolute times are context.

Run it with an interpreter that has the package installed; bench/run_all.py
--package does, for each interpreter it is given.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import _tavik
import tavik
from rounds import largest_gap, time_rounds

PROMPT = "benchmark prompt"
PAUSE_SECONDS = 0.05
SLOW_SECONDS = 2.0
SLOW_CALLS = 4
RESULT_LINE = '{"type":"turn.result","result":{"status":"completed","answer":"done"}}'

# (case, kind) -> bound that the figure must not exceed.
TARGETS = {
    ("stream-ascii", "events"): 1.3,
    ("stream-unicode", "events"): 1.3,
    ("stream-ascii", "no-events"): 1.1,
    ("stream-unicode", "no-events"): 1.1,
    ("one-line", "starts"): 1.0,
    ("stall", "gap-ms"): 5.0,
    ("concurrency", "wall"): 1.1,
}


def low_run(prompt, events=True):
    return _tavik.run(prompt, json_events=events)


def package_run(prompt, events=True):
    return tavik.run(prompt, events=events)


def without_collector(function):
    """The same call with the cyclic collector disabled by the caller around it."""
    def call(*args):
        enabled = gc.isenabled()
        gc.disable()
        try:
            return function(*args)
        finally:
            if enabled:
                gc.enable()
    return call


def interpreter_start(*options):
    """Start this interpreter with `options -c pass` and wait for it."""
    argv = [sys.executable, *options, "-c", "pass"]
    environment = dict(os.environb)
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)]

    def start(prompt, events=True):
        pid = os.posix_spawn(sys.executable, argv, environment, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise RuntimeError(f"{argv} exited with status {status}")
    return start


def median_ratio(numerators: list, denominators: list) -> float:
    return statistics.median(a / b for a, b in zip(numerators, denominators))


def row(case: str, figure: str, value: float, kind: str = "", unit: str = "") -> dict:
    bound = TARGETS.get((case, kind))
    entry = {"case": case, "figure": figure, "value": value, "unit": unit, "target": None,
             "status": ""}
    if bound is not None:
        entry["target"] = f"≤ {bound}"
        entry["status"] = "pass" if value <= bound else "miss"
    return entry


def check_same(case: str, events: bool = True) -> None:
    """A ratio means nothing unless both return the same objects."""
    ours, theirs = tavik.run(PROMPT, events=events), _tavik.run(PROMPT, json_events=events)
    if tuple(ours) != tuple(theirs):
        raise SystemExit(f"[bench_package] {case}: tavik.run and _tavik.run differ")


def one_line(options, output_file: Path) -> tuple:
    os.environ["BENCH_AGENT_OUTPUT_FILE"] = str(output_file)
    check_same("one-line")
    rows, raw = [], {}
    pairs = {"": (low_run, package_run),
             ", collector off": (without_collector(low_run), without_collector(package_run))}
    variants = {"start": interpreter_start(), "start -I -S": interpreter_start("-I", "-S")}
    for label, (low, package) in pairs.items():
        variants["low" + label] = low
        variants["package" + label] = package
    sequential = time_rounds(variants, (PROMPT, True), options.calls, options.rounds)
    paused_variants = {name: variants[name] for name in variants if not name.startswith("start")}
    paused = time_rounds(paused_variants, (PROMPT, True), options.paused_calls, options.rounds,
                         PAUSE_SECONDS)
    raw["sequential"], raw["paused"] = sequential, paused
    bare = sequential["start -I -S"]
    rows.append(row("one-line", "python -c pass, start", statistics.median(sequential["start"]) * 1e3,
                    unit="ms"))
    rows.append(row("one-line", "python -I -S -c pass, start", statistics.median(bare) * 1e3,
                    unit="ms"))
    for how, times in (("back to back", sequential),
                       (f"a pause of {PAUSE_SECONDS * 1e3:g} ms before each", paused)):
        for label in pairs:
            low, package = times["low" + label], times["package" + label]
            rows.append(row("one-line", f"_tavik.run, {how}{label}", statistics.median(low) * 1e3,
                            unit="ms"))
            rows.append(row("one-line", f"tavik.run, {how}{label}",
                            statistics.median(package) * 1e3, unit="ms"))
            rows.append(row("one-line", f"tavik.run / _tavik.run, {how}{label}",
                            median_ratio(package, low)))
            # The target: no more than one interpreter start beyond _tavik.run.
            beyond = statistics.median((p - l) / b for p, l, b in zip(package, low, bare))
            rows.append(row("one-line", f"(tavik.run - _tavik.run) / python -I -S start, "
                                        f"{how}{label}", beyond, "starts"))
    return rows, raw


def streams(options, files: dict) -> tuple:
    rows, raw = [], {}
    for charset, output_file in files.items():
        case = f"stream-{charset}"
        os.environ["BENCH_AGENT_OUTPUT_FILE"] = str(output_file)
        for events in (True, False):
            check_same(case, events)
            kind = "events" if events else "no-events"
            variants = {"low": low_run, "package": package_run,
                        "low, collector off": without_collector(low_run),
                        "package, collector off": without_collector(package_run)}
            times = time_rounds(variants, (PROMPT, events), 1, options.stream_rounds)
            raw[f"{case} {kind}"] = times
            for label in ("", ", collector off"):
                low, package = times["low" + label], times["package" + label]
                rows.append(row(case, f"tavik.run / _tavik.run, {kind}{label}",
                                median_ratio(package, low), kind))
                rows.append(row(case, f"_tavik.run, {kind}{label}", statistics.median(low),
                                unit="s"))
                rows.append(row(case, f"tavik.run, {kind}{label}", statistics.median(package),
                                unit="s"))
    return rows, raw


def stalls(options, files: dict, one_line_file: Path) -> tuple:
    """Largest heartbeat gaps, in seconds, per round."""
    async def package(calls):
        return [await tavik.arun(PROMPT) for _ in range(calls)]

    async def in_thread(calls):
        loop = asyncio.get_running_loop()
        return [await loop.run_in_executor(None, _tavik.run, PROMPT) for _ in range(calls)]

    cases = [(f"stream-{charset}", path, 1) for charset, path in files.items()]
    cases.append(("one-line", one_line_file, options.stall_calls))
    rows, raw = [], {}
    for case, output_file, calls in cases:
        os.environ["BENCH_AGENT_OUTPUT_FILE"] = str(output_file)
        variants = {"arun": package, "executor": in_thread}
        keys = [(name, collector) for collector in (True, False) for name in variants]
        gaps = {key: [] for key in keys}
        for round_index in range(options.stall_rounds):
            shift = round_index % len(keys)
            for name, collector in keys[shift:] + keys[:shift]:
                gc.collect()
                if not collector:
                    gc.disable()
                try:
                    gap, _ = asyncio.run(largest_gap(lambda: variants[name](calls)))
                finally:
                    gc.enable()
                gaps[(name, collector)].append(gap)
        raw[case] = {f"{name}{'' if collector else ', collector off'}": values
                     for (name, collector), values in gaps.items()}
        what = "one call" if calls == 1 else f"{calls} calls in a row"
        for collector in (True, False):
            label = "" if collector else ", collector off"
            arun_gaps = gaps[("arun", collector)]
            rows.append(row("stall", f"{case}: arun, {what}, largest gap (median of rounds)"
                                     f"{label}", statistics.median(arun_gaps) * 1e3, "gap-ms",
                            "ms"))
            rows.append(row("stall", f"{case}: arun, {what}, largest gap (worst round){label}",
                            max(arun_gaps) * 1e3, unit="ms"))
            rows.append(row("stall", f"{case}: _tavik.run in the loop's executor, {what}, "
                                     f"largest gap (median of rounds){label}",
                            statistics.median(gaps[("executor", collector)]) * 1e3, unit="ms"))
    return rows, raw


def slow_agent(work: Path) -> Path:
    agent = work / "slow-agent"
    agent.write_text(f"#!/bin/sh\nsleep {SLOW_SECONDS:g}\nprintf '%s\\n' '{RESULT_LINE}'\n")
    agent.chmod(0o755)
    return agent


def in_threads(function):
    def calls():
        threads = [threading.Thread(target=function, args=(PROMPT,)) for _ in range(SLOW_CALLS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    return calls


def gathered():
    async def calls():
        await asyncio.gather(*(tavik.arun(PROMPT) for _ in range(SLOW_CALLS)))
    asyncio.run(calls())


def concurrency(options, agent: Path) -> tuple:
    saved = os.environ["TAVIK_BIN"]
    os.environ["TAVIK_BIN"] = str(agent)
    try:
        variants = {"arun, gathered": gathered, "tavik.run, threads": in_threads(tavik.run),
                    "_tavik.run, threads": in_threads(_tavik.run)}
        times = {name: [] for name in variants}
        for round_index in range(options.slow_rounds):
            names = list(variants)
            shift = round_index % len(names)
            for name in names[shift:] + names[:shift]:
                started = time.perf_counter()
                variants[name]()
                times[name].append(time.perf_counter() - started)
    finally:
        os.environ["TAVIK_BIN"] = saved
    rows = []
    for name, values in times.items():
        rows.append(row("concurrency", f"{SLOW_CALLS} calls of a {SLOW_SECONDS:g} s agent, "
                                       f"{name}: wall time", statistics.median(values), unit="s"))
        if not name.startswith("_tavik"):
            rows.append(row("concurrency", f"{name}: wall time / {SLOW_SECONDS:g} s",
                            statistics.median(values) / SLOW_SECONDS, "wall"))
    return rows, times


def vm_hwm() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def child_rss(kind: str, output_file: str) -> int:
    os.environ["BENCH_AGENT_OUTPUT_FILE"] = output_file
    gc.collect()
    before = vm_hwm()
    kept = (package_run if kind == "package" else low_run)(PROMPT)  # alive until measured
    caller = vm_hwm() - before
    if kind == "package":
        # The worker process is reaped after the call has returned: wait for
        # it (and let the spare go, which is smaller). Its figure is the peak
        # of it and its own children, the process that ran the module among them.
        import tavik

        tavik.close_spare_workers()
    child = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    del kept
    print(json.dumps({"caller": caller, "child": child}))
    return 0


def peak_rss(options, files: dict) -> tuple:
    rows, raw = [], {}
    for charset, output_file in files.items():
        case = f"stream-{charset}"
        peaks = {"low": [], "package": []}
        for index in range(options.rss_runs):
            for kind in (("low", "package") if index % 2 == 0 else ("package", "low")):
                completed = subprocess.run(
                    [sys.executable, __file__, "--child-rss", kind, "--output-file",
                     str(output_file), "--agent", os.environ["TAVIK_BIN"]],
                    stdout=subprocess.PIPE, check=True, text=True)
                peaks[kind].append(json.loads(completed.stdout))
        raw[case] = peaks
        low = statistics.median(p["caller"] for p in peaks["low"])
        caller = statistics.median(p["caller"] for p in peaks["package"])
        worker = statistics.median(p["child"] for p in peaks["package"])
        rows.append(row(case, "peak RSS, _tavik.run, caller's rise", low / 2**20, unit="MiB"))
        rows.append(row(case, "peak RSS, tavik.run, caller's rise", caller / 2**20, unit="MiB"))
        rows.append(row(case, "peak RSS, tavik.run, worker's peak", worker / 2**20, unit="MiB"))
        rows.append(row(case, "peak RSS, tavik.run caller's rise / _tavik.run", caller / low))
        rows.append(row(case, "peak RSS, tavik.run (caller's rise + worker's peak) / _tavik.run",
                        (caller + worker) / low))
    return rows, raw


def print_rows(rows: list) -> None:
    for entry in rows:
        target = f"  target {entry['target']}: {entry['status']}" if entry["target"] else ""
        unit = f" {entry['unit']}" if entry["unit"] else ""
        print(f"  {entry['case']}: {entry['figure']}: {entry['value']:.3f}{unit}{target}")
    sys.stdout.flush()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", required=True, help="the benchmark agent executable")
    parser.add_argument("--stream", help="ASCII event stream file (bench/make_event_stream.py)")
    parser.add_argument("--unicode-stream", help="the same stream with non-ASCII words")
    parser.add_argument("--work", default="build/bench", help="where prepared files go")
    parser.add_argument("--rounds", type=int, default=7, help="rounds of the one-line case")
    parser.add_argument("--calls", type=int, default=100,
                        help="back-to-back calls per round, one-line case")
    parser.add_argument("--paused-calls", type=int, default=40,
                        help="calls per round after a pause each, one-line case")
    parser.add_argument("--stream-rounds", type=int, default=5)
    parser.add_argument("--stall-rounds", type=int, default=3)
    parser.add_argument("--stall-calls", type=int, default=50,
                        help="one-line calls in a row per stall measurement")
    parser.add_argument("--slow-rounds", type=int, default=3)
    parser.add_argument("--rss-runs", type=int, default=3, help="fresh processes per figure")
    parser.add_argument("--only", nargs="+",
                        choices=("one-line", "stream", "stall", "concurrency", "rss"),
                        help="run only these parts")
    parser.add_argument("--json-out", help="write the figures here as JSON")
    parser.add_argument("--child-rss", choices=("low", "package"), help=argparse.SUPPRESS)
    parser.add_argument("--output-file", help=argparse.SUPPRESS)
    options = parser.parse_args()
    agent = os.path.abspath(options.agent)
    os.environ["TAVIK_BIN"] = agent
    if options.child_rss:
        return child_rss(options.child_rss, options.output_file)

    work = Path(options.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    one_line_file = work / "package-one-line.jsonl"
    one_line_file.write_text(RESULT_LINE + "\n")
    files = {}
    if options.stream:
        files["ascii"] = Path(options.stream)
    if options.unicode_stream:
        files["unicode"] = Path(options.unicode_stream)
    parts = options.only or ("one-line", "stream", "stall", "concurrency", "rss")
    print(f"[bench_package] Python {platform.python_version()}", flush=True)
    rows, raw = [], {}
    # The first call starts the spare that the next call takes.
    os.environ["BENCH_AGENT_OUTPUT_FILE"] = str(one_line_file)
    tavik.run(PROMPT)
    for part, measure in (("one-line", lambda: one_line(options, one_line_file)),
                          ("stream", lambda: streams(options, files)),
                          ("stall", lambda: stalls(options, files, one_line_file)),
                          ("concurrency", lambda: concurrency(options, slow_agent(work))),
                          ("rss", lambda: peak_rss(options, files))):
        if part not in parts:
            continue
        part_rows, raw[part] = measure()
        print(f"[bench_package] {part}:")
        print_rows(part_rows)
        rows += part_rows
    if options.json_out:
        Path(options.json_out).write_text(json.dumps(
            {"python": platform.python_version(), "rows": rows, "raw": raw}, indent=1))
    misses = [f"{e['case']}: {e['figure']}" for e in rows if e["status"] == "miss"]
    if misses:
        print("[bench_package] targets missed: " + "; ".join(misses), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
