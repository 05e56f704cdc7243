#!/usr/bin/env python3
"""Build the C++ tests for aarch64 and run them under qemu.

    python3 tests/run_cpp_aarch64.py [--tests NAME ...]

Cross-compiles the C++ tests (and GoogleTest, from the sources Debian's
googletest package ships) with zig's clang for aarch64 and glibc 2.36 (the
C library of Debian's arm64 package, which the tests compare against as they
do on x86-64), with zig's libc++ linked in statically, and runs each test
executable under qemu-aarch64-static with that C library. This is where the
NEON code is tested on an x86-64 machine; timings under emulation say
nothing. (musl, which would allow a fully static build, defines stdout as an
expression, which a member of that name cannot survive, and words its system
error texts differently from glibc.)

It installs what it lacks: ziglang into a virtual environment under
build/aarch64, and (as root) the Debian packages qemu-user-static,
libc6-arm64-cross and googletest. When it cannot, it says so in one line and
exits with status 2. --tests builds and runs only the named test executables
(default: all; runner_test only where the kernel hands aarch64 executables to
qemu itself, see RUNS_ITSELF).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import venv
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "aarch64"
# The zig the release build is proven with.
ZIGLANG = "ziglang==0.17.1"
TARGET = "aarch64-linux-gnu.2.36"
# Debian's libc6-arm64-cross: the C library the executables load under qemu.
SYSROOT = Path("/usr/aarch64-linux-gnu")
GOOGLETEST_SOURCE = Path("/usr/src/googletest")
JOBS = str(min(4, os.cpu_count() or 2))
# Tests that start their own executable as a child: the kernel runs an
# aarch64 child only when qemu is registered for such executables
# (binfmt_misc); otherwise the child fails to start and the test fails.
RUNS_ITSELF = {"runner_test"}
BINFMT_ENTRY = Path("/proc/sys/fs/binfmt_misc/qemu-aarch64")


def log(message: str) -> None:
    print(f"[c++ aarch64] {message}", flush=True)


def cannot(message: str) -> None:
    print(f"[c++ aarch64] cannot run: {message}", flush=True)
    sys.exit(2)


def run(command, **kwargs) -> bool:
    return subprocess.call([str(part) for part in command], **kwargs) == 0


def debian_packages(packages: list) -> None:
    """Installs the missing Debian packages, as root only."""
    if os.geteuid() != 0:
        cannot(f"needs {' '.join(packages)}: apt-get install {' '.join(packages)}")
    log(f"installing {' '.join(packages)}")
    quiet = {"stdout": subprocess.DEVNULL}
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if not (run(["apt-get", "update", "-q"], env=env, **quiet) and
            run(["apt-get", "install", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", *packages],
                env=env, **quiet)):
        cannot(f"apt-get install {' '.join(packages)} failed")


def zig() -> Path:
    """The zig of the ziglang package, installed into build/aarch64/venv."""
    env_dir = WORK / "venv"
    python = env_dir / "bin" / "python"
    if not python.exists():
        venv.create(env_dir, with_pip=True)
    find = [python, "-c", "import os, ziglang; "
            "print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"]
    found = subprocess.run([str(part) for part in find], capture_output=True, text=True)
    if found.returncode != 0:
        log(f"installing {ZIGLANG} into {env_dir.relative_to(ROOT)}")
        if not run([python, "-m", "pip", "install", "-q", ZIGLANG]):
            cannot(f"pip install {ZIGLANG} failed")
        found = subprocess.run([str(part) for part in find], capture_output=True, text=True)
    return Path(found.stdout.strip())


def toolchain(zig_path: Path, qemu: str) -> Path:
    """A CMake toolchain file for zig's clang on aarch64, run through qemu."""
    tools = WORK / "bin"
    tools.mkdir(parents=True, exist_ok=True)
    # CMake takes the archiver as one program, not a command line.
    for tool in ("ar", "ranlib"):
        wrapper = tools / f"zig-{tool}"
        wrapper.write_text(f'#!/bin/sh\nexec "{zig_path}" {tool} "$@"\n')
        wrapper.chmod(0o755)
    caches = WORK / "zig-cache"
    path = WORK / "aarch64-zig.cmake"
    path.write_text(f"""\
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER "{zig_path}" cc -target {TARGET})
set(CMAKE_CXX_COMPILER "{zig_path}" c++ -target {TARGET})
set(CMAKE_AR "{tools / 'zig-ar'}")
set(CMAKE_RANLIB "{tools / 'zig-ranlib'}")
set(CMAKE_CROSSCOMPILING_EMULATOR "{qemu}" -L "{SYSROOT}")
set(ENV{{ZIG_GLOBAL_CACHE_DIR}} "{caches / 'global'}")
set(ENV{{ZIG_LOCAL_CACHE_DIR}} "{caches / 'local'}")
""")
    return path


def googletest(toolchain_file: Path) -> Path:
    """GoogleTest built from its sources with the same compiler; its CMake package."""
    prefix = WORK / f"googletest-{TARGET}"
    package = prefix / "lib" / "cmake" / "GTest"
    if (package / "GTestConfig.cmake").exists():
        return package
    build = WORK / f"googletest-build-{TARGET}"
    log("building GoogleTest")
    configure = ["cmake", "-S", GOOGLETEST_SOURCE, "-B", build,
                 f"-DCMAKE_TOOLCHAIN_FILE={toolchain_file}", "-DCMAKE_BUILD_TYPE=Release",
                 "-DBUILD_GMOCK=OFF", "-DINSTALL_GTEST=ON", f"-DCMAKE_INSTALL_PREFIX={prefix}",
                 "-Wno-dev"]
    quiet = {"stdout": subprocess.DEVNULL}
    if not (run(configure, **quiet) and run(["cmake", "--build", build, "-j", JOBS], **quiet) and
            run(["cmake", "--install", build], **quiet)):
        cannot("GoogleTest did not build for aarch64")
    return package


def binfmt_registered() -> bool:
    try:
        return BINFMT_ENTRY.read_text().startswith("enabled")
    except OSError:
        return False


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tests", nargs="+", metavar="NAME",
                        help="the test executables to build and run (default: all)")
    options = parser.parse_args()
    if not shutil.which("cmake"):
        cannot("cmake is not installed")
    missing = []
    if not shutil.which("qemu-aarch64-static"):
        missing.append("qemu-user-static")
    if not (SYSROOT / "lib" / "ld-linux-aarch64.so.1").exists():
        missing.append("libc6-arm64-cross")
    if not (GOOGLETEST_SOURCE / "CMakeLists.txt").exists():
        missing.append("googletest")
    if missing:
        debian_packages(missing)
    qemu = shutil.which("qemu-aarch64-static")
    if not qemu:
        cannot("qemu-aarch64-static is missing after installing qemu-user-static")

    toolchain_file = toolchain(zig(), qemu)
    gtest = googletest(toolchain_file)
    build = WORK / f"cpp-{TARGET}"
    log(f"building the C++ tests for {TARGET}")
    configure = ["cmake", "-S", ROOT, "-B", build, f"-DCMAKE_TOOLCHAIN_FILE={toolchain_file}",
                 f"-DGTest_DIR={gtest}", "-DCMAKE_BUILD_TYPE=Release",
                 "-DTAVIK_BUILD_MODULE=OFF", "-DTAVIK_BUILD_TESTS=ON", "-DTAVIK_WERROR=ON"]
    targets = ["--target", *options.tests] if options.tests else []
    if not (run(configure, stdout=subprocess.DEVNULL) and
            run(["cmake", "--build", build, "-j", JOBS, *targets])):
        log("the build failed")
        return 1

    tests_dir = build / "tests" / "cpp"
    names = options.tests or sorted(
        path.name for path in tests_dir.iterdir()
        if path.name.endswith("_test") and os.access(path, os.X_OK))
    if not options.tests and not binfmt_registered():
        skipped = sorted(RUNS_ITSELF.intersection(names))
        if skipped:
            log(f"not running {' '.join(skipped)}: qemu is not registered for aarch64 "
                f"executables ({BINFMT_ENTRY})")
        names = [name for name in names if name not in RUNS_ITSELF]
    failed = []
    for name in names:
        log(f"running {name} under qemu")
        if not run([qemu, "-L", SYSROOT, tests_dir / name, "--gtest_brief=1"], cwd=tests_dir):
            failed.append(name)
    log(f"{len(names) - len(failed)} passed, {len(failed)} failed"
        + (f": {' '.join(failed)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
