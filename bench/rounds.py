"""Timing variants of one call against each other, for bench_run.py,
bench_package.py and bench_client.py (each run with this folder first on
sys.path)."""

from __future__ import annotations

import asyncio
import gc
import time


def time_rounds(variants: dict, arguments: tuple, calls: int, rounds: int,
                pause: float = 0.0) -> dict:
    """Seconds per call of each variant, `variant(*arguments)`: one list
    entry per round.

    The variants take turns within a round, in an order that rotates from
    round to round, so that drift of a shared machine hits all of them.
    What a call returns is kept until the clock has stopped. With a pause,
    each call is timed alone after sleeping that long.
    """
    names = list(variants)
    times: dict = {name: [] for name in names}
    for round_index in range(rounds):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            function = variants[name]
            kept = [None] * calls
            gc.collect()
            if pause:
                total = 0.0
                for index in range(calls):
                    time.sleep(pause)
                    started = time.perf_counter()
                    kept[index] = function(*arguments)
                    total += time.perf_counter() - started
            else:
                started = time.perf_counter()
                for index in range(calls):
                    kept[index] = function(*arguments)
                total = time.perf_counter() - started
            del kept
            times[name].append(total / calls)
    return times


async def largest_gap(work) -> tuple:
    """The largest gap between the wake-ups of a task that sleeps 1 ms in a
    loop, while `work()` runs, and the seconds `work()` took. What `work()`
    returns is freed after the heartbeat has stopped: freeing the events of
    a stream takes longer than any step of the call."""
    done = False
    largest = 0.0

    async def heartbeat():
        nonlocal largest
        last = time.perf_counter()
        while not done:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            largest = max(largest, now - last)
            last = now

    beating = asyncio.ensure_future(heartbeat())
    await asyncio.sleep(0.01)
    largest = 0.0
    started = time.perf_counter()
    kept = None
    try:
        kept = await work()
    finally:
        elapsed = time.perf_counter() - started
        done = True
        await beating
    del kept
    return largest, elapsed
