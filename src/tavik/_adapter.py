"""The bundled codex CLI adapter, ``tavik-codex``, as a program to name:
for the callers that choose it (the client, the command line), never the
general path, which treats every agent alike."""

from __future__ import annotations

import os
import shutil
import sys
from typing import Mapping, Optional

ADAPTER = "tavik-codex"
# What the adapter speaks beside its command line.
CHANNELS = ("prompt", "reason", "events")


def adapter_program(environment: Optional[Mapping[str, str]] = None) -> str:
    """The adapter to start: ``tavik-codex`` where the agent's PATH has it,
    else the one installed beside this interpreter, else the bare name (the
    call then fails to start it, naming it)."""
    import sysconfig

    source = os.environ if environment is None else environment
    if shutil.which(ADAPTER, path=source.get("PATH", os.defpath)):
        return ADAPTER
    for folder in (sysconfig.get_path("scripts"), os.path.dirname(sys.executable)):
        candidate = os.path.join(folder, ADAPTER)
        if os.access(candidate, os.X_OK):
            return candidate
    return ADAPTER
