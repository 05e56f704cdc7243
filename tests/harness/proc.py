"""What /proc shows of processes, for the suite's driver and for the tests.

Standard library only, with no `from __future__` line: tests/python's
support module imports it, and hands its source to the fresh interpreters
of the tests as a prelude (tavik_support.PROC_PRELUDE), so that a child
reads /proc the same way.
"""

import os
import resource
from typing import List, NamedTuple, Optional, Tuple


class Stat(NamedTuple):
    """The fields of /proc/PID/stat that the suite looks at."""
    pid: int
    name: str
    state: str  # "R", "S", ..., "Z" for a zombie, "X" for one being reaped
    parent: int
    group: int

    @property
    def running(self) -> bool:
        """Not yet ended: a zombie has ended, only its status is left."""
        return self.state not in ("Z", "X")


def stat(pid) -> Optional[Stat]:
    """The process's /proc/PID/stat, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as handle:
            text = handle.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    # The name is in parentheses and may hold any byte but NUL, ")" too.
    name, rest = text[text.index("(") + 1:text.rindex(")")], text[text.rindex(")") + 2:]
    fields = rest.split()
    return Stat(int(text.split(None, 1)[0]), name, fields[0], int(fields[1]), int(fields[2]))


def processes() -> List[Stat]:
    """Every process of this machine that /proc shows, as it is now."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            entry_stat = stat(entry)
            if entry_stat is not None:
                found.append(entry_stat)
    return found


def status_kib(field: str, pid="self") -> int:
    """A size in /proc/PID/status, such as "VmSize" or "VmRSS", in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(f"no {field} in /proc/{pid}/status")


def limit_address_space(room: int) -> Tuple[int, int]:
    """Limits this process's address space to `room` bytes beyond what it
    maps now; the limit before, to restore it with setrlimit."""
    before = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (status_kib("VmSize") * 1024 + room, before[1]))
    return before
