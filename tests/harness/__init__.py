"""What the test stages need that no standard tool provides: the Debian
packages, the interpreters, zig, the sid and arm64 trees, the wheels.

The sessions in noxfile.py call it; tests/run_all.py runs those sessions.
Modules that the driver imports before nox exists (log, commands, apt,
interpreters, locks) use the standard library only.
"""

from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
BUILD = ROOT / "build"
