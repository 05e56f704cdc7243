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

import glob
import os
import re
import subprocess
from pathlib import Path

SUITE = "bookworm"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


class FetchError(Exception):
    pass


def host_codename() -> str | None:
    try:
        text = Path("/etc/os-release").read_text()
    except OSError:
        return None
    found = re.search(r"^VERSION_CODENAME=\"?([a-z]+)\"?$", text, re.MULTILINE)
    return found.group(1) if found else None


def apt_sources():
    """(URIs, suites, components, signed_by) of every source apt reads."""
    one_line = [Path("/etc/apt/sources.list"), *map(Path, glob.glob("/etc/apt/sources.list.d/*.list"))]
    for path in one_line:
        try:
            lines = path.read_text().splitlines()
        except OSError:
            continue
        for line in lines:
            line = line.split("#", 1)[0].strip()
            options = re.search(r"\[([^]]*)\]", line)
            signed_by = None
            if options:
                found = re.search(r"signed-by=(\S+)", options.group(1))
                signed_by = found.group(1) if found else None
                line = line[:options.start()] + line[options.end():]
            fields = line.split()
            if len(fields) >= 4 and fields[0] == "deb":
                yield [fields[1]], [fields[2]], fields[3:], signed_by
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        try:
            stanzas = re.split(r"\n\s*\n", Path(path).read_text())
        except OSError:
            continue
        for stanza in stanzas:
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line or line[:1].isspace():
                    continue
                key, _, value = line.partition(":")
                fields[key.strip().lower()] = value.split()
            if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"]) != ["no"]:
                signed_by = fields.get("signed-by", [None])[0]
                yield (fields.get("uris", []), fields.get("suites", []),
                       fields.get("components", []), signed_by)


def archives() -> tuple:
    """The archive and the security archive (or None) that apt uses on this
    machine, unless TAVIK_DEBIAN_MIRROR and TAVIK_DEBIAN_SECURITY_MIRROR say."""
    main = os.environ.get("TAVIK_DEBIAN_MIRROR")
    security = os.environ.get("TAVIK_DEBIAN_SECURITY_MIRROR")
    for uris, suites, components, _ in apt_sources():
        if not uris or "main" not in components:
            continue
        if any(suite.endswith("-security") for suite in suites):
            security = security or uris[0]
        else:
            main = main or uris[0]
    if not main:
        raise FetchError("no Debian archive in /etc/apt/sources.list(.d); "
                         "name one with TAVIK_DEBIAN_MIRROR")
    return main, security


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
        main, security = archives()
        sources = [f"deb {signed} {main} {SUITE} main", f"deb {signed} {main} {SUITE}-updates main"]
        if security:
            sources.append(f"deb {signed} {security} {SUITE}-security main")
        (self.root / "etc" / "sources.list").write_text("\n".join(sources) + "\n")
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
