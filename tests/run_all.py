#!/usr/bin/env python3
"""Run the whole test suite.

First installs the Debian packages the stages need (as root, with apt-get),
or stops naming them. Then builds the wheel once, builds and runs the C++
tests, fuzzes the reader, writer and output reading for a bounded time, runs
the Python suite against a sanitized build, makes the release artefacts
(release/build_release.py: the sdist and the manylinux2014 wheel built from
it, with their checks), then for every CPython 3.9 or later found on PATH and
under pyenv makes a fresh virtual environment for each of the two wheels,
installs the wheel and the test dependencies into it and runs pytest there
(the highest one's run with the ordinary wheel also gets the "distributed"
and "checkers" groups, for the Dask and pyright tests, which skip elsewhere).
Fails when any stage fails or when no interpreter is found.

    python3 tests/run_all.py            # everything
    python3 tests/run_all.py --only 3.9 # one interpreter (plus the C++ tests)
    python3 tests/run_all.py --wheel build/release/dist/tavik-*.whl --skip-cpp \\
        --skip-fuzz --skip-sanitized    # the Python suite on a given wheel
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import glob
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import sid_tree
from cmake_tool import CMakeUnavailable, ensure_cmake

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "suite"
RELEASE_DIST = ROOT / "build" / "release" / "dist"
MINIMUM = (3, 9)

# The Debian packages each stage needs; only the chosen stages' are installed.
STAGE_PACKAGES = {
    # the compiler for the wheel and the tests' preloaded libraries; nm and
    # readelf for the build tests; pip, venv and the headers of the system's
    # own interpreter, which builds the wheel where no other is found
    "python": ("build-essential", "binutils", "python3-pip", "python3-venv", "python3-dev"),
    "cpp": ("build-essential", "googletest", "libgtest-dev", "clang", "libclang-rt-14-dev",
            "clang-format", "clang-tidy"),
    "fuzz": ("clang", "libclang-rt-14-dev", "llvm"),
    "sanitized": ("build-essential",),
    "release": ("binutils",),
    "sid": ("debootstrap",),
    # the debug build of the system's default CPython, and its venv module
    "debug": ("python3-dbg", "python3-venv"),
}
# Not needed by any stage of the suite: the benchmarks' baselines.
BENCH_PACKAGES = ("rapidjson-dev", "libsimdjson-dev", "libbenchmark-dev")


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


def cpp_tests_aarch64() -> bool:
    """The C++ tests built for aarch64 (the NEON code), under qemu. Without
    root the packages it needs cannot be installed: it says so and is skipped."""
    log("the C++ tests for aarch64, under qemu")
    status = run([sys.executable, ROOT / "tests" / "run_cpp_aarch64.py"])
    return status == 0 or (status == 2 and os.geteuid() != 0)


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


def dependency_group(name: str) -> list:
    """A dependency group of pyproject.toml. Read without tomllib, which the
    interpreters before 3.11 lack: a group is a plain list of quoted
    requirements, one a line."""
    text = (ROOT / "pyproject.toml").read_text()
    group = re.search(r"^\[dependency-groups\]$.*?^" + re.escape(name) + r" = \[(.*?)^\]", text,
                      re.M | re.S)
    if not group:
        sys.exit(f"[suite] pyproject.toml has no [dependency-groups] {name} list")
    return re.findall(r'^\s*"([^"]+)",', group.group(1), re.M)


PYTHON_VERSION_MARKER = re.compile(r"^(.*?);\s*python_version\s*(<=|>=|==|!=|<|>)\s*'(\d+)\.(\d+)'$")


def test_requirements(version, group: str = "test") -> list:
    """The requirements of a dependency group for one interpreter, its
    python_version markers decided here, so that a download for another
    interpreter gets the same."""
    chosen = []
    for requirement in dependency_group(group):
        marker = PYTHON_VERSION_MARKER.match(requirement)
        if not marker:
            chosen.append(requirement)
            continue
        name, operator, major, minor = marker.groups()
        here, bound = tuple(version[:2]), (int(major), int(minor))
        holds = {"<": here < bound, "<=": here <= bound, ">": here > bound, ">=": here >= bound,
                 "==": here == bound, "!=": here != bound}[operator]
        if holds:
            chosen.append(name.strip())
    return chosen


def python_tests(python: str, version, wheel: Path, kind: str, pytest_args,
                 dask: bool = False) -> tuple:
    """One pytest run in a fresh virtual environment. With dask, the run also
    installs the "distributed" and "checkers" groups, and its Dask and
    pyright tests fail when they cannot find them, rather than skip."""
    name = "cp{}.{}".format(*version[:2]) + (f"-{kind}" if kind else "")
    venv = BUILD / "venvs" / name
    log_file = BUILD / f"pytest-{name}.log"
    shutil.rmtree(venv, ignore_errors=True)
    started = time.monotonic()
    if run([python, "-m", "venv", venv], log_file) != 0:
        return name, False, log_file, 0.0
    venv_python = venv / "bin" / "python"
    install = [venv_python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
               wheel, *test_requirements(version),
               *(test_requirements(version, "distributed") + test_requirements(version, "checkers")
                 if dask else [])]
    with open(log_file, "a") as out:
        out.write(f"$ {' '.join(map(str, install))}\n")
        out.flush()
        if subprocess.call([str(p) for p in install], stdout=out, stderr=subprocess.STDOUT) != 0:
            return name, False, log_file, time.monotonic() - started
        env = dict(os.environ, TAVIK_WHEEL=str(wheel))
        env.pop("TAVIK_TEST_DASK", None)
        env.pop("TAVIK_TEST_PYRIGHT", None)
        if dask:
            env["TAVIK_TEST_DASK"] = env["TAVIK_TEST_PYRIGHT"] = "1"
        command = [str(venv_python), "-m", "pytest", "-q", "-p", "no:cacheprovider",
                   str(ROOT / "tests" / "python"), *pytest_args]
        out.write(f"$ {' '.join(command)}\n")
        out.flush()
        # From a neutral directory, so the installed wheel is what gets imported.
        status = subprocess.call(command, stdout=out, stderr=subprocess.STDOUT, env=env,
                                 cwd=str(BUILD))
    return name, status == 0, log_file, time.monotonic() - started


def version_text(version) -> str:
    return ".".join(map(str, version))


class SidStage:
    """CPython 3.14 and 3.15 from a Debian sid tree (tests/sid_tree.py): the
    tree and the test dependencies are made ready in the background while
    the other stages run, and the pytest runs join the shared pool."""

    def __init__(self, versions):
        self.versions = versions
        self.interpreters = []  # (path inside the tree, version, requirements folder)
        self.problem = None
        self.skipped = False  # the tree cannot be had here, as against failed
        self.log_file = BUILD / "sid-prepare.log"
        self.seconds = 0.0
        self._thread = None

    def start(self) -> None:
        import threading
        self._thread = threading.Thread(target=self._prepare, daemon=True)
        self._thread.start()

    def _prepare(self) -> None:
        started = time.monotonic()
        self.log_file.write_text("")
        try:
            sid_tree.make_tree()
            found = {v[:2]: path for path, v in sid_tree.interpreters()}
            missing = [v for v in self.versions if v not in found]
            if missing:
                raise sid_tree.TreeFailed(
                    "the tree has no CPython " + ", ".join(map(version_text, missing)))
            sid_tree.copy_sources()
            for version in self.versions:
                folder = sid_tree.download_requirements(found[version], version,
                                                        test_requirements(version), self.log_file)
                if folder is None:
                    raise sid_tree.TreeFailed(
                        f"pip could not fetch the test dependencies for {version_text(version)} "
                        f"({self.log_file})")
                self.interpreters.append((found[version], version, folder))
        except sid_tree.TreeUnavailable as error:
            self.problem, self.skipped, self.interpreters = str(error), True, []
        except (sid_tree.TreeFailed, OSError, subprocess.SubprocessError) as error:
            self.problem, self.interpreters = str(error), []
        self.seconds = time.monotonic() - started

    def wait(self) -> bool:
        self._thread.join()
        return self.problem is None

    def jobs(self, wheels, pytest_args):
        """(name, callable) for every interpreter and wheel."""
        for wheel, kind in wheels:
            wheel_inside = sid_tree.copy_wheel(wheel, kind)
            for path, version, folder in self.interpreters:
                name = "cp{}.{}-sid".format(*version) + (f"-{kind}" if kind else "")
                yield name, lambda name=name, path=path, version=version, folder=folder, \
                    wheel_inside=wheel_inside: self._run(name, path, version, wheel_inside,
                                                         folder, pytest_args)

    def _run(self, name, path, version, wheel_inside, folder, pytest_args) -> tuple:
        log_file = BUILD / f"pytest-{name}.log"
        log_file.write_text("")
        started = time.monotonic()
        try:
            ok = sid_tree.python_tests(path, name, wheel_inside, folder,
                                       test_requirements(version), pytest_args, log_file)
        except (OSError, subprocess.SubprocessError) as error:
            with open(log_file, "a") as out:
                out.write(f"[suite] {error}\n")
            ok = False
        return name, ok, log_file, time.monotonic() - started


def debug_interpreter():
    """(path, version) of the highest debug build of CPython among Debian's, or None."""
    found = []
    for path in glob.glob("/usr/bin/python3.*-dbg"):
        version = interpreter_version(path)
        if version and version[:2] >= MINIMUM:
            found.append((version, path))
    if not found:
        return None
    version, path = max(found)
    return path, version


def writable_build_directory() -> str | None:
    """None when build/ can be written here, else why not, in one line."""
    probe = ROOT / "build" / f".write-probe-{os.getpid()}"
    try:
        probe.parent.mkdir(parents=True, exist_ok=True)
        probe.write_text("")
        probe.unlink()
    except OSError as error:
        return f"cannot write to {probe.parent}: {error.strerror}; run the suite in a copy " \
               f"of the repository that you can write to"
    return None


def chosen_stages(options) -> list:
    stages = ["python"]
    # The tree needs root, without which the stage is skipped anyway.
    for stage, skipped in (("cpp", options.skip_cpp), ("fuzz", options.skip_fuzz),
                           ("sanitized", options.skip_sanitized),
                           ("release", options.skip_release or options.wheel),
                           ("sid", options.skip_sid or os.geteuid() != 0),
                           ("debug", options.skip_debug)):
        if not skipped:
            stages.append(stage)
    return stages


def stage_packages(stages) -> list:
    names = []
    for stage in stages:
        names += [name for name in STAGE_PACKAGES[stage] if name not in names]
    return names


def select(options, host):
    """The host interpreters, the sid versions and whether the debug run is
    wanted, as --only asks; a one-line reason when nothing is left."""
    sid_versions = [] if options.skip_sid else list(sid_tree.VERSIONS)
    if not options.only:
        if not host:
            return None, f"no CPython {version_text(MINIMUM)} or later found on PATH or under pyenv"
        return (host, sid_versions, not options.skip_debug), None
    wanted = set(options.only)
    chosen_host = [i for i in host if version_text(i[1][:2]) in wanted]
    chosen_sid = [v for v in sid_versions if version_text(v) in wanted]
    debug = not options.skip_debug and "debug" in wanted
    if chosen_host or chosen_sid or debug:
        return (chosen_host, chosen_sid, debug), None
    found = [version_text(v) for _, v in host] or ["none"]
    text = f"CPython {', '.join(found)} (PATH and pyenv)"
    if sid_versions:
        text += f"; {', '.join(map(version_text, sid_versions))} (Debian sid tree)"
    if not options.skip_debug:
        text += "; debug (the debug interpreter)"
    return None, f"--only {', '.join(options.only)}: no such interpreter; there are {text}"


def python_suites(wheels, interpreters, debug, sid, mounts, pytest_args, stage_seconds,
                  failures) -> list:
    """Every pytest run, in one pool: the debug interpreter's and the tree's
    (the slowest) first, then each host interpreter's with each wheel."""
    jobs = []
    if debug:
        path, version = debug
        jobs.append(lambda: python_tests(path, version, wheels[0][0], "debug", pytest_args))
    if sid:
        ready = sid.wait()
        stage_seconds.append(("sid tree and its test dependencies (in the background)",
                              sid.seconds))
        if ready:
            try:
                mounts.enter_context(sid_tree.proc_mounted())
            except (OSError, subprocess.SubprocessError) as error:
                sid.problem, ready = f"cannot mount /proc inside the tree: {error}", False
        if ready:
            jobs += [job for _, job in sid.jobs(wheels, pytest_args)]
        else:
            log(f"CPython {' and '.join(map(version_text, sid.versions))} (Debian sid tree): "
                f"not tested, {sid.problem}")
            if not sid.skipped:
                failures.append("sid tree")
    # The Dask and pyright tests run once: on the highest host interpreter,
    # with the ordinary wheel.
    dask_run = (interpreters[-1][0], wheels[0][0]) if interpreters else None
    if dask_run:
        log(f"the Dask and pyright tests: in the run on CPython {version_text(interpreters[-1][1])} with "
            f"{wheels[0][0].name}")
    jobs += [lambda p=p, v=v, w=w, k=k: python_tests(p, v, w, k, pytest_args,
                                                     dask=(p, w) == dask_run)
             for w, k in wheels for p, v in interpreters]
    if not jobs:
        return []
    workers = min(len(jobs), max(1, len(os.sched_getaffinity(0)) // 2), 5)
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = [job.result() for job in [pool.submit(job) for job in jobs]]
    stage_seconds.append(("pytest, all interpreters and wheels", time.monotonic() - started))
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", action="append", default=[],
                        help="test only this minor version, e.g. 3.9, or 'debug' for the debug "
                             "interpreter (repeatable)")
    parser.add_argument("--skip-cpp", action="store_true", help="skip the C++ tests")
    parser.add_argument("--skip-fuzz", action="store_true", help="skip the bounded fuzzing runs")
    parser.add_argument("--skip-sanitized", action="store_true",
                        help="skip the suite under AddressSanitizer and UBSan")
    parser.add_argument("--skip-release", action="store_true",
                        help="skip the release build and the Python suite on its wheel")
    parser.add_argument("--skip-sid", action="store_true",
                        help="skip CPython 3.14 and 3.15 in the Debian sid tree")
    parser.add_argument("--skip-debug", action="store_true",
                        help="skip the Python suite under a debug build of CPython")
    parser.add_argument("--fuzz-seconds", type=int, default=60,
                        help="how long each fuzz target runs (default 60)")
    parser.add_argument("--wheel", type=Path,
                        help="run the Python suite on this wheel only, instead of the ordinary "
                             "and the release wheel")
    parser.add_argument("pytest_args", nargs="*", help="extra arguments for pytest")
    options = parser.parse_args()

    problem = writable_build_directory()
    if problem:
        log(problem)
        return 1
    host = find_interpreters()
    selection, problem = select(options, host)
    if problem:
        log(problem)
        return 1
    interpreters, sid_versions, debug_wanted = selection
    stages = [stage for stage in chosen_stages(options)
              if (stage != "sid" or sid_versions) and (stage != "debug" or debug_wanted)]
    install_debian_packages(stage_packages(stages))
    if {"cpp", "fuzz", "sanitized"} & set(stages):
        try:
            ensure_cmake()  # on PATH for every stage that runs cmake
        except CMakeUnavailable as error:
            log(f"no CMake 3.26 or later: {error}")
            return 1
    # Building needs an interpreter even when only the tree's are tested.
    builder = (interpreters or host or [(sys.executable, None)])[0][0]
    if interpreters:
        log("interpreters: " + ", ".join(f"{version_text(v)} ({p})" for p, v in interpreters))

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

    sid = None
    if sid_versions:
        if os.geteuid() != 0:
            log("CPython " + " and ".join(map(version_text, sid_versions))
                + " (Debian sid tree): skipped, making and entering the tree needs root")
        else:
            sid = SidStage(sid_versions)
            sid.start()
    debug = None
    if debug_wanted:
        debug = debug_interpreter()
        if debug is None:
            log("the debug interpreter: skipped, no /usr/bin/python3.X-dbg (Debian: python3-dbg)")
        else:
            log(f"debug interpreter: {version_text(debug[1])} ({debug[0]})")

    if options.wheel:
        wheels = [(options.wheel.resolve(), "")]
    else:
        wheels = [(stage("wheel", build_wheel, builder), "")]
    if not options.skip_cpp:
        stage("C++ tests", cpp_tests, builder)
        stage("C++ tests for aarch64 under qemu", cpp_tests_aarch64)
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

    with contextlib.ExitStack() as mounts:
        results = python_suites(wheels, interpreters, debug, sid, mounts, options.pytest_args,
                                stage_seconds, failures)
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
