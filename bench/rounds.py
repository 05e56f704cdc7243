"""Timing variants of one call against each other, for bench_run.py and
bench_package.py (both run with this folder first on sys.path)."""

from __future__ import annotations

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
