"""The release build's Debian helpers (release/debian_packages.py): the
archive apt reads, and packages of another architecture, unpacked."""

from release.debian_packages import DebianPackages, FetchError, apt_sources, host_codename

__all__ = ["DebianPackages", "FetchError", "apt_sources", "host_codename"]
