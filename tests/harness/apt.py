"""Installing the Debian packages that the stages need (each session's
are declared beside it in noxfile.py: tests/harness/stages.py).

As root, what is missing is installed with one `apt-get update` and one
quiet `apt-get install`. Otherwise nothing is installed, and the exception
names the missing packages and the command that installs them.
"""

from __future__ import annotations

import os
import shutil
import subprocess

# What the driver needs before any session: pip and venv for nox.
BOOTSTRAP_PACKAGES = ("python3-pip", "python3-venv")
# Not needed by any stage: the benchmarks' baselines.
BENCH_PACKAGES = ("rapidjson-dev", "libsimdjson-dev", "libbenchmark-dev")


class Unavailable(Exception):
    """The packages cannot be installed here; the message is one line."""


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
