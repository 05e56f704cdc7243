#!/usr/bin/env python3
"""Draw the scaling figure from the figures bench_run.py wrote.

    python bench/figure.py build/bench/bench_run.json docs/scaling.png --machine TEXT

Milliseconds per MiB of output against the size of the stream, one colour
per way of reading it (_tavik.run, tavik.run, json.loads per line, orjson
per line), a solid line with the cyclic collector on and a dashed one with
it disabled around the call. Needs matplotlib (the dependency group
"bench"); bench/run_all.py --figure runs it.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# The keys of bench_run.py's scaling figures: (label, colour).
WAYS = {
    "run": ("_tavik.run", "#1f77b4"),
    "package": ("tavik.run", "#2ca02c"),
    "pure": ("json.loads per line", "#d62728"),
    "orjson": ("orjson.loads per line", "#9467bd"),
}


def draw(scaling: dict, out: Path, machine: str) -> None:
    points = sorted(scaling.values(), key=lambda figures: figures["mib"])
    sizes = [figures["mib"] for figures in points]
    figure, axes = plt.subplots(figsize=(10, 4.8), dpi=120)
    handles, labels = [], []
    for key, (label, colour) in WAYS.items():
        for suffix, style, note in (("", "-", "collector on"), ("-nogc", "--", "collector off")):
            name = key + suffix
            if not all(name in figures["ms_per_mib"] for figures in points):
                continue
            values = [figures["ms_per_mib"][name] for figures in points]
            # Labels go to legend() directly: plot() ignores one that starts with "_".
            handles += axes.plot(sizes, values, style, color=colour, marker="o", linewidth=2)
            labels.append(f"{label}, {note}")
    axes.set_xscale("log", base=2)
    axes.set_xticks(sizes, [f"{size:.0f} MiB" for size in sizes])
    axes.minorticks_off()
    axes.set_ylim(bottom=0)
    axes.set_xlabel("agent output (the synthetic ASCII event stream)")
    axes.set_ylabel("milliseconds per MiB (lower is better)")
    axes.set_title("Reading an agent's events: cost per MiB as the output grows")
    axes.grid(True, alpha=0.3)
    axes.legend(handles, labels, fontsize=9, loc="upper left", bbox_to_anchor=(1.02, 1),
                borderaxespad=0)
    figure.text(0.01, 0.01, machine, fontsize=7, color="#555555")
    figure.tight_layout(rect=(0, 0.03, 1, 1))
    out.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(out, metadata={"Software": None})
    plt.close(figure)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("figures", type=Path, help="bench_run.py's --json-out file")
    parser.add_argument("out", type=Path, help="the PNG to write")
    parser.add_argument("--machine", default="", help="the line under the plot: processor, date")
    options = parser.parse_args()
    scaling = json.loads(options.figures.read_text()).get("scaling")
    if not scaling:
        parser.error(f"{options.figures} holds no scaling figures: run bench_run.py with --scaling")
    draw(scaling, options.out, options.machine)
    print(f"[bench] figure written to {options.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
