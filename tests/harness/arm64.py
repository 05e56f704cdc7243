"""The Python suite on the aarch64 wheel, in Debian's arm64 CPython 3.11
under qemu user-mode emulation.

Debian 12's arm64 python3.11-minimal and libpython3.11-stdlib, with
everything they depend on, are fetched (with an apt setup of their own,
nothing installed) and unpacked into build/aarch64/tree. build/aarch64/bin/
python3 is a host script that runs that interpreter under
qemu-aarch64-static with -L tree, and names itself as the interpreter (-0),
so it is sys.executable and the tests' fresh interpreters run emulated too;
what they start (the fake agents, nm, readelf, cc) runs natively. The test
dependencies come from PyPI as aarch64 wheels, installed by the session's
pip with the wheel under test into build/aarch64/site. Correctness only:
nothing timed under emulation means anything.
"""

from __future__ import annotations

import shlex
import shutil
import subprocess
import time
from pathlib import Path

from . import BUILD, ROOT, requirements, zig
from .debian import DebianPackages, FetchError
from .pysuite import pytest_command

WORK = BUILD / "aarch64"
TREE = WORK / "tree"
SITE = WORK / "site"
WRAPPER = WORK / "bin" / "python3"
QEMU = "qemu-aarch64-static"
PYTHON = "python3.11"
# numpy's and mypy's compiled parts need the C++ runtime.
DEBIAN_PACKAGES = ("python3.11-minimal", "libpython3.11-stdlib", "libstdc++6")


def _make_tree(session) -> None:
    """The interpreter's files, unpacked afresh when Debian's packages change."""
    apt = DebianPackages(WORK / "apt", "arm64")
    try:
        debs = apt.download(DEBIAN_PACKAGES, with_dependencies=True)
    except FetchError as error:
        session.error(str(error))
    stamp = WORK / "tree.debs"
    listed = "".join(f"{deb.name}\n" for deb in debs)
    if (TREE / "usr" / "bin" / PYTHON).exists() and stamp.exists() and stamp.read_text() == listed:
        return
    shutil.rmtree(TREE, ignore_errors=True)
    try:
        apt.unpack(debs, TREE)
    except FetchError as error:
        session.error(str(error))
    # qemu's -L looks a path up in the tree first and on the host after it:
    # the directories the interpreter searches for packages must exist in the
    # tree, or it would import the host's.
    for directory in ("usr/local/lib/python3.11/dist-packages", "usr/lib/python3/dist-packages",
                      "usr/lib/python3.11/dist-packages"):
        (TREE / directory).mkdir(parents=True, exist_ok=True)
    stamp.write_text(listed)
    session.log(f"unpacked {len(debs)} Debian packages into {TREE.relative_to(ROOT)}")


def _make_wrapper(qemu: str) -> None:
    WRAPPER.parent.mkdir(parents=True, exist_ok=True)
    WRAPPER.write_text("#!/bin/sh\n"
                       f'exec "{qemu}" -L "{TREE}" -0 "$0" "{TREE}/usr/bin/{PYTHON}" "$@"\n')
    WRAPPER.chmod(0o755)


def _install(session, wheel: Path) -> None:
    """The wheel and the test dependencies, as aarch64 wheels for 3.11."""
    shutil.rmtree(SITE, ignore_errors=True)
    session.run("python", "-m", "pip", "install", "-q", "--disable-pip-version-check",
                "--root-user-action=ignore", "--target", str(SITE), "--only-binary=:all:",
                "--implementation", "cp", "--python-version", "3.11",
                "--abi", "cp311", "--abi", "abi3", "--abi", "none",
                "--platform", "manylinux_2_17_aarch64", "--platform", "manylinux_2_28_aarch64",
                "--platform", "manylinux_2_36_aarch64", str(wheel),
                *requirements.group_for("test", "3.11"))
    installed = sorted(path.name[:-len(".dist-info")] for path in SITE.glob("*.dist-info"))
    session.log("installed for aarch64: " + ", ".join(installed))
    # Found by every emulated interpreter, as a site directory of its own.
    (TREE / "usr/local/lib/python3.11/dist-packages" / "tavik-tests.pth").write_text(
        f"{SITE}\n")


def _check_interpreter(session) -> None:
    done = subprocess.run([str(WRAPPER), "-c", "import platform, sys, _tavik; "
                           "print(platform.machine(), sys.version.split()[0], sys.executable)"],
                          capture_output=True, text=True, cwd=WORK)
    words = done.stdout.split()
    if done.returncode != 0 or words[:1] != ["aarch64"] or words[2:] != [str(WRAPPER)]:
        session.error("the emulated interpreter does not run: "
                      + " ".join((done.stdout + done.stderr).split()))
    session.log(f"CPython {words[1]} on {words[0]} under qemu, sys.executable {words[2]}")


def _compiler(session) -> dict:
    """TAVIK_TEST_CC for the tests' preloaded libraries: zig's cc, for aarch64."""
    session.install(zig.ZIGLANG)
    path = zig.path(Path(session.bin) / "python")
    return {"TAVIK_TEST_CC": f"{shlex.quote(str(path))} cc -target aarch64-linux-gnu",
            "ZIG_GLOBAL_CACHE_DIR": str(WORK / "zig-cache"),
            "ZIG_LOCAL_CACHE_DIR": str(WORK / "zig-cache")}


def run_suite(session, wheel_path) -> None:
    started = time.monotonic()
    wheel = Path(wheel_path).resolve()
    qemu = shutil.which(QEMU)
    if qemu is None:
        session.error(f"{QEMU} is missing (Debian package qemu-user-static)")
    WORK.mkdir(parents=True, exist_ok=True)
    _make_tree(session)
    _make_wrapper(qemu)
    _install(session, wheel)
    _check_interpreter(session)
    # The tests skip, saying why, what an emulated process cannot show.
    env = {"TAVIK_WHEEL": str(wheel), "TAVIK_TEST_EMULATOR": "qemu-user", **_compiler(session)}
    prepared = time.monotonic()
    session.log(f"pytest on {wheel.name}")
    # From a neutral directory, so the installed wheel is what gets imported.
    with session.chdir(WORK):
        session.run(*pytest_command(WRAPPER, ROOT / "tests" / "python", session.posargs),
                    env=env, external=True)
    session.log(f"{prepared - started:.0f} s preparing, {time.monotonic() - prepared:.0f} s "
                "pytest")
