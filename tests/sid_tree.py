"""A Debian sid tree with the CPython releases that this machine lacks.

Debian's unstable suite packages the newest interpreters (3.14 and 3.15),
well before a stable release has them. The tree is made once per machine
with debootstrap (variant minbase, from the Debian archive that apt is
configured with) under build/sid/tree, and made again when it is missing or
was left half-made. The Python suite runs in it through chroot, with /proc
mounted for the run and unmounted afterwards, also when the run fails.

The tree needs no network access of its own: the test dependencies are
fetched by this machine's pip, for the tree's interpreters, and installed
inside from those files.

    python3 tests/sid_tree.py            # make the tree, list its interpreters
    python3 tests/sid_tree.py --rebuild  # make it afresh

Needs root (debootstrap and chroot) and the debootstrap package.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "release"))
from debian_packages import apt_sources, host_codename  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "sid"
TREE = BUILD / "tree"
SUITE = "sid"
VERSIONS = ((3, 14), (3, 15))
# The interpreters, and what the tests need beside them: a C compiler and
# its C library headers for the preloaded libraries, nm and readelf for the
# build tests.
PACKAGES = (*(f"python{a}.{b}{part}" for a, b in VERSIONS for part in ("", "-venv")),
            "gcc", "libc6-dev", "binutils")
# Written last, so that a tree whose making was cut short is made again.
MARKER = TREE / ".tavik-tree"
INSIDE = Path("/opt/tavik")
PATH_INSIDE = "/usr/local/bin:/usr/bin:/bin"
# Found on this machine's PATH: the children get the tree's.
CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"


class TreeUnavailable(Exception):
    """The tree cannot be had on this machine; the message is one line saying why."""


class TreeFailed(Exception):
    """Making or preparing the tree went wrong; the message is one line."""


def log(message: str) -> None:
    print(f"[sid] {message}", flush=True)


def debian_archive() -> tuple:
    """The URI of the archive that serves this machine's own release, and its keyring."""
    codename = host_codename()
    if codename is None:
        raise TreeUnavailable("not a Debian system (no VERSION_CODENAME in /etc/os-release)")
    for uris, suites, components, signed_by in apt_sources():
        if codename in suites and "main" in components and uris:
            keyring = signed_by if signed_by and os.path.isfile(signed_by) else None
            return uris[0], keyring
    raise TreeUnavailable(f"no Debian archive for {codename} main in /etc/apt/sources.list(.d)")


def tree_signature() -> str:
    return f"{SUITE} {' '.join(PACKAGES)}\n"


def mounted_inside(directory: Path) -> list:
    prefix = str(directory.resolve()) + "/"
    with open("/proc/self/mounts") as mounts:
        points = [line.split()[1] for line in mounts]
    return [point for point in points if point.startswith(prefix)]


def remove_tree(directory: Path) -> None:
    # Never walk into a mount left over from a killed run: that would be
    # this machine's own /proc.
    for point in reversed(mounted_inside(directory)):
        subprocess.run(["umount", "--lazy", point], check=False)
    if mounted_inside(directory):
        raise TreeFailed(f"cannot unmount what is mounted inside {directory}")
    shutil.rmtree(directory, ignore_errors=True)


def make_tree(rebuild: bool = False) -> None:
    """Makes the tree unless a complete one is there; raises TreeUnavailable."""
    if os.geteuid() != 0:
        raise TreeUnavailable("needs root (debootstrap and chroot)")
    if not rebuild and MARKER.is_file() and MARKER.read_text() == tree_signature():
        return
    debootstrap = shutil.which("debootstrap")
    if debootstrap is None:
        raise TreeUnavailable("debootstrap is not installed (Debian package debootstrap)")
    uri, keyring = debian_archive()
    BUILD.mkdir(parents=True, exist_ok=True)
    fresh = BUILD / "tree.new"
    remove_tree(fresh)
    remove_tree(TREE)
    log_file = BUILD / "debootstrap.log"
    command = [debootstrap, "--variant=minbase", f"--include={','.join(PACKAGES)}",
               *([f"--keyring={keyring}"] if keyring else []), SUITE, str(fresh), uri]
    log(f"making the tree: {' '.join(command)}")
    started = time.monotonic()
    with open(log_file, "w") as out:
        status = subprocess.call(command, stdout=out, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
    if status != 0:
        tail = log_file.read_text(errors="replace").strip().splitlines()[-1:]
        raise TreeFailed(f"debootstrap failed (status {status}; {log_file}): "
                              + (tail[0] if tail else ""))
    fresh.rename(TREE)
    MARKER.write_text(tree_signature())
    log(f"tree made in {time.monotonic() - started:.0f} s")


def interpreters() -> list:
    """(path inside the tree, version) of each CPython in the tree."""
    found = []
    for path in sorted(glob.glob(str(TREE / "usr" / "bin" / "python3.*"))):
        if not re.fullmatch(r"python3\.\d+", os.path.basename(path)):
            continue
        inside = "/" + os.path.relpath(path, TREE)
        done = subprocess.run([CHROOT, str(TREE), inside, "-c",
                               "import sys; print(*sys.version_info[:3])"],
                              capture_output=True, text=True)
        if done.returncode == 0:
            found.append((inside, tuple(int(part) for part in done.stdout.split())))
    return sorted(found, key=lambda item: item[1])


def host_path(inside: Path) -> Path:
    return TREE / Path(inside).relative_to("/")


@contextlib.contextmanager
def proc_mounted():
    """/proc inside the tree for the duration of the block."""
    target = TREE / "proc"
    if str(target.resolve()) not in mounted_inside(TREE.parent):
        subprocess.run(["mount", "-t", "proc", "proc", str(target)], check=True)
    try:
        yield
    finally:
        if subprocess.run(["umount", str(target)]).returncode != 0:
            subprocess.run(["umount", "--lazy", str(target)])


def copy_sources() -> Path:
    """The repository's files as the working tree has them, inside the tree."""
    destination = INSIDE / "src"
    target = host_path(destination)
    shutil.rmtree(target, ignore_errors=True)
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], capture_output=True,
                            check=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        source = ROOT / name
        if source.is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target / name)
    return destination


def copy_wheel(wheel: Path, kind: str) -> Path:
    # Under its own name: the tests read the tags from it.
    destination = INSIDE / "wheels" / (kind or "ordinary") / wheel.name
    host_path(destination).parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(wheel, host_path(destination))
    return destination


def glibc_version(python_inside: str) -> tuple:
    done = subprocess.run([CHROOT, str(TREE), python_inside, "-c",
                           "import os; print(os.confstr('CS_GNU_LIBC_VERSION'))"],
                          capture_output=True, text=True, check=True)
    major, minor = re.search(r"(\d+)\.(\d+)", done.stdout).groups()
    return int(major), int(minor)


def download_requirements(python_inside: str, version, requirements, log_file) -> Path | None:
    """The wheels of the requirements for one of the tree's interpreters,
    fetched by this machine's pip; their folder inside the tree."""
    folder = INSIDE / "requirements" / "cp{}{}".format(*version[:2])
    target = host_path(folder)
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    major, minor = glibc_version(python_inside)
    platforms = ["manylinux2014_x86_64", "manylinux_2_5_x86_64", "manylinux1_x86_64",
                 *(f"manylinux_{major}_{m}_x86_64" for m in range(17, minor + 1))]
    abi = "cp{}{}".format(*version[:2])
    command = [sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check",
               "--only-binary=:all:", "-d", str(target), "--implementation", "cp",
               "--python-version", "{}.{}".format(*version[:2]), "--abi", abi, "--abi", "abi3",
               "--abi", "none", *(f"--platform={p}" for p in platforms), *requirements]
    with open(log_file, "a") as out:
        out.write(f"$ {' '.join(command)}\n")
        out.flush()
        if subprocess.call(command, stdout=out, stderr=subprocess.STDOUT) != 0:
            return None
    return folder


def environment(extra: dict) -> dict:
    """This process's environment, with what names places of this machine left out."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("TMPDIR", "VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "LD_LIBRARY_PATH")
           and not k.startswith(("PYENV", "PIP_"))}
    env.update(PATH=PATH_INSIDE, HOME="/root", **extra)
    return env


def chroot_call(command, out, env=None, cwd: Path | None = None) -> int:
    prefix = [CHROOT, str(TREE), "/usr/bin/env", *([f"--chdir={cwd}"] if cwd else [])]
    full = [*prefix, *map(str, command)]
    out.write(f"$ {' '.join(full)}\n")
    out.flush()
    return subprocess.call(full, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                           env=env or environment({}))


def python_tests(python_inside: str, venv_name: str, wheel_inside: Path, requirements_folder: Path,
                 requirements, pytest_args, log_file: Path) -> bool:
    """The Python suite on one of the tree's interpreters, in a fresh virtual
    environment inside the tree; the output goes to log_file."""
    venv = INSIDE / "venvs" / venv_name
    shutil.rmtree(host_path(venv), ignore_errors=True)
    work = INSIDE / "work"
    host_path(work).mkdir(parents=True, exist_ok=True)
    venv_python = venv / "bin" / "python"
    install = [venv_python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
               "--no-index", "--find-links", requirements_folder, wheel_inside, *requirements]
    test = [venv_python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
            INSIDE / "src" / "tests" / "python", *pytest_args]
    with open(log_file, "a") as out:
        if chroot_call([python_inside, "-m", "venv", venv], out) != 0:
            return False
        if chroot_call(install, out) != 0:
            return False
        # From a neutral directory, so the installed wheel is what gets imported.
        return chroot_call(test, out, environment({"TAVIK_WHEEL": str(wheel_inside)}), work) == 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rebuild", action="store_true", help="make the tree afresh")
    options = parser.parse_args()
    try:
        make_tree(options.rebuild)
    except (TreeUnavailable, TreeFailed) as error:
        log(f"no tree: {error}")
        return 1
    for inside, version in interpreters():
        log("{}.{}.{}".format(*version) + f" ({inside})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
