"""A Debian sid tree with the CPython releases that this machine lacks.

Debian's unstable suite packages the newest interpreters (3.14 and 3.15),
well before a stable release has them. `nox -s sid-tree` makes the tree once
per machine with debootstrap (variant minbase, from the Debian archive that
apt is configured with) under build/sid/tree, and makes it again when it is
missing or was left half-made (`nox -s sid-tree -- --rebuild` makes it
afresh). The tree needs no network access of its own: the test dependencies
are fetched by this machine's pip, for the tree's interpreters.

Each sid session runs in a folder of its own inside the tree, so that they
can run side by side. Every command inside runs through chroot in a mount
namespace of its own with /proc mounted in it: the kernel unmounts it when
the last process of the command ends, however it ends, and the sessions'
runs do not share it.
debootstrap runs in one too, for the /proc and /sys it mounts in the tree.

Needs root (debootstrap, chroot and the namespaces) and the debootstrap package.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

from . import BUILD, ROOT, folder_name, locks, requirements
from .commands import output, run
from .debian import apt_sources, host_codename
from .pysuite import pytest_command

VERSIONS = ("3.14", "3.15")
WORK = BUILD / "sid"
TREE = WORK / "tree"
SUITE = "sid"
# The interpreters, and what the tests need beside them: a C compiler and
# its C library headers for the preloaded libraries, nm and readelf for the
# build tests.
PACKAGES = (*(f"python{v}{part}" for v in VERSIONS for part in ("", "-venv")),
            "gcc", "libc6-dev", "binutils")
# Written last, so that a tree whose making was cut short is made again.
MARKER = TREE / ".tavik-tree"
INSIDE = Path("/opt/tavik")
PATH_INSIDE = "/usr/local/bin:/usr/bin:/bin"
# Found on this machine's PATH: the commands inside get the tree's.
CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"
UNSHARE = shutil.which("unshare") or "/usr/bin/unshare"
# Not handed to the commands inside: they name places of this machine.
DROPPED = ("TMPDIR", "VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "LD_LIBRARY_PATH")


def _signature() -> str:
    return f"{SUITE} {' '.join(PACKAGES)}\n"


def _host_path(inside) -> Path:
    return TREE / Path(inside).relative_to("/")


def _requirements_folder(version: str) -> Path:
    return INSIDE / "requirements" / f"cp{version.replace('.', '')}"


def _requirements_stamp(version: str) -> Path:
    # Written last, like the marker.
    return _host_path(_requirements_folder(version)) / ".requirements"


def _requirements_text(version: str) -> str:
    return "".join(f"{line}\n" for line in requirements.group_for("test", version))


def _debian_archive(session) -> tuple:
    """The URI of the archive that serves this machine's own release, and its keyring."""
    codename = host_codename()
    if codename is None:
        session.skip("no sid tree: not a Debian system (no VERSION_CODENAME in /etc/os-release)")
    for uris, suites, components, signed_by in apt_sources():
        if codename in suites and "main" in components and uris:
            keyring = signed_by if signed_by and os.path.isfile(signed_by) else None
            return uris[0], keyring
    session.error(f"no Debian archive for {codename} main in /etc/apt/sources.list(.d)")


def _mounted_inside(directory: Path) -> list:
    prefix = str(directory.resolve()) + "/"
    with open("/proc/self/mounts") as mounts:
        points = [line.split()[1] for line in mounts]
    return [point for point in points if point.startswith(prefix)]


def _remove(session, directory: Path) -> None:
    # Never walk into a mount left in the tree (by hand, or by a run before
    # the namespaces): a /proc or /sys there is this machine's own.
    for point in reversed(_mounted_inside(directory)):
        subprocess.run(["umount", "--lazy", point], check=False)
    if _mounted_inside(directory):
        session.error(f"cannot unmount what is mounted inside {directory}")
    shutil.rmtree(directory, ignore_errors=True)


def _make_tree(session, rebuild: bool) -> None:
    """The tree, unless a complete one is there."""
    if not rebuild and MARKER.is_file() and MARKER.read_text() == _signature():
        session.log(f"the tree is there: {TREE.relative_to(ROOT)}")
        return
    debootstrap = shutil.which("debootstrap")
    if debootstrap is None:
        session.error("debootstrap is not installed (Debian package debootstrap)")
    uri, keyring = _debian_archive(session)
    WORK.mkdir(parents=True, exist_ok=True)
    fresh = WORK / "tree.new"
    _remove(session, fresh)
    _remove(session, TREE)
    log_file = WORK / "debootstrap.log"
    log_file.write_text("")
    command = [debootstrap, "--variant=minbase", f"--include={','.join(PACKAGES)}",
               *([f"--keyring={keyring}"] if keyring else []), SUITE, fresh, uri]
    session.log(f"making the tree: {' '.join(map(str, command))} (log: {log_file})")
    started = time.monotonic()
    # In its own mount namespace: what it mounts in the tree goes with it,
    # also when it is killed. In the session's process group, which an
    # interruption ends.
    status = run([UNSHARE, "--mount", "--propagation", "private", *command], log_file,
                 stdin=subprocess.DEVNULL)
    if status != 0:
        tail = log_file.read_text(errors="replace").strip().splitlines()[-1:]
        session.error(f"debootstrap failed (status {status}; {log_file}): "
                      + (tail[0] if tail else ""))
    fresh.rename(TREE)
    MARKER.write_text(_signature())
    session.log(f"tree made in {time.monotonic() - started:.0f} s")


def _interpreters() -> dict:
    """{"3.14": (its path inside the tree, "3.14.1")} of each CPython in the tree."""
    found = {}
    for path in sorted(glob.glob(str(TREE / "usr" / "bin" / "python3.*"))):
        if not re.fullmatch(r"python3\.\d+", os.path.basename(path)):
            continue
        inside = "/" + os.path.relpath(path, TREE)
        try:
            version = output(_inside([inside, "-c", "import sys; print(*sys.version_info[:3])"]),
                             env=_environment({}))
        except subprocess.CalledProcessError:
            continue
        found[".".join(version.split()[:2])] = (inside, version.replace(" ", "."))
    return found


def _inside(command, cwd=None) -> list:
    """The command run inside the tree, with /proc for as long as it runs."""
    return [UNSHARE, f"--mount-proc={TREE / 'proc'}", CHROOT, TREE, "/usr/bin/env",
            *([f"--chdir={cwd}"] if cwd else []), *command]


def _environment(extra: dict) -> dict:
    env = {k: v for k, v in os.environ.items()
           if k not in DROPPED and not k.startswith(("PYENV", "PIP_", "NOX"))}
    env.update(PATH=PATH_INSIDE, HOME="/root", **extra)
    return env


def _glibc_version(python_inside: str) -> tuple:
    text = output(_inside([python_inside, "-c",
                           "import os; print(os.confstr('CS_GNU_LIBC_VERSION'))"]),
                  env=_environment({}))
    major, minor = re.search(r"(\d+)\.(\d+)", text).groups()
    return int(major), int(minor)


def _download_requirements(session, version: str, python_inside: str, rebuild: bool) -> None:
    """The wheels of the test dependencies for one of the tree's
    interpreters, fetched by this machine's pip."""
    stamp = _requirements_stamp(version)
    wanted = _requirements_text(version)
    if not rebuild and stamp.is_file() and stamp.read_text() == wanted:
        session.log(f"the test dependencies for {version} are there")
        return
    target = stamp.parent
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    major, minor = _glibc_version(python_inside)
    platforms = ["manylinux2014_x86_64", "manylinux_2_5_x86_64", "manylinux1_x86_64",
                 *(f"manylinux_{major}_{m}_x86_64" for m in range(17, minor + 1))]
    abi = f"cp{version.replace('.', '')}"
    session.run(sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check",
                "--only-binary=:all:", "-d", str(target), "--implementation", "cp",
                "--python-version", version, "--abi", abi, "--abi", "abi3", "--abi", "none",
                *(f"--platform={p}" for p in platforms), *requirements.group_for("test", version),
                external=True)
    stamp.write_text(wanted)


def _root_is_a_mount() -> bool:
    """False inside a chroot whose folder is no mount point: there unshare
    cannot make the new namespace's mounts private, and refuses to run."""
    try:
        with open("/proc/self/mountinfo") as mounts:
            return any(line.split()[4] == "/" for line in mounts)
    except (OSError, IndexError):
        return False


def _needs_root(session) -> None:
    if os.geteuid() != 0:
        session.skip("making and entering the Debian sid tree needs root")
    if not _root_is_a_mount():
        session.skip("the Debian sid tree's mounts need a private mount namespace, and this "
                     "root is no mount point (a chroot?), so unshare cannot make one")


def prepare(session) -> None:
    """The tree and the test dependencies of its interpreters. Sessions
    started at once wait for the one that makes them, and reuse them."""
    _needs_root(session)
    rebuild = "--rebuild" in session.posargs
    with locks.held("sid-tree"):
        _make_tree(session, rebuild)
        found = _interpreters()
        missing = [version for version in VERSIONS if version not in found]
        if missing:
            session.error(f"the tree has no CPython {', '.join(missing)}; remake it with "
                          "nox -s sid-tree -- --rebuild")
        for version in VERSIONS:
            inside, full = found[version]
            session.log(f"CPython {full} ({inside})")
            _download_requirements(session, version, inside, rebuild)


def _run_folder(session) -> Path:
    return INSIDE / "runs" / folder_name(session.name)


def _copy_sources(destination: Path) -> None:
    """The repository's files as the working tree has them."""
    target = _host_path(destination)
    listed = output(["git", "-C", ROOT, "ls-files", "-z"]).split("\0")
    for name in filter(None, listed):
        source = ROOT / name
        if source.is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target / name)


def run_suite(session, version: str, wheel_path) -> None:
    """The Python suite on the tree's CPython `version`, in a fresh virtual
    environment in this session's own folder inside the tree."""
    _needs_root(session)
    with locks.held("sid-tree"):  # a tree being made is waited for
        python_inside = f"/usr/bin/python{version}"
        ready = (MARKER.is_file() and MARKER.read_text() == _signature()
                 and _host_path(python_inside).exists()
                 and _requirements_stamp(version).is_file()
                 and _requirements_stamp(version).read_text() == _requirements_text(version))
    if not ready:
        session.error(f"the sid tree or its test dependencies for {version} are not there: "
                      "run nox -s sid-tree first")
    started = time.monotonic()
    folder = _run_folder(session)
    shutil.rmtree(_host_path(folder), ignore_errors=True)
    _copy_sources(folder / "src")
    wheel_path = Path(wheel_path)
    # Under its own name: the tests read the tags from it.
    wheel = folder / "wheels" / wheel_path.name
    _host_path(wheel).parent.mkdir(parents=True)
    shutil.copy2(wheel_path, _host_path(wheel))
    work = folder / "work"
    _host_path(work).mkdir(parents=True)
    venv_python = folder / "venv" / "bin" / "python"

    def inside(*command, extra=None, cwd=None):
        session.run(*_inside(command, cwd), env=_environment(extra or {}),
                    include_outer_env=False, external=True)

    inside(python_inside, "-m", "venv", folder / "venv")
    inside(venv_python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
           "--no-index", "--find-links", _requirements_folder(version), wheel,
           *requirements.group_for("test", version))
    prepared = time.monotonic()
    # From a neutral directory, so the installed wheel is what gets imported.
    inside(*pytest_command(venv_python, folder / "src" / "tests" / "python", session.posargs),
           extra={"TAVIK_WHEEL": str(wheel)}, cwd=work)
    session.log(f"{prepared - started:.0f} s preparing, {time.monotonic() - prepared:.0f} s "
                "pytest")
