#!/usr/bin/env python3
"""The client's streams: how soon an event reaches the caller, how long a
large streamed turn stalls an event loop, and what streaming costs against
tavik.run on the same output.

A stand-in of the codex CLI (written under the work folder) plays its part
behind the real chain: tavik.Codex -> worker -> _tavik.run -> tavik-codex
-> the stand-in. The figures:

  latency   the stand-in prints an item.updated event every 20 ms, each
            holding the CLOCK_MONOTONIC time at which it was printed; the
            caller's loop over thread.run_streamed() reads the clock as it
            gets each event. Median, 99th percentile and largest delay.
            Target: at most 50 ms.
  stall     the largest gap between the wake-ups of a task that sleeps 1 ms
            in a loop while arun_streamed() streams a 64 MiB turn, with the
            cyclic collector on; as context the same for Thread.arun() and
            tavik.arun() on that output. Target: at most 5 ms.
  cost      seconds of a loop over run_streamed() on the 64 MiB turn over
            tavik.run() (events on, the adapter as agent) on the same CLI
            output, median of the ratios of rounds in rotating order.
            Target: at most 1.3.

Timings are figures, never assertions: a run that misses a target says so.

    python bench/bench_client.py [--rounds N] [--size-mib 64] [--json OUT]

Run it with an interpreter that has the package (and so tavik-codex)
installed.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

import tavik
from rounds import largest_gap
from tavik._adapter import adapter_program

PROMPT = "benchmark prompt"
TICK_SECONDS = 0.02
TICKS = 50
TARGETS = {"latency": 50.0, "stall": 5.0, "cost": 1.3}

TICKING_CLI = '''#!{python}
import json, sys, time
sys.stdin.buffer.read()
out = sys.stdout
out.write(json.dumps({{"type": "thread.started", "thread_id": "bench"}}) + "\\n")
out.write(json.dumps({{"type": "turn.started"}}) + "\\n")
out.flush()
start = time.monotonic()
for tick in range({ticks}):
    while time.monotonic() < start + tick * {tick}:
        time.sleep(0.001)
    item = {{"id": "item_0", "type": "agent_message", "text": "tick %d" % tick,
             "printed": time.monotonic()}}
    out.write(json.dumps({{"type": "item.updated", "item": item}}) + "\\n")
    out.flush()
out.write(json.dumps({{"type": "turn.completed", "usage": {{"input_tokens": 1,
          "cached_input_tokens": 0, "output_tokens": 1}}}}) + "\\n")
'''

CAT_CLI = '''#!/bin/sh
cat > /dev/null
exec cat "$BENCH_CLI_OUTPUT"
'''


def write_turn(path: Path, size: int) -> None:
    """A turn of the CLI's events, about `size` bytes: command executions with
    long outputs, reasoning and agent messages, with non-ASCII text."""
    words = ("the function returns early when the buffer is empty so callers never see "
             "Café prêt über 日本語 テスト 🚀 ✓ \"quoted\" back\\slash tab\t").split(" ")
    with path.open("w", encoding="utf-8") as out:
        out.write(json.dumps({"type": "thread.started", "thread_id": "bench"}) + "\n")
        out.write(json.dumps({"type": "turn.started"}) + "\n")
        number = 0
        while out.tell() < size:
            number += 1
            text = " ".join(words[(number + k) % len(words)] for k in range(60 + number % 400))
            kind = number % 3
            if kind == 0:
                item = {"id": f"item_{number}", "type": "command_execution",
                        "command": f"pytest -k case_{number}", "aggregated_output": text * 4,
                        "exit_code": number % 2, "status": "completed"}
                out.write(json.dumps({"type": "item.started", "item": {
                    **item, "aggregated_output": "", "status": "in_progress"}}) + "\n")
            elif kind == 1:
                item = {"id": f"item_{number}", "type": "reasoning", "text": text}
            else:
                item = {"id": f"item_{number}", "type": "agent_message", "text": text}
            out.write(json.dumps({"type": "item.completed", "item": item}, ensure_ascii=number % 5 == 0)
                      + "\n")
        out.write(json.dumps({"type": "turn.completed", "usage": {
            "input_tokens": 1000, "cached_input_tokens": 0, "output_tokens": 100}}) + "\n")


def executable(path: Path, text: str) -> Path:
    path.write_text(text)
    path.chmod(0o755)
    return path


def latency(work: Path, rounds: int) -> dict:
    cli = executable(work / "ticking-cli", TICKING_CLI.format(python=sys.executable, ticks=TICKS,
                                                              tick=TICK_SECONDS))
    codex = tavik.Codex(codex_path=cli)
    delays = []
    for _ in range(rounds):
        for event in codex.start_thread().run_streamed(PROMPT):
            now = time.monotonic()
            if event["type"] == "item.updated":
                printed = event["item"].get("printed")
                delays.append((now - printed) * 1e3)
    delays.sort()
    return {"median ms": statistics.median(delays),
            "p99 ms": delays[min(len(delays) - 1, int(len(delays) * 0.99))],
            "largest ms": delays[-1], "events": len(delays)}


def stall(codex: tavik.Codex, environment: dict, rounds: int) -> dict:
    async def streamed():
        count = 0
        async for _ in codex.start_thread().arun_streamed(PROMPT):
            count += 1
        return count

    async def turn():
        return await codex.start_thread().arun(PROMPT)

    async def package():
        return await tavik.arun(PROMPT, agent=adapter_program(), env=environment)

    variants = {"arun_streamed": streamed, "Thread.arun": turn, "tavik.arun": package}
    gaps = {name: [] for name in variants}
    names = list(variants)
    for index in range(rounds):
        shift = index % len(names)
        for name in names[shift:] + names[:shift]:
            gc.collect()
            gaps[name].append(asyncio.run(largest_gap(variants[name]))[0] * 1e3)
    return {f"{name}, largest gap ms (median of rounds)": statistics.median(values)
            for name, values in gaps.items()} | {
        "arun_streamed, largest gap ms (worst round)": max(gaps["arun_streamed"])}


def cost(codex: tavik.Codex, environment: dict, rounds: int) -> dict:
    def streamed():
        count = 0
        for _ in codex.start_thread().run_streamed(PROMPT):
            count += 1
        return count

    def package():
        return tavik.run(PROMPT, agent=adapter_program(), env=environment)

    variants = {"run_streamed": streamed, "tavik.run": package}
    times = {name: [] for name in variants}
    names = list(variants)
    for index in range(rounds):
        shift = index % len(names)
        for name in names[shift:] + names[:shift]:
            gc.collect()
            started = time.perf_counter()
            kept = variants[name]()
            times[name].append(time.perf_counter() - started)
            del kept
    ratios = [a / b for a, b in zip(times["run_streamed"], times["tavik.run"])]
    return {"run_streamed / tavik.run": statistics.median(ratios),
            "run_streamed s": statistics.median(times["run_streamed"]),
            "tavik.run s": statistics.median(times["tavik.run"])}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--json", metavar="OUT", help="also write the figures as JSON")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-client-") as folder:
        work = Path(folder)
        output = work / "turn.jsonl"
        write_turn(output, options.size_mib << 20)
        cli = executable(work / "cat-cli", CAT_CLI)
        environment = {"TAVIK_CODEX_BIN": str(cli), "BENCH_CLI_OUTPUT": str(output)}
        codex = tavik.Codex(codex_path=cli, env={"BENCH_CLI_OUTPUT": str(output)})
        figures = {"latency": latency(work, options.rounds),
                   "stall": stall(codex, environment, options.rounds),
                   "cost": cost(codex, environment, options.rounds)}
    checked = {"latency": figures["latency"]["largest ms"],
               "stall": figures["stall"]["arun_streamed, largest gap ms (median of rounds)"],
               "cost": figures["cost"]["run_streamed / tavik.run"]}
    print(f"{options.size_mib} MiB turn, {options.rounds} rounds, Python "
          f"{sys.version.split()[0]}, collector on")
    for case, values in figures.items():
        for name, value in values.items():
            print(f"  {case:8} {name:55} {value:10.3f}")
        verdict = "meets" if checked[case] <= TARGETS[case] else "MISSES"
        print(f"  {case:8} {verdict} the target of {TARGETS[case]:g}")
    if options.json:
        Path(options.json).write_text(json.dumps({"figures": figures, "targets": TARGETS}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
