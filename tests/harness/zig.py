"""zig's clang, from the ziglang package on PyPI: the cross compiler for the
aarch64 builds and the compiler of the aarch64 tests' preloaded libraries."""

from __future__ import annotations

from pathlib import Path

from .commands import output

# The zig the release build is proven with (release/requirements.lock pins it too).
ZIGLANG = "ziglang==0.17.1"


def path(python) -> Path:
    """The zig of the ziglang installed for this interpreter."""
    return Path(output([python, "-c", "import os, ziglang; "
                        "print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"]))
