"""The caller's own messages for a call that gave no answer."""

from __future__ import annotations

import signal
from typing import Optional

from ._errors import AgentTimeout, WorkerError


def timed_out(limit: float) -> AgentTimeout:
    return AgentTimeout(f"codex did not finish within {limit:g} seconds", limit)


def died(returncode: Optional[int]) -> WorkerError:
    if returncode is not None and returncode < 0:
        try:
            how = f"was killed by signal {-returncode} ({signal.Signals(-returncode).name})"
        except ValueError:
            how = f"was killed by signal {-returncode}"
    else:
        how = f"exited with status {returncode}"
    return WorkerError(f"the worker process {how} before it answered", returncode)


def unstarted(error: OSError) -> WorkerError:
    return WorkerError(f"cannot start a worker process: {error.strerror or error}")
