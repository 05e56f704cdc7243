#!/usr/bin/env python3
"""Build and run every benchmark, print the figures, write build/bench/report.md.

Builds what it needs under build/bench: the benchmark agent (bench/agent.c),
the event streams (bench/make_event_stream.py), a virtual environment with
the module installed from this tree, and the C++ benchmark (json_bench).
Every figure is a ratio of medians measured in the same run.

    python3 bench/run_all.py                # everything
    python3 bench/run_all.py --quick        # fewer repetitions
    python3 bench/run_all.py --skip-cpp     # only the end-to-end benchmark
    python3 bench/run_all.py --skip-python  # only the C++ benchmark
    python3 bench/run_all.py --no-install   # keep the module installed last time
    python3 bench/run_all.py --scaling      # also the cost per MiB at 4, 16 and 64 MiB
    python3 bench/run_all.py --skip-cpp --only-scaling --figure docs/scaling.png  # the site's figure
    python3 bench/run_all.py --package PY...  # also the package against _tavik, per interpreter

The corpus (twitter.json, citm_catalog.json and canada.json) is read from
--corpus DIR, else from $TAVIK_BENCH_CORPUS, else from ../shared/corpus
beside the checkout.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BUILD = ROOT / "build" / "bench"
DEFAULT_CORPUS = Path(os.environ.get("TAVIK_BENCH_CORPUS") or ROOT.parent / "shared" / "corpus")
JOBS = "4"
CORPUS_NAMES = ("twitter", "citm_catalog", "canada")
STREAMS = ("ascii", "unicode")
# The C++ figures: (numerator, denominator, bound, label); tavik must reach the bound.
CPP_RATIOS = (
    ("parse/tavik", "parse/rapidjson", 1.0, ""),
    ("parse/tavik", "parse/simdjson", 0.5, " (stretch)"),
    ("write/tavik", "write/rapidjson", 1.0, ""),
)
# On the streams' lines the reader must keep up with simdjson itself.
STREAM_RATIOS = (
    ("parse/tavik", "parse/rapidjson", 1.0, ""),
    ("parse/tavik", "parse/simdjson", 1.0, ""),
    ("write/tavik", "write/rapidjson", 1.0, ""),
)
# Throughputs on the streams: (benchmark, streams, least MB/s or None for
# context). The writer's target is its rate as run() uses it, on the document
# just read; the kept documents are out of cache, and that row shows what
# loading them from memory costs.
CPP_RATES = (
    ("write/tavik", STREAMS, None),
    ("write-as-run/tavik", STREAMS, 1500),
    ("utf8/tavik", ("unicode",), 8000),
    ("drain/tavik", STREAMS, 1200),
)


def log(message: str) -> None:
    print(f"[bench] {message}", flush=True)


def run(command, **kwargs) -> None:
    command = [str(part) for part in command]
    log("$ " + shlex.join(command))
    subprocess.run(command, check=True, **kwargs)


def stale(target: Path, *sources: Path) -> bool:
    return not target.exists() or any(s.stat().st_mtime > target.stat().st_mtime for s in sources)


def build_agent() -> Path:
    agent = BUILD / "agent"
    source = BENCH / "agent.c"
    if stale(agent, source):
        run([os.environ.get("CC", "cc"), "-O2", "-Wall", "-Wextra", "-o", agent, source])
    return agent


def event_stream(size_mib: int, charset: str) -> Path:
    generator = BENCH / "make_event_stream.py"
    path = BUILD / f"events-{charset}-{size_mib}m.jsonl"
    if stale(path, generator):
        run([sys.executable, generator, path, "--size-mib", size_mib, "--charset", charset])
    return path


def venv_dir(python: str) -> Path:
    """build/bench/venv for the interpreter running this, venv-3.X for another."""
    version = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    own = "%d.%d" % sys.version_info[:2]
    return BUILD / ("venv" if version == own else f"venv-{version}")


def install_module(python: str, install: bool) -> Path:
    venv = venv_dir(python)
    venv_python = venv / "bin" / "python"
    if not venv_python.exists():
        run([python, "-m", "venv", venv])
        # orjson serves only as a baseline of the benchmark.
        run([venv_python, "-m", "pip", "install", "-q", "scikit-build-core"])
    if subprocess.call([venv_python, "-c", "import orjson, matplotlib"],
                       stderr=subprocess.DEVNULL) != 0:
        # The dependency group "bench": orjson, a baseline whose rows are left
        # out when it cannot be had, and matplotlib for --figure. Groups need
        # pip 25.1 or later.
        subprocess.call([venv_python, "-m", "pip", "install", "-q", "-U", "pip"])
        subprocess.call([venv_python, "-m", "pip", "install", "-q", "--group",
                         f"{ROOT / 'pyproject.toml'}:bench"])
    if install or not list(venv.glob("lib/python*/site-packages/_tavik*")):
        # A kept build directory makes reinstalling after a change incremental;
        # symbols stay in the shared object so that profiles can name functions.
        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=JOBS)
        run([venv_python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
             "--force-reinstall",
             # The long form: the pip of a 3.9 venv does not know -C.
             "--config-settings", f"build-dir={BUILD / ('module-' + venv.name)}",
             "--config-settings", "install.strip=false", ROOT], env=env)
    return venv_python


def cpp_benchmark(corpus: Path, events: dict, agent: Path, repetitions: int,
                  min_time: float) -> tuple:
    build = BUILD / "cpp"
    run(["cmake", "-S", ROOT, "-B", build, "-DTAVIK_BUILD_MODULE=OFF", "-DTAVIK_BUILD_BENCH=ON",
         "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"],
        stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build, "-j", JOBS, "--target", "json_bench"])
    out = BUILD / "json_bench.json"
    streams = [part for charset, path in events.items()
               for part in ("--events", f"events-{charset}={path}")]
    run([build / "bench" / "json_bench", "--corpus", corpus, *streams, "--agent", agent,
         f"--benchmark_repetitions={repetitions}", f"--benchmark_min_time={min_time}",
         # Repetitions of all benchmarks in random order, so that a slow
         # spell of a shared machine does not fall on one side of a ratio.
         "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true", f"--benchmark_out={out}",
         "--benchmark_out_format=json"])
    medians = {}
    results = json.loads(out.read_text())
    context = {key: results["context"][key] for key in ("simdjson_implementation",)
               if key in results["context"]}
    for entry in results["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            # Benchmarks timed in wall time carry a suffix that the figures leave out.
            name = entry["run_name"].removesuffix("/real_time").removesuffix("/manual_time")
            medians[name] = entry["bytes_per_second"]
    rows = []
    names = [(name, CPP_RATIOS) for name in CORPUS_NAMES]
    names += [(f"events-{charset}", STREAM_RATIOS) for charset in events]
    for name, ratios in names:
        for numerator, denominator, bound, label in ratios:
            ours, theirs = medians[f"{numerator}/{name}"], medians[f"{denominator}/{name}"]
            value = ours / theirs
            rows.append({"case": f"json {name}",
                         "figure": f"{numerator} / {denominator.split('/')[1]} (speed)",
                         "value": value, "target": f"≥ {bound}{label}",
                         "status": "pass" if value >= bound else "miss"})
    for benchmark, charsets, least in CPP_RATES:
        for charset in charsets:
            key = f"{benchmark}/events-{charset}"
            if key not in medians:
                continue
            value = medians[key] / 1e6
            if least is None:
                rows.append({"case": f"json events-{charset}", "figure": f"{benchmark} MB/s",
                             "value": value, "target": "", "status": ""})
                continue
            rows.append({"case": f"json events-{charset}", "figure": f"{benchmark} MB/s",
                         "value": value, "target": f"≥ {least}",
                         "status": "pass" if value >= least else "miss"})
    return rows, medians, context


def python_benchmark(venv_python: Path, agent: Path, streams: dict, corpus: Path,
                     quick: bool, scaling: list, only_scaling: bool = False) -> tuple:
    out = BUILD / "bench_run.json"
    command = [venv_python, BENCH / "bench_run.py", "--agent", agent,
               "--stream", streams["ascii"], "--unicode-stream", streams["unicode"],
               "--corpus", corpus, "--work", BUILD, "--json-out", out]
    if scaling:
        command += ["--scaling", *scaling]
    if only_scaling:
        command.append("--only-scaling")
    if quick:
        command += ["--rounds", "3", "--stream-rounds", "3", "--calls", "200", "--rss-runs", "1",
                    "--fresh-runs", "3"]
    # From a neutral directory, so that the installed module is what gets imported.
    run(command, cwd=BUILD)
    figures = json.loads(out.read_text())
    return figures["rows"], figures["raw"], figures.get("scaling", {})


def package_wheel(install: bool) -> Path:
    """The wheel of this tree, as a user installs it: built into build/bench/wh."""
    wheels = BUILD / "wh"
    found = sorted(wheels.glob("tavik-*.whl"))
    if install or not found:
        for old in found:
            old.unlink()
        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=JOBS)
        run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", wheels, ROOT], env=env)
        found = sorted(wheels.glob("tavik-*.whl"))
    return found[-1]


def install_package(python: str, wheel: Path, install: bool) -> Path:
    """A virtual environment pkg-3.X with the wheel installed, for the interpreter."""
    version = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    venv = BUILD / f"pkg-{version}"
    venv_python = venv / "bin" / "python"
    if not venv_python.exists():
        run([python, "-m", "venv", venv])
    if install or not list(venv.glob("lib/python*/site-packages/tavik")):
        run([venv_python, "-m", "pip", "install", "-q", "--no-deps", "--force-reinstall", wheel])
    return venv_python


def package_benchmark(venv_python: Path, agent: Path, streams: dict, quick: bool) -> tuple:
    version = venv_python.parent.parent.name.removeprefix("pkg-")
    out = BUILD / f"bench_package-{version}.json"
    command = [venv_python, BENCH / "bench_package.py", "--agent", agent,
               "--stream", streams["ascii"], "--unicode-stream", streams["unicode"],
               "--work", BUILD, "--json-out", out]
    if quick:
        command += ["--rounds", "3", "--calls", "30", "--paused-calls", "10",
                    "--stream-rounds", "3", "--stall-rounds", "1", "--slow-rounds", "1",
                    "--rss-runs", "1"]
    run(command, cwd=BUILD)
    figures = json.loads(out.read_text())
    rows = [dict(entry, case=f"package {figures['python']}: {entry['case']}")
            for entry in figures["rows"]]
    return rows, figures["python"]


def cpu_model() -> str:
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def vector_extensions() -> str:
    """The vector instruction sets of the processor that bear on the figures:
    the UTF-8 check uses AVX2 and simdjson picks its kernel by them."""
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith(("flags", "Features")):
                flags = set(line.split(":", 1)[1].split())
                found = [name for name in ("avx2", "avx512f", "avx512bw", "avx512vbmi2", "asimd")
                         if name in flags]
                return ", ".join(found) or "none of avx2, avx512, asimd"
    return "unknown"


def markdown(rows: list, cpp_medians: dict, cpp_context: dict, python_raw: dict,
             scaling: dict, command: str, python_version: str) -> str:
    machine = (f"CPU: {cpu_model()} ({os.cpu_count()} threads; vector extensions: "
               f"{vector_extensions()})")
    if "simdjson_implementation" in cpp_context:
        machine += f"; simdjson kernel: {cpp_context['simdjson_implementation']}"
    lines = [
        f"Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M UTC}; "
        f"{machine}; Python {python_version}; command: `{command}`",
        "",
        "| case | figure | value | target | status |",
        "|---|---|---:|---|---|",
    ]
    for entry in rows:
        unit = f" {entry['unit']}" if entry.get("unit") else ""
        lines.append(f"| {entry['case']} | {entry['figure']} | {entry['value']:.3f}{unit} | "
                     f"{entry['target'] or ''} | {entry['status']} |")
    if python_raw:
        lines += ["", "End to end, median seconds per call (peak RSS above the baseline "
                      "after imports, one call in a fresh interpreter):", "",
                  "| case | output bytes | run | pure Python | floor | peak RSS run | "
                  "peak RSS pure Python |", "|---|---:|---:|---:|---:|---:|---:|"]
        for case, figures in python_raw.items():
            median = figures["median"]
            peaks = figures.get("peak_rss_bytes", {})
            floor = f"{median['floor'] * 1e3:.3f} ms" if "floor" in median else ""
            if "capture" in median:
                floor += f" (spawn and capture {median['capture'] * 1e3:.3f} ms)"
            rss = [f"{peaks[k] / 2**20:.1f} MiB" if k in peaks else "" for k in ("run", "pure")]
            lines.append(f"| {case} | {figures['bytes']} | {median['run'] * 1e3:.3f} ms | "
                         f"{median['pure'] * 1e3:.3f} ms | {floor} | {rss[0]} | {rss[1]} |")
        streams = {case: figures["median"] for case, figures in python_raw.items()
                   if "fresh-own" in figures["median"]}
        if streams:
            columns = (("run", "run"), ("floor", "floor"), ("pure", "pure Python"),
                       ("orjson", "orjson per line"),
                       ("run-nogc", "run, collector disabled"),
                       ("floor-nogc", "floor, collector disabled"),
                       ("orjson-nogc", "orjson per line, collector disabled"),
                       ("fresh-own", "own work (fresh)"),
                       ("fresh-no-events", "run(prompt, False) (fresh)"),
                       ("fresh-capture", "capture (fresh)"))
            lines += ["", "Streams, median seconds per call (fresh: one call in a fresh "
                          "interpreter; own work: json.loads replaced by the identity):", "",
                      "| case | " + " | ".join(title for _, title in columns) + " |",
                      "|---|" + "---:|" * len(columns)]
            for case, median in streams.items():
                cells = [f"{median[key]:.3f} s" if key in median else "" for key, _ in columns]
                lines.append(f"| {case} | " + " | ".join(cells) + " |")
    if scaling:
        names = list(next(iter(scaling.values()))["ms_per_mib"])
        lines += ["", "Scaling, median milliseconds per MiB of output (nogc: the collector "
                      "disabled around the call):", "",
                  "| stream | MiB | " + " | ".join(names) + " |",
                  "|---|---:|" + "---:|" * len(names)]
        for path, figures in scaling.items():
            cells = [f"{figures['ms_per_mib'][name]:.1f}" for name in names]
            lines.append(f"| {Path(path).name} | {figures['mib']:.1f} | " + " | ".join(cells) + " |")
    if cpp_medians:
        lines += ["", "C++, median MB/s (10^6 bytes; parse counts input bytes, write counts "
                      "the compact text tavik writes, run counts output bytes):", "",
                  "| benchmark | MB/s |", "|---|---:|"]
        for name, rate in sorted(cpp_medians.items()):
            lines.append(f"| {name} | {rate / 1e6:.0f} |")
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions and calls")
    parser.add_argument("--skip-cpp", action="store_true")
    parser.add_argument("--skip-python", action="store_true")
    parser.add_argument("--no-install", action="store_true",
                        help="do not reinstall the module into build/bench/venv")
    parser.add_argument("--python", default=sys.executable,
                        help="interpreter for the virtual environment (default: this one)")
    parser.add_argument("--scaling", action="store_true",
                        help="also time the ASCII stream at 4, 16 and 64 MiB, per MiB")
    parser.add_argument("--only-scaling", action="store_true",
                        help="of the end-to-end benchmark, only the scaling (implies --scaling)")
    parser.add_argument("--figure", type=Path, metavar="PNG",
                        help="draw the scaling figure into PNG (implies --scaling), with "
                             "bench/figure.py")
    parser.add_argument("--package", nargs="+", default=[], metavar="PYTHON",
                        help="also the public package against _tavik (bench/bench_package.py), "
                             "with the wheel of this tree in a virtual environment per "
                             "interpreter")
    parser.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS,
                        help="directory with twitter.json, citm_catalog.json and canada.json "
                             "(default: $TAVIK_BENCH_CORPUS, else ../shared/corpus beside the "
                             "checkout; here %(default)s)")
    options = parser.parse_args()
    if options.only_scaling or options.figure:
        options.scaling = True
    # The package benchmark and the scaling alone need no corpus.
    missing = [f"{name}.json" for name in CORPUS_NAMES
               if not (options.corpus / f"{name}.json").is_file()
               and not (options.skip_python and options.skip_cpp)
               and not (options.only_scaling and options.skip_cpp)]
    if missing:
        parser.error(f"the corpus directory {options.corpus} lacks {', '.join(missing)}: "
                     "name the directory with --corpus or TAVIK_BENCH_CORPUS")
    corpus = options.corpus.resolve()
    BUILD.mkdir(parents=True, exist_ok=True)

    rows, cpp_medians, cpp_context, python_raw, scaling = [], {}, {}, {}, {}
    python_version = platform.python_version()
    if not options.skip_python:
        venv_python = install_module(options.python, not options.no_install)
        python_version = subprocess.run(
            [venv_python, "-c", "import platform; print(platform.python_version())"],
            stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        streams = {charset: event_stream(64, charset) for charset in STREAMS}
        sizes = [event_stream(size, "ascii") for size in (4, 16, 64)] if options.scaling else []
        python_rows, python_raw, scaling = python_benchmark(venv_python, build_agent(), streams,
                                                            corpus, options.quick, sizes,
                                                            options.only_scaling)
        rows += python_rows
        if options.figure:
            machine = (f"{cpu_model()}, {os.cpu_count()} threads ({vector_extensions()}); "
                       f"Python {python_version}; "
                       f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}; "
                       f"medians of {3 if options.quick else 5} rounds")
            run([venv_python, BENCH / "figure.py", BUILD / "bench_run.json",
                 options.figure.resolve(), "--machine", machine])
    if options.package:
        wheel = package_wheel(not options.no_install)
        streams = {charset: event_stream(64, charset) for charset in STREAMS}
        versions = []
        for python in options.package:
            venv_python = install_package(python, wheel, not options.no_install)
            package_rows, version = package_benchmark(venv_python, build_agent(), streams,
                                                      options.quick)
            rows += package_rows
            versions.append(version)
        if options.skip_python:
            python_version = ", ".join(versions)
    if not options.skip_cpp:
        if not shutil.which("cmake"):
            sys.exit("[bench] cmake is needed for the C++ benchmark")
        # The same 64 MiB streams as the end-to-end figures: on a smaller one
        # the drain's fixed cost of starting the agent weighs more than it does there.
        streams = {charset: event_stream(64, charset) for charset in STREAMS}
        cpp_rows, cpp_medians, cpp_context = cpp_benchmark(
            corpus, streams, build_agent(), 3 if options.quick else 5,
            0.1 if options.quick else 0.5)
        rows += cpp_rows

    command = shlex.join(["python3", "bench/run_all.py", *sys.argv[1:]])
    report = markdown(rows, cpp_medians, cpp_context, python_raw, scaling, command,
                      python_version)
    (BUILD / "report.md").write_text(report)
    print()
    print(report)
    log(f"written to {BUILD / 'report.md'}")
    misses = [f"{e['case']}: {e['figure']}" for e in rows if e["status"] == "miss"]
    if misses:
        log("targets missed: " + "; ".join(misses))
    return 0


if __name__ == "__main__":
    sys.exit(main())
