"""The Debian packages the stages need, and installing them.

As root, what is missing is installed with one `apt-get update` and one
quiet `apt-get install`. Otherwise nothing is installed, and the exception
names the missing packages and the command that installs them.
"""

from __future__ import annotations

import os
import shutil
import subprocess

# By session: the name nox gives it up to the first "-" or "(".
STAGE_PACKAGES = {
    # The compiler for the wheel and the tests' preloaded libraries; nm and
    # readelf for the build tests; pip, venv and the headers of the system's
    # own interpreter, which builds the wheel where no other is found.
    "python": ("build-essential", "binutils", "python3-pip", "python3-venv", "python3-dev"),
    "cpp": ("build-essential", "googletest", "libgtest-dev", "clang", "libclang-rt-14-dev"),
    "lint": ("build-essential", "clang", "clang-format", "clang-tidy", "googletest",
             "libgtest-dev"),
    "cpp-aarch64": ("qemu-user-static", "libc6-arm64-cross", "googletest"),
    "fuzz": ("clang", "libclang-rt-14-dev", "llvm"),
    "sanitized": ("build-essential", "python3-dev"),
    "release": ("binutils",),
    "aarch64": ("qemu-user-static", "build-essential", "binutils"),
    "sid-tree": ("debootstrap",),
    # The debug build of the system's default CPython.
    "debug": ("python3-dbg", "python3-dev", "python3-venv"),
    # mkdocs and its plugins come from PyPI.
    "docs": (),
}
# What the driver needs before any session: pip and venv for nox.
BOOTSTRAP_PACKAGES = ("python3-pip", "python3-venv")
# Not needed by any stage: the benchmarks' baselines.
BENCH_PACKAGES = ("rapidjson-dev", "libsimdjson-dev", "libbenchmark-dev")


class Unavailable(Exception):
    """The packages cannot be installed here; the message is one line."""


def stage_of(session: str) -> str:
    """The key of STAGE_PACKAGES for a session's name."""
    for stage in sorted(STAGE_PACKAGES, key=len, reverse=True):
        if session == stage or session.startswith((stage + "-", stage + "(")):
            return stage
    return "python"  # wheel, tests-*, sid-* (the host builds their wheel)


def is_debian() -> bool:
    return shutil.which("dpkg-query") is not None


def missing(names) -> list:
    if not is_debian():
        return []
    absent = []
    for name in dict.fromkeys(names):
        done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name],
                              capture_output=True, text=True)
        if done.returncode != 0 or done.stdout.split()[-1:] != ["installed"]:
            absent.append(name)
    return absent


def install_command(names) -> str:
    return f"apt-get update && apt-get install -y {' '.join(names)}"


def install(names, log=print) -> None:
    """Installs those of the packages that are missing, or raises Unavailable."""
    if not is_debian():
        return  # elsewhere the stages say what they lack
    absent = missing(names)
    if not absent:
        return
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        raise Unavailable(f"missing Debian packages {' '.join(absent)}; install them as root "
                          f"with: {install_command(absent)}")
    log("installing Debian packages: " + " ".join(absent))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Sessions that run at once may install at once: wait for dpkg's lock.
    wait = ["-o", "DPkg::Lock::Timeout=600"]
    for step in (["apt-get", *wait, "update", "-qq"],
                 ["apt-get", *wait, "install", "-y", "-qq", "--no-install-recommends", *absent]):
        done = subprocess.run(step, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True)
        if done.returncode != 0:
            raise Unavailable(f"'{' '.join(step)}' failed (status {done.returncode}): "
                              + (done.stderr.strip().splitlines() or ["no output"])[-1])
    still = missing(absent)
    if still:
        raise Unavailable(f"apt-get did not install {' '.join(still)}")
