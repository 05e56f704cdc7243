"""Running a command: its status, or its output."""

from __future__ import annotations

import subprocess
from pathlib import Path


def run(command, log_file: Path | None = None, **kwargs) -> int:
    """The command's exit status; its output goes to log_file when given."""
    command = [str(part) for part in command]
    if log_file is None:
        return subprocess.call(command, **kwargs)
    with open(log_file, "a") as out:
        out.write(f"$ {' '.join(command)}\n")
        out.flush()
        return subprocess.call(command, stdout=out, stderr=subprocess.STDOUT, **kwargs)


def output(command, **kwargs) -> str:
    """What the command printed, stripped; raises CalledProcessError on failure."""
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          check=True, **kwargs).stdout.strip()
