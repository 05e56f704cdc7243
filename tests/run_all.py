#!/usr/bin/env python3
"""Run the whole test suite.

First installs the Debian packages the stages need (as root, with apt-get),
or stops naming them. Then builds the wheel once, builds and runs the C++
tests, fuzzes the reader, writer and output reading for a bounded time, runs
the Python suite against a sanitized build, makes the release artefacts
(release/build_release.py: the sdist and the manylinux2014 wheel built from
it, with their checks), then for every CPython 3.9 or later found on PATH and
under pyenv makes a fresh virtual environment for each of the two wheels,
installs the wheel and the test dependencies into it and runs pytest there.
Fails when any stage fails or when no interpreter is found.

    python3 tests/run_all.py            # everything
    python3 tests/run_all.py --only 3.9 # one interpreter (plus the C++ tests)
    python3 tests/run_all.py --wheel build/release/dist/tavik-*.whl --skip-cpp \\
        --skip-fuzz --skip-sanitized    # the Python suite on a given wheel
"""

from __future__ import annotations

import argparse
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "suite"
RELEASE_DIST = ROOT / "build" / "release" / "dist"
MINIMUM = (3, 9)

# The Debian packages the stages need; .ci/run relies on this list too.
DEBIAN_PACKAGES = (
    # the wheels, the release checks (readelf, nm) and the sanitized build
    "build-essential", "cmake", "binutils",
    "googletest", "libgtest-dev",                 # C++ tests
    "clang", "libclang-rt-14-dev", "llvm",        # fuzzing
    "clang-format", "clang-tidy",                 # format and tidy checks
    "rapidjson-dev", "libsimdjson-dev", "libbenchmark-dev",  # the benchmarks' baselines
)


def log(message: str) -> None:
    print(f"[suite] {message}", flush=True)


def run(command, log_file=None, **kwargs) -> int:
    if log_file is None:
        return subprocess.call([str(part) for part in command], **kwargs)
    with open(log_file, "w") as out:
        return subprocess.call([str(part) for part in command], stdout=out,
                               stderr=subprocess.STDOUT, **kwargs)


def missing_debian_packages(names) -> list:
    missing = []
    for name in names:
        done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name],
                              capture_output=True, text=True)
        if done.returncode != 0 or done.stdout.split()[-1:] != ["installed"]:
            missing.append(name)
    return missing


def install_debian_packages(names) -> None:
    """Installs what is missing, or exits naming it and the command that installs it."""
    if not shutil.which("dpkg-query"):
        sys.exit("[suite] not a Debian system: install the equivalents of "
                 + " ".join(names) + " and run again")
    missing = missing_debian_packages(names)
    if not missing:
        return
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        sys.exit(f"[suite] missing Debian packages: {' '.join(missing)}; install them as root "
                 f"with: apt-get update && apt-get install -y {' '.join(missing)}")
    log("installing Debian packages: " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    steps = (["apt-get", "update", "-qq"],
             ["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing])
    for step in steps:
        done = subprocess.run(step, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout + done.stderr)
            sys.exit(f"[suite] '{' '.join(step)}' failed (status {done.returncode})")
    still = missing_debian_packages(missing)
    if still:
        sys.exit(f"[suite] apt-get did not install {' '.join(still)}")


def interpreter_version(path: str):
    try:
        out = subprocess.run(
            [path, "-c", "import sys, platform; print(platform.python_implementation(), "
                         "*sys.version_info[:3])"],
            capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    parts = out.stdout.split()
    if out.returncode != 0 or len(parts) != 4 or parts[0] != "CPython":
        return None
    return tuple(int(p) for p in parts[1:])


def find_interpreters():
    """One interpreter per minor version, preferring pyenv's builds."""
    candidates = []
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(pyenv_root, "versions", "*", "bin", "python3")))
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        if "shims" in directory:
            continue  # pyenv shims resolve to one of the versions above
        for path in sorted(glob.glob(os.path.join(directory, "python3*"))):
            if re.fullmatch(r"python3(\.\d+)?", os.path.basename(path)):
                candidates.append(path)
    found = {}
    for path in candidates:
        if not os.access(path, os.X_OK):
            continue
        version = interpreter_version(path)
        if version and version[:2] >= MINIMUM and version[:2] not in found:
            found[version[:2]] = (path, version)
    return [found[key] for key in sorted(found)]


def numpy_requirement(version) -> str:
    # numpy renamed its boolean scalar type from "bool_" to "bool" in 2.0:
    # the older interpreters test against 1.x, the newer against 2.x.
    return "numpy<2" if version[:2] <= (3, 10) else "numpy>=2"


def build_wheel(python: str) -> Path:
    wheelhouse = BUILD / "wheelhouse"
    shutil.rmtree(wheelhouse, ignore_errors=True)
    wheelhouse.mkdir(parents=True)
    log("building the wheel")
    if run([python, "-m", "pip", "wheel", "--no-deps", "--disable-pip-version-check",
            "-w", wheelhouse, ROOT]) != 0:
        sys.exit("[suite] the wheel did not build")
    wheels = list(wheelhouse.glob("*.whl"))
    if len(wheels) != 1:
        sys.exit(f"[suite] expected one wheel, found {wheels}")
    log(f"wheel: {wheels[0].name}")
    return wheels[0]


def cpp_tests(python: str) -> bool:
    log("the C++ side: both compilers, the C++ tests, clang-format and clang-tidy")
    return run([sys.executable, ROOT / "tests" / "run_cpp.py", "--python", python]) == 0


def release_build() -> Path | None:
    """The release artefacts and their checks; returns the manylinux wheel."""
    if run([sys.executable, ROOT / "release" / "build_release.py"]) != 0:
        return None
    wheels = list(RELEASE_DIST.glob(f"*manylinux2014_{os.uname().machine}.whl"))
    if len(wheels) != 1:
        log(f"expected one wheel in {RELEASE_DIST}, found {wheels}")
        return None
    return wheels[0]


def aarch64_tests(pytest_args) -> bool:
    """The Python suite on the release build's aarch64 wheel, under qemu."""
    log("the Python suite on the aarch64 wheel, in Debian's arm64 CPython under qemu")
    return run([sys.executable, ROOT / "tests" / "run_aarch64.py", "--", *pytest_args]) == 0


def python_tests(python: str, version, wheel: Path, kind: str, pytest_args) -> tuple:
    name = "cp{}.{}".format(*version[:2]) + (f"-{kind}" if kind else "")
    venv = BUILD / "venvs" / name
    log_file = BUILD / f"pytest-{name}.log"
    shutil.rmtree(venv, ignore_errors=True)
    started = time.monotonic()
    if run([python, "-m", "venv", venv], log_file) != 0:
        return name, False, log_file, 0.0
    venv_python = venv / "bin" / "python"
    # mypy 1.19 is the last release that installs on 3.9.
    requirements = ["pytest", "abi3audit", "mypy==1.19.1", numpy_requirement(version)]
    install = [venv_python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
               wheel, *requirements]
    with open(log_file, "a") as out:
        out.write(f"$ {' '.join(map(str, install))}\n")
        out.flush()
        if subprocess.call([str(p) for p in install], stdout=out, stderr=subprocess.STDOUT) != 0:
            return name, False, log_file, time.monotonic() - started
        env = dict(os.environ, TAVIK_WHEEL=str(wheel))
        command = [str(venv_python), "-m", "pytest", "-q", "-p", "no:cacheprovider",
                   str(ROOT / "tests" / "python"), *pytest_args]
        out.write(f"$ {' '.join(command)}\n")
        out.flush()
        # From a neutral directory, so the installed wheel is what gets imported.
        status = subprocess.call(command, stdout=out, stderr=subprocess.STDOUT, env=env,
                                 cwd=str(BUILD))
    return name, status == 0, log_file, time.monotonic() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", action="append", default=[],
                        help="test only this minor version, e.g. 3.9 (repeatable)")
    parser.add_argument("--skip-cpp", action="store_true", help="skip the C++ tests")
    parser.add_argument("--skip-fuzz", action="store_true", help="skip the bounded fuzzing runs")
    parser.add_argument("--skip-sanitized", action="store_true",
                        help="skip the suite under AddressSanitizer and UBSan")
    parser.add_argument("--skip-release", action="store_true",
                        help="skip the release build and the Python suite on its wheel")
    parser.add_argument("--fuzz-seconds", type=int, default=60,
                        help="how long each fuzz target runs (default 60)")
    parser.add_argument("--wheel", type=Path,
                        help="run the Python suite on this wheel only, instead of the ordinary "
                             "and the release wheel")
    parser.add_argument("pytest_args", nargs="*", help="extra arguments for pytest")
    options = parser.parse_args()

    install_debian_packages(DEBIAN_PACKAGES)
    interpreters = find_interpreters()
    if options.only:
        interpreters = [i for i in interpreters if "{}.{}".format(*i[1][:2]) in options.only]
    if not interpreters:
        log("no CPython 3.9 or later found")
        return 1
    log("interpreters: " + ", ".join("{}.{}.{}".format(*v) + f" ({p})" for p, v in interpreters))

    BUILD.mkdir(parents=True, exist_ok=True)
    failures = []
    stage_seconds = []

    def stage(name, action, *args):
        started = time.monotonic()
        outcome = action(*args)
        stage_seconds.append((name, time.monotonic() - started))
        if not outcome:
            failures.append(name)
        return outcome

    if options.wheel:
        wheels = [(options.wheel.resolve(), "")]
    else:
        wheels = [(stage("wheel", build_wheel, interpreters[0][0]), "")]
    if not options.skip_cpp:
        stage("C++ tests", cpp_tests, interpreters[0][0])
    if not options.skip_fuzz:
        log("fuzzing")
        stage("fuzzing", lambda: run([sys.executable, ROOT / "fuzz" / "run.py", "--seconds",
                                      options.fuzz_seconds]) == 0)
    if not options.skip_sanitized:
        log("the Python suite under AddressSanitizer and UBSan")
        stage("sanitized suite",
              lambda: run([sys.executable, ROOT / "tests" / "run_sanitized.py"]) == 0)
    if not options.wheel and not options.skip_release:
        log("the release build and its checks")
        release_wheel = stage("release build", release_build)
        if release_wheel:
            wheels.append((release_wheel, "manylinux"))
            stage("aarch64 suite under qemu", aarch64_tests, options.pytest_args)

    workers = min(len(interpreters) * len(wheels), max(1, (os.cpu_count() or 2) // 2), 5)
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        jobs = [pool.submit(python_tests, path, version, wheel, kind, options.pytest_args)
                for wheel, kind in wheels for path, version in interpreters]
        results = [job.result() for job in jobs]
    stage_seconds.append(("pytest, all interpreters and wheels", time.monotonic() - started))
    for name, ok, log_file, seconds in results:
        print(f"\n===== pytest on {name}: {'ok' if ok else 'FAILED'} ({seconds:.0f} s) =====")
        print(Path(log_file).read_text(errors="replace"), end="")
        if not ok:
            failures.append(f"pytest on {name}")

    passed = len(results) - sum(1 for r in results if not r[1])
    print()
    for name, seconds in stage_seconds:
        log(f"{seconds:7.1f} s  {name}")
    log(f"pytest runs: {passed} passed, {len(results) - passed} failed")
    if failures:
        log("FAILED: " + ", ".join(failures))
        return 1
    log("all stages passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
