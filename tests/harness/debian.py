"""The release build's Debian helpers (release/debian_packages.py): the
archive apt reads, and packages of another architecture, unpacked."""

from __future__ import annotations

import sys

from . import ROOT

# release/ is a folder of scripts beside tests/, not an installed package:
# it imports only from the top of the repository, which nox does not put on
# sys.path. Appended, so that nothing installed is shadowed.
if str(ROOT) not in sys.path:
    sys.path.append(str(ROOT))

from release.debian_packages import (DebianPackages, FetchError, apt_sources,  # noqa: E402
                                     host_codename)

__all__ = ["DebianPackages", "FetchError", "apt_sources", "host_codename"]
