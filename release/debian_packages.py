"""Debian packages of another architecture, fetched and unpacked without
installing them.

apt runs with a configuration of its own under a work directory: its own
sources (Debian 12, the one architecture asked for), package lists, cache
and an empty dpkg status, so the machine's apt setup is neither needed nor
changed (no `dpkg --add-architecture`). apt still checks the archive's
signatures with the Debian keyring. No root needed.

    from debian_packages import DebianPackages
    apt = DebianPackages(work / "apt-arm64", "arm64")
    debs = apt.download(["libgcc-s1"])                    # the packages alone
    debs = apt.download(["python3.11-minimal"], True)     # and what they depend on
    apt.unpack(debs, tree)                                # dpkg-deb -x each
"""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

SUITE = "bookworm"
MIRROR = os.environ.get("TAVIK_DEBIAN_MIRROR", "http://deb.debian.org/debian")
SECURITY_MIRROR = os.environ.get("TAVIK_DEBIAN_SECURITY_MIRROR",
                                 "http://deb.debian.org/debian-security")
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


class FetchError(Exception):
    pass


class DebianPackages:
    def __init__(self, root: Path, architecture: str):
        self.root = Path(root).resolve()
        self.architecture = architecture
        self.archives = self.root / "archives"
        self._updated = False

    def _configure(self) -> Path:
        for directory in ("etc/apt.conf.d", "etc/preferences.d", "etc/sources.list.d",
                          "etc/trusted.gpg.d", "lists/partial", "archives/partial", "cache"):
            (self.root / directory).mkdir(parents=True, exist_ok=True)
        status = self.root / "status"
        if not status.exists():
            status.write_text("")
        signed = f"[arch={self.architecture} signed-by={KEYRING}]"
        (self.root / "etc" / "sources.list").write_text(
            f"deb {signed} {MIRROR} {SUITE} main\n"
            f"deb {signed} {MIRROR} {SUITE}-updates main\n"
            f"deb {signed} {SECURITY_MIRROR} {SUITE}-security main\n")
        config = self.root / "apt.conf"
        config.write_text("\n".join([
            f'Dir::Etc "{self.root / "etc"}";',
            'Dir::Etc::main "apt.conf";',
            'Dir::Etc::parts "apt.conf.d";',
            f'Dir::State "{self.root}";',
            'Dir::State::lists "lists";',
            f'Dir::State::status "{status}";',
            f'Dir::Cache "{self.root / "cache"}";',
            f'Dir::Cache::archives "{self.archives}";',
            f'APT::Architecture "{self.architecture}";',
            f'APT::Architectures {{ "{self.architecture}"; }};',
            # The files are the caller's, under its work directory.
            'APT::Sandbox::User "root";',
            'APT::Install-Recommends "false";',
            'Acquire::Languages "none";',
            "",
        ]))
        return config

    def _apt(self, *arguments, cwd=None) -> str:
        if not os.path.exists(KEYRING):
            raise FetchError(f"{KEYRING} is missing (Debian: debian-archive-keyring)")
        env = dict(os.environ, APT_CONFIG=str(self._configure()), DEBIAN_FRONTEND="noninteractive")
        command = ["apt-get", "-q", *arguments]
        done = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise FetchError(f"'{' '.join(command)}' failed (status {done.returncode}):\n"
                             + (done.stdout + done.stderr).strip())
        return done.stdout

    def update(self) -> None:
        if not self._updated:
            self._apt("update")
            self._updated = True

    def download(self, packages, with_dependencies=False) -> list:
        """The .deb files of the packages (and, if asked, of everything they
        depend on), in the work directory's archive cache."""
        self.update()
        if with_dependencies:
            # With nothing installed, apt's plan holds every dependency; the
            # cache may also hold older versions, which the plan names not.
            plan = re.findall(r"^Inst (\S+) \((\S+) .*\[(\S+)\]\)",
                              self._apt("install", "--simulate", "-y", *packages), re.MULTILINE)
            wanted = {f"{name}_{version.replace(':', '%3a')}_{arch}.deb"
                      for name, version, arch in plan}
            for old in self.archives.glob("*.deb"):
                if old.name not in wanted:
                    old.unlink()
            self._apt("install", "--download-only", "-y", *packages)
            debs = sorted(self.archives.glob("*.deb"))
            if not plan or {deb.name for deb in debs} != wanted:
                raise FetchError(f"apt planned {sorted(wanted)} but gave "
                                 f"{[deb.name for deb in debs]}")
            return debs
        fetched = self.root / "fetched"
        fetched.mkdir(exist_ok=True)
        for old in fetched.glob("*.deb"):
            old.unlink()
        self._apt("download", *packages, cwd=fetched)
        debs = sorted(fetched.glob("*.deb"))
        if len(debs) != len(packages):
            raise FetchError(f"apt-get download gave {[d.name for d in debs]} for {packages}")
        return debs

    @staticmethod
    def unpack(debs, tree: Path) -> None:
        tree.mkdir(parents=True, exist_ok=True)
        for deb in debs:
            done = subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], capture_output=True,
                                  text=True)
            if done.returncode != 0:
                raise FetchError(f"dpkg-deb -x {deb.name} failed: {done.stderr.strip()}")
