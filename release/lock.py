#!/usr/bin/env python3
"""Remake the release build's lock files from their .in files.

    python3 release/lock.py

requirements.in        -> requirements.lock        (the tools venv, --require-hashes)
build-requirements.in  -> build-constraints.lock   (PIP_CONSTRAINT of the isolated build)

Each lock pins every package the .in file pulls in, with the hashes of all of
that release's files on PyPI, for every interpreter and platform the release
build may run on (uv's universal resolution), so the locks do not depend on
the machine that made them. uv runs from a venv of its own under
build/release/lock-tools.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
VENV = ROOT / "build" / "release" / "lock-tools"
UV = "uv==0.13.15"
# The oldest interpreter the release build supports (abi3audit needs 3.10).
OLDEST_PYTHON = "3.10"
LOCKS = {"requirements.in": "requirements.lock",
         "build-requirements.in": "build-constraints.lock"}


def main() -> int:
    python = VENV / "bin" / "python"
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", VENV], check=True)
    subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", UV],
                   check=True)
    for source, lock in LOCKS.items():
        header = (f"# Made by release/lock.py from {source}; do not edit.\n"
                  f"# {UV}: uv pip compile --universal --generate-hashes "
                  f"--python-version {OLDEST_PYTHON}\n")
        made = subprocess.run(
            [VENV / "bin" / "uv", "pip", "compile", "--quiet", "--universal", "--generate-hashes",
             "--python-version", OLDEST_PYTHON, "--no-header", "--index-url",
             "https://pypi.org/simple", HERE / source],
            capture_output=True, text=True)
        if made.returncode != 0:
            sys.stderr.write(made.stderr)
            return 1
        # uv names the input by the path it was given; the lock says it once above.
        body = made.stdout.replace(str(HERE / source), source)
        (HERE / lock).write_text(header + body)
        print(f"[lock] {lock}: {sum(1 for l in body.splitlines() if l[:1].isalnum())} packages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
