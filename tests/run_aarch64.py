#!/usr/bin/env python3
"""Run the Python suite on the aarch64 wheel, in Debian's arm64 CPython 3.11
under qemu user-mode emulation.

    python3 tests/run_aarch64.py                     # the release build's wheel
    python3 tests/run_aarch64.py --wheel PATH -- -k run -x

Installs qemu-user-static (as root, with apt-get) or stops naming it. Fetches
Debian 12's arm64 python3.11-minimal and libpython3.11-stdlib with everything
they depend on (with an apt setup of its own, nothing installed) and unpacks
them into build/aarch64/tree. build/aarch64/bin/python3 is a host script that
runs that interpreter under qemu-aarch64-static with -L tree, and names itself
as the interpreter (-0), so it is sys.executable and the tests' fresh
interpreters run emulated too; what they start (the fake agents, nm, readelf,
cc) runs natively. pytest, abi3audit, mypy and numpy come from PyPI as
aarch64 wheels, installed with the wheel under test into build/aarch64/site.
Correctness only: nothing timed under emulation means anything.
"""

from __future__ import annotations

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "aarch64"
TREE = WORK / "tree"
SITE = WORK / "site"
WRAPPER = WORK / "bin" / "python3"
RELEASE_DIST = ROOT / "build" / "release" / "dist"
RELEASE_TOOLS = ROOT / "build" / "release" / "tools"
QEMU = "qemu-aarch64-static"
PYTHON = "python3.11"
# numpy's and mypy's compiled parts need the C++ runtime.
DEBIAN_PACKAGES = ("python3.11-minimal", "libpython3.11-stdlib", "libstdc++6")
sys.path.insert(0, str(ROOT / "release"))
sys.path.insert(0, str(ROOT / "tests"))
from debian_packages import DebianPackages, FetchError  # noqa: E402
from run_all import test_requirements  # noqa: E402

# What the suite needs in the emulated interpreter, as for any 3.11.
TEST_REQUIREMENTS = tuple(test_requirements((3, 11)))


def log(message: str) -> None:
    print(f"[aarch64] {message}", flush=True)


def fail(message: str):
    sys.exit(f"[aarch64] {message}")


def ensure_qemu() -> str:
    found = shutil.which(QEMU)
    if found:
        return found
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        fail(f"{QEMU} is missing; install it as root with: "
             "apt-get update && apt-get install -y qemu-user-static")
    log("installing Debian packages: qemu-user-static")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for step in (["apt-get", "update", "-qq"],
                 ["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                  "qemu-user-static"]):
        done = subprocess.run(step, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout + done.stderr)
            fail(f"'{' '.join(step)}' failed (status {done.returncode})")
    return shutil.which(QEMU) or fail(f"apt-get did not install {QEMU}")


def make_tree() -> None:
    """The interpreter's files, unpacked afresh when Debian's packages change."""
    apt = DebianPackages(WORK / "apt", "arm64")
    try:
        debs = apt.download(DEBIAN_PACKAGES, with_dependencies=True)
    except FetchError as error:
        fail(str(error))
    stamp = WORK / "tree.debs"
    listed = "".join(f"{deb.name}\n" for deb in debs)
    if (TREE / "usr" / "bin" / PYTHON).exists() and stamp.exists() and stamp.read_text() == listed:
        return
    shutil.rmtree(TREE, ignore_errors=True)
    try:
        apt.unpack(debs, TREE)
    except FetchError as error:
        fail(str(error))
    # qemu's -L looks a path up in the tree first and on the host after it:
    # the directories the interpreter searches for packages must exist in the
    # tree, or it would import the host's.
    for directory in ("usr/local/lib/python3.11/dist-packages", "usr/lib/python3/dist-packages",
                      "usr/lib/python3.11/dist-packages"):
        (TREE / directory).mkdir(parents=True, exist_ok=True)
    stamp.write_text(listed)
    log(f"unpacked {len(debs)} Debian packages into {TREE.relative_to(ROOT)}")


def make_wrapper(qemu: str) -> None:
    WRAPPER.parent.mkdir(parents=True, exist_ok=True)
    WRAPPER.write_text("#!/bin/sh\n"
                       f'exec "{qemu}" -L "{TREE}" -0 "$0" "{TREE}/usr/bin/{PYTHON}" "$@"\n')
    WRAPPER.chmod(0o755)


def install(wheel: Path) -> None:
    """The wheel and the test requirements, as aarch64 wheels for 3.11."""
    shutil.rmtree(SITE, ignore_errors=True)
    # The release build's pinned pip where it is there; this interpreter's otherwise.
    tools = RELEASE_TOOLS / "bin" / "python"
    pip = [str(tools) if tools.exists() else sys.executable, "-m", "pip"]
    command = [*pip, "install", "--disable-pip-version-check", "--root-user-action=ignore",
               "--target", str(SITE), "--only-binary=:all:",
               "--implementation", "cp", "--python-version", "3.11",
               "--abi", "cp311", "--abi", "abi3", "--abi", "none",
               "--platform", "manylinux_2_17_aarch64", "--platform", "manylinux_2_28_aarch64",
               "--platform", "manylinux_2_36_aarch64", str(wheel), *TEST_REQUIREMENTS]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        fail("pip could not install the wheel and the test requirements for aarch64")
    installed = sorted(path.name for path in SITE.glob("*.dist-info"))
    log("installed for aarch64: " + ", ".join(name[:-len(".dist-info")] for name in installed))
    # Found by every emulated interpreter, as a site directory of its own.
    (TREE / "usr/local/lib/python3.11/dist-packages" / "tavik-tests.pth").write_text(
        f"{SITE}\n")


def check_interpreter() -> None:
    done = subprocess.run([str(WRAPPER), "-c", "import platform, sys, _tavik; "
                           "print(platform.machine(), sys.version.split()[0], sys.executable)"],
                          capture_output=True, text=True, cwd=WORK)
    words = done.stdout.split()
    if done.returncode != 0 or words[:1] != ["aarch64"] or words[2:] != [str(WRAPPER)]:
        fail("the emulated interpreter does not run: " + (done.stdout + done.stderr).strip())
    log(f"CPython {words[1]} on {words[0]} under qemu, sys.executable {words[2]}")


def aarch64_compiler() -> dict:
    """TAVIK_TEST_CC for the tests' preloaded libraries: zig's cc from the
    release build's tools, for aarch64. Without it those tests skip."""
    python = RELEASE_TOOLS / "bin" / "python"
    done = subprocess.run([str(python), "-c", "import os, ziglang; "
                           "print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"],
                          capture_output=True, text=True) if python.exists() else None
    if done is None or done.returncode != 0:
        log("no zig in build/release/tools: the tests with a preloaded library will skip")
        return {}
    zig = done.stdout.strip()
    return {"TAVIK_TEST_CC": f"{shlex.quote(zig)} cc -target aarch64-linux-gnu",
            "ZIG_GLOBAL_CACHE_DIR": str(WORK / "zig-cache"),
            "ZIG_LOCAL_CACHE_DIR": str(WORK / "zig-cache")}


def default_wheel() -> Path:
    wheels = sorted(RELEASE_DIST.glob("*manylinux_2_17_aarch64*.whl"))
    if len(wheels) != 1:
        fail(f"expected one aarch64 wheel in {RELEASE_DIST}, found {len(wheels)}: run "
             "release/build_release.py first, or pass --wheel")
    return wheels[0]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wheel", type=Path, help="the aarch64 wheel (default: the release "
                                                   "build's, in build/release/dist)")
    parser.add_argument("pytest_args", nargs="*", help="extra arguments for pytest")
    options = parser.parse_args()
    started = time.monotonic()
    wheel = (options.wheel or default_wheel()).resolve()
    qemu = ensure_qemu()
    WORK.mkdir(parents=True, exist_ok=True)
    make_tree()
    make_wrapper(qemu)
    install(wheel)
    check_interpreter()
    prepared = time.monotonic()
    log(f"pytest on {wheel.name}")
    command = [str(WRAPPER), "-m", "pytest", "-q", "-p", "no:cacheprovider",
               str(ROOT / "tests" / "python"), *options.pytest_args]
    # From a neutral directory, so the installed wheel is what gets imported.
    env = dict(os.environ, TAVIK_WHEEL=str(wheel), **aarch64_compiler())
    status = subprocess.call(command, env=env, cwd=WORK)
    finished = time.monotonic()
    log(f"{prepared - started:.0f} s preparing, {finished - prepared:.0f} s pytest: "
        + ("passed" if status == 0 else f"FAILED (status {status})"))
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
