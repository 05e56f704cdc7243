"""The C++ tests cross-built for aarch64 by zig's clang, run under qemu by
ctest (the preset aarch64-cross and tests/cpp/aarch64-zig.cmake): this is
where the NEON code is tested on an x86-64 machine. Timings under emulation
say nothing."""

from __future__ import annotations

import shutil
from pathlib import Path

from . import BUILD, ROOT, zig
from .cpp import jobs

PRESET = "aarch64-cross"
# The sources of Debian's googletest package, built with the same compiler.
GOOGLETEST_SOURCE = Path("/usr/src/googletest")
# Where the preset's GTest_DIR points.
GOOGLETEST_PREFIX = BUILD / "preset" / "googletest-aarch64"
SYSROOT = Path("/usr/aarch64-linux-gnu")


def _environment(session) -> dict:
    """What the toolchain file reads, for configure, build and ctest alike."""
    qemu = shutil.which("qemu-aarch64-static")
    missing = [what for what, ok in (
        ("qemu-aarch64-static (qemu-user-static)", qemu),
        (f"{SYSROOT} (libc6-arm64-cross)", (SYSROOT / "lib" / "ld-linux-aarch64.so.1").exists()),
        (f"{GOOGLETEST_SOURCE} (googletest)", (GOOGLETEST_SOURCE / "CMakeLists.txt").exists()),
    ) if not ok]
    if missing:
        session.error(f"cannot cross-test for aarch64, missing: {', '.join(missing)}")
    session.install(zig.ZIGLANG)
    return {"TAVIK_ZIG": str(zig.path(Path(session.bin) / "python")), "TAVIK_QEMU": qemu,
            "TAVIK_AARCH64_SYSROOT": str(SYSROOT),
            "ZIG_GLOBAL_CACHE_DIR": str(BUILD / "preset" / "zig-cache")}


def _googletest(session, env: dict) -> None:
    """GoogleTest for aarch64, installed where the preset looks; once."""
    if (GOOGLETEST_PREFIX / "lib" / "cmake" / "GTest" / "GTestConfig.cmake").exists():
        session.log(f"GoogleTest for aarch64 is in {GOOGLETEST_PREFIX.relative_to(ROOT)}")
        return
    build = BUILD / "preset" / "googletest-aarch64-build"
    session.run("cmake", "-S", str(GOOGLETEST_SOURCE), "-B", str(build),
                f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'tests' / 'cpp' / 'aarch64-zig.cmake'}",
                "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_GMOCK=OFF", "-DINSTALL_GTEST=ON",
                "-DCMAKE_INSTALL_LIBDIR=lib", "-Wno-dev", env=env, external=True)
    session.run("cmake", "--build", str(build), "--parallel", jobs(), env=env, external=True)
    # Installed whole or not at all: the check above then means a usable one.
    partial = GOOGLETEST_PREFIX.with_name(GOOGLETEST_PREFIX.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    shutil.rmtree(GOOGLETEST_PREFIX, ignore_errors=True)
    session.run("cmake", "--install", str(build), "--prefix", str(partial), external=True)
    partial.rename(GOOGLETEST_PREFIX)


def build_and_test(session) -> None:
    env = _environment(session)
    _googletest(session, env)
    session.run("cmake", "--preset", PRESET, env=env, external=True)
    session.run("cmake", "--build", "--preset", PRESET, "--parallel", jobs(), env=env,
                external=True)
    session.run("ctest", "--preset", PRESET, "--parallel", jobs(), env=env, external=True)
