#!/usr/bin/env python3
"""Build the fuzz targets with clang, replay the regression cases, then fuzz.

    python3 fuzz/run.py                 # 60 s per target, both at once
    python3 fuzz/run.py --seconds 600   # longer
    python3 fuzz/run.py --seconds 0     # build and replay only

Steps: build json_fuzzer and output_fuzzer (clang, libFuzzer, AddressSanitizer
and UndefinedBehaviorSanitizer) with the CMake presets fuzz and fuzz-portable,
in build/preset/fuzz and build/preset/fuzz-portable; replay every file under
fuzz/regressions/<target>/ and the benchmark documents of the shared corpus
folder whole; then run each target for the given time on its seeds
(fuzz/seeds/<target>/, plus the shared corpus documents copied in, and small
pieces of them) with a working corpus in fuzz/corpus-work/. Any failure, in
the replay or while fuzzing, fails the run; an input that made a target fail
is kept in build/preset/fuzz/artifacts/ and the run says how to turn it into a
regression case.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FUZZ = ROOT / "fuzz"
BUILD = ROOT / "build" / "preset" / "fuzz"
# Each build of the targets, by its preset (CMakePresets.json): the vector code
# this machine runs, and the portable code that the vector code is held to.
BUILDS = {"vector": (BUILD, "fuzz"), "portable": (ROOT / "build" / "preset" / "fuzz-portable",
                                                 "fuzz-portable")}
# target -> folder name under seeds/ and regressions/, and the longest input it
# generates (seed files longer than that are cut to it while fuzzing)
TARGETS = {"json_fuzzer": ("json", 8192), "output_fuzzer": ("output", 16384)}
FAILURE_PREFIXES = ("crash-", "leak-", "timeout-", "oom-")


def log(message: str) -> None:
    print(f"[fuzz] {message}", flush=True)


def shared_corpus() -> Path | None:
    candidates = [os.environ.get("TAVIK_SHARED_CORPUS"), ROOT.parent / "shared" / "corpus"]
    for candidate in candidates:
        if candidate and Path(candidate).is_dir():
            return Path(candidate)
    return None


def build(jobs: int, preset: str) -> bool:
    if shutil.which("clang++") is None:
        log("clang++ is not installed (Debian: clang libclang-rt-14-dev)")
        return False
    configure = ["cmake", "--preset", preset]
    compile_ = ["cmake", "--build", "--preset", preset, "--parallel", str(jobs)]
    for command in (configure, compile_):
        if subprocess.call(command, cwd=ROOT) != 0:
            log("the build failed")
            return False
    return True


def write_seed(folder: Path, name: str, data: bytes) -> None:
    (folder / name).write_bytes(data)


def pieces(document, limit: int):
    """Compact texts of values inside a document, each at most `limit` bytes."""
    stack = [document]
    while stack:
        value = stack.pop()
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
        if len(text) <= limit:
            yield text
            continue
        if isinstance(value, dict):
            stack.extend(list(value.values())[:8])
        elif isinstance(value, list):
            stack.extend(value[:8])


def prepare_seeds(corpus: Path | None) -> dict:
    """Seed folders per target: the committed seeds plus the shared documents."""
    seeds = {}
    for target, (name, max_len) in TARGETS.items():
        folder = BUILD / "seeds" / name
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for seed in sorted((FUZZ / "seeds" / name).iterdir()):
            shutil.copy(seed, folder / seed.name)
        seeds[target] = folder
    if corpus is None:
        log("no shared corpus folder found: fuzzing on the committed seeds only")
        return seeds
    for document_path in sorted(corpus.glob("*.json")):
        data = document_path.read_bytes()
        # Whole, as the files are: cut to max_len while fuzzing, read in full
        # by the replay step.
        write_seed(seeds["json_fuzzer"], document_path.name, data)
        document = json.loads(data)
        chosen = []
        for text in pieces(document, 2048):
            if len(text) > 16:
                chosen.append(text)
            if len(chosen) == 24:
                break
        for index, text in enumerate(chosen):
            write_seed(seeds["json_fuzzer"], f"{document_path.stem}-{index}", text)
        # As an agent's output: pieces as events, then a turn.result.
        lines = chosen[:12] + [b'{"type":"turn.result","result":' + chosen[0] + b"}"]
        write_seed(seeds["output_fuzzer"], f"{document_path.stem}-events", b"\n".join(lines) + b"\n")
    return seeds


def replay(binary: Path, files: list, label: str) -> bool:
    if not files:
        return True
    log(f"replaying {len(files)} {label} on {binary.name}")
    result = subprocess.run([str(binary), "-rss_limit_mb=4096", *map(str, files)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace")
    if result.returncode != 0:
        print(result.stdout[-20000:])
        log(f"FAILED: {binary.name} fails on one of the {label} (output above)")
        return False
    return True


def executed_units(log_text: str) -> str:
    match = re.search(r"stat::number_of_executed_units:\s*(\d+)", log_text)
    return match.group(1) if match else "?"


def fuzz(seconds: int, seeds: dict) -> bool:
    artifacts = BUILD / "artifacts"
    artifacts.mkdir(parents=True, exist_ok=True)
    logs = BUILD / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    before = set(artifacts.iterdir())
    running = []
    for variant, (build_dir, _) in BUILDS.items():
        for target, (name, max_len) in TARGETS.items():
            work = FUZZ / "corpus-work" / name
            work.mkdir(parents=True, exist_ok=True)
            command = [str(build_dir / "fuzz" / target), f"-max_total_time={seconds}",
                       f"-max_len={max_len}", "-timeout=30", "-rss_limit_mb=3072",
                       "-print_final_stats=1", f"-dict={FUZZ / 'json.dict'}",
                       f"-artifact_prefix={artifacts}/{name}-", str(work), str(seeds[target])]
            log_path = logs / f"{target}-{variant}.log"
            out = open(log_path, "w")
            out.write("$ " + " ".join(command) + "\n")
            out.flush()
            running.append((f"{target} ({variant})",
                            subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT),
                            out, log_path))
    log(f"fuzzing {', '.join(TARGETS)} with the {' and the '.join(BUILDS)} code for {seconds} s "
        "each, side by side")
    ok = True
    for target, process, out, log_path in running:
        status = process.wait()
        out.close()
        text = log_path.read_text(errors="replace")
        if status == 0:
            log(f"{target}: no failure in {executed_units(text)} inputs (log: {log_path})")
            continue
        ok = False
        print(text[-20000:])
        log(f"{target}: FAILED with status {status} (log: {log_path})")
    found = sorted(path for path in set(artifacts.iterdir()) - before
                   if path.name.split("-", 1)[-1].startswith(FAILURE_PREFIXES))
    for path in found:
        name, _, kind = path.name.partition("-")
        target = next(t for t, (n, _) in TARGETS.items() if n == name)
        log(f"failing input kept: {path}")
        log(f"  reproduce:  {BUILD / 'fuzz' / target} {path}  (or the portable build's)")
        log(f"  once fixed, keep it as a regression case:  cp {path} "
            f"{FUZZ / 'regressions' / name}/<what-it-shows>")
    return ok and not found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=60,
                        help="fuzzing time per target (default 60; 0 = build and replay only)")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 2),
                        help="parallel compile jobs (default: up to 4)")
    options = parser.parse_args()

    started = time.monotonic()
    for _, preset in BUILDS.values():
        if not build(options.jobs, preset):
            return 1
    corpus = shared_corpus()
    seeds = prepare_seeds(corpus)

    ok = True
    for variant, (build_dir, _) in BUILDS.items():
        for target, (name, _) in TARGETS.items():
            binary = build_dir / "fuzz" / target
            regressions = sorted(p for p in (FUZZ / "regressions" / name).glob("*") if p.is_file())
            ok = replay(binary, regressions, f"regression cases ({variant})") and ok
        if corpus is not None:
            documents = sorted(corpus.glob("*.json"))
            ok = replay(build_dir / "fuzz" / "json_fuzzer", documents,
                        f"shared corpus documents ({variant})") and ok
            ok = replay(build_dir / "fuzz" / "output_fuzzer",
                        sorted(seeds["output_fuzzer"].glob("*-events")),
                        f"shared corpus event streams ({variant})") and ok
    if ok and options.seconds > 0:
        ok = fuzz(options.seconds, seeds)
    log(f"{'all passed' if ok else 'FAILED'} in {time.monotonic() - started:.0f} s")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
