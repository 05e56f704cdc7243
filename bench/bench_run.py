#!/usr/bin/env python3
"""End-to-end benchmark of _tavik.run() against the pure-Python equivalent.

Every figure is a ratio of two medians measured in the same process, in
interleaved rounds, against the same agent (one that prints a prepared file):

  one-line         a single turn.result line, many calls per round
  stream-ascii     the synthetic event stream (bench/make_event_stream.py)
  stream-unicode   the same stream with accented, CJK and emoji words
  corpus/*         each corpus document as one item event line, followed
                   by a small turn.result line

Baselines: "pure Python" is what a user would write without the module
(subprocess, strict UTF-8 decode, split on LF, json.loads per line).
Floors: for one-line, a bare spawn and wait of the agent with its output
sent to /dev/null (and, as context, the same with the output read from a
pipe); for the stream, capturing the output plus one json.loads of the
compact text of all events. On the streams, two ways a speed-minded user
might go are timed beside them: subprocess.run with orjson.loads per line
(when orjson is installed), and disabling the cyclic garbage collector
around the call. The collector is disabled for run(), the orjson loop and
the floor alike, so that each ratio has both sides under the same
conditions. The module's own work is timed in fresh interpreters, one call
each: run() with json.loads replaced by the identity, and run(prompt,
False), each against subprocess.run capturing the same output. Peak
resident memory is measured in fresh interpreters too.

Run it with an interpreter that can import _tavik; bench/run_all.py does.
The corpus directory comes from --corpus, else TAVIK_BENCH_CORPUS, else
../shared/corpus beside the checkout.
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import _tavik
from rounds import time_rounds

ROOT = Path(__file__).resolve().parent.parent
CORPUS_NAMES = ("twitter", "citm_catalog", "canada")
DEFAULT_CORPUS = Path(os.environ.get("TAVIK_BENCH_CORPUS") or ROOT.parent / "shared" / "corpus")

try:
    import orjson
except ImportError:  # the orjson rows are left out
    orjson = None

PROMPT = "benchmark prompt"
SMALL_RESULT = {"status": "completed", "answer": "Done: résumé ready ✓ 🚀", "score": -0.5,
                "tokens": 1234, "files": ["README.md", "src/main.rs"]}

# (case, figure) -> bound: the figure must not exceed it.
TARGETS = {
    ("stream-ascii", "pure"): 0.6,
    ("stream-unicode", "pure"): 0.6,
    ("stream-ascii", "floor"): 1.15,
    ("stream-unicode", "floor"): 1.3,
    ("stream-ascii", "own"): 3.5,
    ("stream-unicode", "own"): 5.5,
    ("stream-ascii", "no-events"): 1.3,
    ("stream-unicode", "no-events"): 1.3,
    ("one-line", "pure"): 0.9,
    ("one-line", "floor"): 1.05,
    ("stream-ascii", "rss"): 0.5,
    ("stream-unicode", "rss"): 0.5,
}


def loop_per_line(agent: str, prompt: str, loads, decode_error):
    """What a user would write instead of _tavik.run(), with their own loads."""
    completed = subprocess.run([agent, "--json-events", "--json-result", prompt],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True)
    text = completed.stdout.decode("utf-8")
    events = []
    result = None
    found = False
    for line in text.split("\n"):
        if line.endswith("\r"):
            line = line[:-1]
        try:
            value = loads(line)
        except decode_error:
            continue
        events.append(value)
        if isinstance(value, dict) and value.get("type") == "turn.result" and "result" in value:
            result = value["result"]
            found = True
    if not found:
        raise RuntimeError("codex output missing turn.result payload")
    return result, events


def pure_python(agent: str, prompt: str):
    """The user's loop with json.loads per line."""
    return loop_per_line(agent, prompt, json.loads, ValueError)


def orjson_per_line(agent: str, prompt: str):
    """The same loop with orjson.loads per line."""
    return loop_per_line(agent, prompt, orjson.loads, orjson.JSONDecodeError)


def tavik_run(agent: str, prompt: str):
    return _tavik.run(prompt)


def package_run(agent: str, prompt: str):
    """The public package: the same call in a worker process."""
    import tavik

    return tavik.run(prompt)


def without_collector(function):
    """The same call with the cyclic collector disabled by the caller around it."""
    def call(agent: str, prompt: str):
        enabled = gc.isenabled()
        gc.disable()
        try:
            return function(agent, prompt)
        finally:
            if enabled:
                gc.enable()
    return call


def capture(agent: str, prompt: str):
    """subprocess.run capturing the output: the bytes alone."""
    return subprocess.run([agent, "--json-events", "--json-result", prompt],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True).stdout


def own_work(agent: str, prompt: str):
    """run() with json.loads replaced by the identity: what the module itself does."""
    loads = json.loads
    json.loads = lambda text: text
    try:
        return _tavik.run(prompt)
    finally:
        json.loads = loads


def without_events(agent: str, prompt: str):
    return _tavik.run(prompt, False)


def spawn_floor():
    """Start the agent and wait for it, its output going to /dev/null."""
    # Converting os.environ on every call would cost more than the module pays.
    environment = dict(os.environb)
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]

    def floor(agent: str, prompt: str):
        pid = os.posix_spawn(agent, [agent, "--json-events", "--json-result", prompt],
                             environment, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise RuntimeError(f"agent exited with status {status}")
    return floor


def spawn_and_capture():
    """The same spawn and wait, the output read from a pipe until end of file:
    context for the one-line floor, since run() must capture the output."""
    environment = dict(os.environb)

    def floor(agent: str, prompt: str):
        read_end, write_end = os.pipe()
        try:
            actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                       (os.POSIX_SPAWN_DUP2, write_end, 1)]
            pid = os.posix_spawn(agent, [agent, "--json-events", "--json-result", prompt],
                                 environment, file_actions=actions)
        finally:
            os.close(write_end)
        try:
            while os.read(read_end, 65536):
                pass
        finally:
            os.close(read_end)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise RuntimeError(f"agent exited with status {status}")
    return floor


def capture_and_load_floor(compact_events: str):
    """Capture the output (the bytes alone), then one json.loads of all events."""
    def floor(agent: str, prompt: str):
        subprocess.run([agent, "--json-events", "--json-result", prompt],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True)
        return json.loads(compact_events)
    return floor


def in_fresh_interpreter(option: str, kind: str, agent: str, output_file: Path) -> str:
    """What this script prints when run again with `option kind`: one figure."""
    completed = subprocess.run(
        [sys.executable, __file__, option, kind, "--agent", agent,
         "--output-file", str(output_file)],
        stdout=subprocess.PIPE, check=True, text=True)
    return completed.stdout.strip()


def peak_rss_delta(kind: str, agent: str, output_file: Path) -> int:
    """Peak resident memory of one call, in bytes, in a fresh interpreter."""
    return int(in_fresh_interpreter("--child-rss", kind, agent, output_file))


def vm_hwm() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


# The variants timed one call per fresh interpreter.
FRESH = {"own": own_work, "no-events": without_events, "capture": capture}


def fresh_seconds(kind: str, agent: str, output_file: Path) -> float:
    """Seconds of one call in a fresh interpreter."""
    return float(in_fresh_interpreter("--child-time", kind, agent, output_file))


def child_time(kind: str, agent: str, output_file: str) -> int:
    os.environ["TAVIK_BIN"] = agent
    os.environ["BENCH_AGENT_OUTPUT_FILE"] = output_file
    function = FRESH[kind]
    gc.collect()
    started = time.perf_counter()
    kept = function(agent, PROMPT)  # alive until the clock has stopped
    elapsed = time.perf_counter() - started
    del kept
    print(repr(elapsed))
    return 0


def time_fresh(agent: str, output_file: Path, runs: int) -> dict:
    """Seconds per call of each FRESH variant, one fresh interpreter per call,
    the variants taking turns in rotating order."""
    names = list(FRESH)
    times = {name: [] for name in names}
    for index in range(runs):
        shift = index % len(names)
        for name in names[shift:] + names[:shift]:
            times[name].append(fresh_seconds(name, agent, output_file))
    return times


def reset_peak_rss() -> None:
    """Sets the process's VmHWM back to its current resident size."""
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def child_rss(kind: str, agent: str, output_file: str) -> int:
    os.environ["TAVIK_BIN"] = agent
    os.environ["BENCH_AGENT_OUTPUT_FILE"] = output_file
    gc.collect()
    before = vm_hwm()
    if kind == "floor":
        # The least any run() must hold at once: the events text it hands to
        # json.loads, alive while json.loads builds the objects. The text is
        # the module's own; the peak of making it is forgotten.
        text = own_work(agent, PROMPT)[1]
        reset_peak_rss()
        kept = json.loads(text)
    else:
        function = {"run": tavik_run, "pure": pure_python}[kind]
        kept = function(agent, PROMPT)  # alive until measured
    print(vm_hwm() - before)
    return 0


def write_prepared_outputs(work: Path, corpus: Path) -> dict:
    """The agent outputs of the one-line and corpus cases, written into `work`."""
    work.mkdir(parents=True, exist_ok=True)
    result_line = json.dumps({"type": "turn.result", "result": SMALL_RESULT},
                             ensure_ascii=False, separators=(",", ":"))
    outputs = {}
    one_line = work / "one-line.jsonl"
    one_line.write_text(result_line + "\n", encoding="utf-8")
    outputs["one-line"] = one_line
    for name in CORPUS_NAMES:
        document = json.loads((corpus / f"{name}.json").read_text(encoding="utf-8"))
        event = json.dumps({"type": "item.completed", "item": document},
                           ensure_ascii=False, separators=(",", ":"))
        path = work / f"corpus-{name}.jsonl"
        path.write_text(event + "\n" + result_line + "\n", encoding="utf-8")
        outputs[f"corpus/{name}"] = path
    return outputs


def missing_corpus(corpus: Path) -> list:
    return [name + ".json" for name in CORPUS_NAMES if not (corpus / f"{name}.json").is_file()]


def same(ours, theirs) -> bool:
    """Equal objects of equal types, floats allowed a few units in the last place:
    the module's decimal-to-double conversion is not correctly rounded, json's is."""
    if type(ours) is not type(theirs):
        return False
    if isinstance(ours, float):
        return math.isclose(ours, theirs, rel_tol=1e-15, abs_tol=0.0)
    if isinstance(ours, (list, tuple)):
        return len(ours) == len(theirs) and all(map(same, ours, theirs))
    if isinstance(ours, dict):
        return (list(ours) == list(theirs)
                and all(same(ours[key], theirs[key]) for key in ours))
    return ours == theirs


def check_same_answers(agent: str, case: str) -> None:
    """A ratio means nothing unless run() and the baseline return the same objects.
    (Only the key order may differ: the module sorts keys, json keeps text order.)"""
    def sort_keys(value):
        if isinstance(value, dict):
            return {key: sort_keys(value[key]) for key in sorted(value)}
        if isinstance(value, list):
            return [sort_keys(item) for item in value]
        return value
    ours = tavik_run(agent, PROMPT)
    theirs = tuple(sort_keys(list(pure_python(agent, PROMPT))))
    if not same(ours, theirs):
        raise SystemExit(f"[bench_run] {case}: run() and pure Python return different objects")


def row(case: str, figure: str, kind: str, value: float) -> dict:
    bound = TARGETS.get((case, kind))
    entry = {"case": case, "figure": figure, "value": value, "target": None, "status": ""}
    if bound is not None:
        entry["target"] = f"≤ {bound}"
        entry["status"] = "pass" if value <= bound else "miss"
    return entry


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", required=True, help="the benchmark agent executable")
    parser.add_argument("--stream", help="ASCII event stream file (bench/make_event_stream.py)")
    parser.add_argument("--unicode-stream", help="the same stream with non-ASCII words")
    parser.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS,
                        help="directory with twitter.json, citm_catalog.json and canada.json "
                             "(default: $TAVIK_BENCH_CORPUS, else ../shared/corpus beside the "
                             "checkout; here %(default)s)")
    parser.add_argument("--work", default="build/bench", help="where prepared outputs go")
    parser.add_argument("--rounds", type=int, default=7, help="rounds per case (median taken)")
    parser.add_argument("--stream-rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=1000, help="calls per round, one-line case")
    parser.add_argument("--corpus-calls", type=int, default=20, help="calls per round, corpus")
    parser.add_argument("--rss-runs", type=int, default=3, help="fresh processes per figure")
    parser.add_argument("--fresh-runs", type=int, default=7,
                        help="fresh processes per figure of the module's own work")
    parser.add_argument("--scaling", nargs="+", type=Path, default=[], metavar="STREAM",
                        help="also time run() and the loops on each of these streams, in "
                             "milliseconds per MiB, to show how the cost grows with the size")
    parser.add_argument("--only-scaling", action="store_true",
                        help="time only the --scaling streams (no corpus needed)")
    parser.add_argument("--json-out", help="write the figures here as JSON")
    parser.add_argument("--child-rss", choices=("run", "pure", "floor"), help=argparse.SUPPRESS)
    parser.add_argument("--child-time", choices=tuple(FRESH), help=argparse.SUPPRESS)
    parser.add_argument("--output-file", help=argparse.SUPPRESS)
    options = parser.parse_args()
    agent = os.path.abspath(options.agent)
    if options.child_rss:
        return child_rss(options.child_rss, agent, options.output_file)
    if options.child_time:
        return child_time(options.child_time, agent, options.output_file)

    if options.only_scaling:
        os.environ["TAVIK_BIN"] = agent
        scaling = {str(path): scaling_figures(agent, path, options.stream_rounds)
                   for path in options.scaling}
        if options.json_out:
            Path(options.json_out).write_text(json.dumps({"rows": [], "raw": {},
                                                          "scaling": scaling}, indent=1))
        return 0
    missing = missing_corpus(options.corpus)
    if missing:
        parser.error(f"the corpus directory {options.corpus} lacks {', '.join(missing)}: "
                     "name the directory with --corpus or TAVIK_BENCH_CORPUS")
    os.environ["TAVIK_BIN"] = agent
    outputs = write_prepared_outputs(Path(options.work), options.corpus)
    if options.stream:
        outputs["stream-ascii"] = Path(options.stream)
    if options.unicode_stream:
        outputs["stream-unicode"] = Path(options.unicode_stream)

    rows = []
    raw = {}
    for case, output_file in outputs.items():
        os.environ["BENCH_AGENT_OUTPUT_FILE"] = str(output_file)
        check_same_answers(agent, case)
        variants = {"run": tavik_run, "pure": pure_python}
        calls, rounds = options.corpus_calls, options.rounds
        if case == "one-line":
            variants["floor"] = spawn_floor()
            variants["capture"] = spawn_and_capture()
            calls = options.calls
        elif case.startswith("stream"):
            events = pure_python(agent, PROMPT)[1]
            compact = json.dumps(events, separators=(",", ":"), ensure_ascii=False)
            del events
            variants["floor"] = capture_and_load_floor(compact)
            variants["run-nogc"] = without_collector(tavik_run)
            variants["floor-nogc"] = without_collector(variants["floor"])
            if orjson is not None:
                variants["orjson"] = orjson_per_line
                variants["orjson-nogc"] = without_collector(orjson_per_line)
            calls, rounds = 1, options.stream_rounds
        times = time_rounds(variants, (agent, PROMPT), calls, rounds)
        if case.startswith("stream"):
            for name, values in time_fresh(agent, output_file, options.fresh_runs).items():
                times["fresh-" + name] = values
        medians = {name: statistics.median(values) for name, values in times.items()}
        raw[case] = {"seconds_per_call": times, "median": medians, "calls": calls,
                     "bytes": output_file.stat().st_size}
        rows.append(row(case, "time run / pure Python", "pure", medians["run"] / medians["pure"]))
        if "floor" in medians:
            rows.append(row(case, "time run / floor", "floor", medians["run"] / medians["floor"]))
            rows.append(row(case, "time floor / pure Python (bound of the first)", "",
                            medians["floor"] / medians["pure"]))
        if "capture" in medians:
            rows.append(row(case, "time run / spawn and capture", "",
                            medians["run"] / medians["capture"]))
        if "orjson" in medians:
            # Each side under the same conditions: the collector on for both,
            # or disabled around the call for both.
            rows.append(row(case, "time run / orjson per line", "",
                            medians["run"] / medians["orjson"]))
            rows.append(row(case, "time run / orjson per line, the collector disabled around "
                                  "both", "", medians["run-nogc"] / medians["orjson-nogc"]))
        if "run-nogc" in medians:
            rows.append(row(case, "time run, collector disabled by the caller / run", "",
                            medians["run-nogc"] / medians["run"]))
            rows.append(row(case, "time run / floor, the collector disabled around both", "",
                            medians["run-nogc"] / medians["floor-nogc"]))
        if "fresh-own" in medians:
            capture_time = medians["fresh-capture"]
            rows.append(row(case, "own work (json.loads = identity) / capture, fresh "
                                  "interpreter", "own", medians["fresh-own"] / capture_time))
            rows.append(row(case, "run(prompt, False) / capture, fresh interpreter",
                            "no-events", medians["fresh-no-events"] / capture_time))
        if case != "one-line":
            peaks = {kind: statistics.median(peak_rss_delta(kind, agent, output_file)
                                             for _ in range(options.rss_runs))
                     for kind in ("run", "pure", "floor")}
            raw[case]["peak_rss_bytes"] = peaks
            rows.append(row(case, "peak RSS run / pure Python", "rss", peaks["run"] / peaks["pure"]))
            rows.append(row(case, "peak RSS floor (events text + json.loads) / pure Python "
                                  "(bound of the first)", "", peaks["floor"] / peaks["pure"]))
            rows.append(row(case, "peak RSS run / floor", "", peaks["run"] / peaks["floor"]))
        print_case(case, raw[case], rows)

    scaling = {str(path): scaling_figures(agent, path, options.stream_rounds)
               for path in options.scaling}
    if options.json_out:
        Path(options.json_out).write_text(json.dumps({"rows": rows, "raw": raw,
                                                      "scaling": scaling}, indent=1))
    return 0


def scaling_figures(agent: str, output_file: Path, rounds: int) -> dict:
    """Milliseconds per MiB of output for _tavik.run(), tavik.run() and the
    loops, the collector on and off: a cost that grows faster than the output
    shows in these."""
    os.environ["BENCH_AGENT_OUTPUT_FILE"] = str(output_file)
    variants = {"run": tavik_run, "run-nogc": without_collector(tavik_run),
                "pure": pure_python, "pure-nogc": without_collector(pure_python)}
    try:
        import tavik  # noqa: F401
    except ImportError:  # a module built without the package: its rows are left out
        pass
    else:
        variants["package"] = package_run
        variants["package-nogc"] = without_collector(package_run)
    if orjson is not None:
        variants["orjson"] = orjson_per_line
        variants["orjson-nogc"] = without_collector(orjson_per_line)
    mib = output_file.stat().st_size / 2**20
    times = time_rounds(variants, (agent, PROMPT), 1, rounds)
    figures = {name: statistics.median(values) * 1e3 / mib for name, values in times.items()}
    print(f"scaling, {output_file.name} ({mib:.1f} MiB), ms per MiB: "
          + ", ".join(f"{name} {value:.1f}" for name, value in figures.items()), flush=True)
    return {"mib": mib, "ms_per_mib": figures}


def print_case(case: str, figures: dict, rows: list) -> None:
    medians = ", ".join(f"{name} {seconds * 1e3:.3f} ms" for name, seconds in figures["median"].items())
    print(f"{case} ({figures['bytes']} bytes, {figures['calls']} calls/round): {medians}")
    if "peak_rss_bytes" in figures:
        peaks = ", ".join(f"{name} {size / 2**20:.1f} MiB"
                          for name, size in figures["peak_rss_bytes"].items())
        print(f"  peak RSS: {peaks}")
    for entry in rows:
        if entry["case"] == case:
            target = f"  target {entry['target']}: {entry['status']}" if entry["target"] else ""
            print(f"  {entry['figure']}: {entry['value']:.3f}{target}")
    sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
