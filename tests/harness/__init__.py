"""What the test stages need that no standard tool provides: the Debian
packages, the interpreters, zig, the sid and arm64 trees, the wheels.

The sessions in noxfile.py call it; tests/run_all.py runs those sessions.
Modules that the driver imports before nox exists (log, commands, apt,
interpreters, locks, proc, stages) use the standard library only.
"""

from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
BUILD = ROOT / "build"


def folder_name(session: str) -> str:
    """A session's name as a file or folder name: its log, its report, the
    folder its pytest runs in."""
    return "".join(c if c.isalnum() or c in ".-" else "_" for c in session).strip("_")
