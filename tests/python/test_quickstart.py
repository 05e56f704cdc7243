"""examples/quickstart.sh, the README's quick start, against fake system
tools: which Debian packages it asks for, the one command it prints when it
cannot install them, and what it runs when it can."""

import shutil
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "quickstart.sh"

# Every fake records its call as one line: its name, then each argument
# followed by "|", then the variables the script sets for it.
RECORDING = r"""#!/bin/sh
{ printf '%s ' "${0##*/}"; printf '%s|' "$@"
  printf ' %s' ${DEBIAN_FRONTEND:+"DEBIAN_FRONTEND=$DEBIAN_FRONTEND"} ${TAVIK_BIN:+"TAVIK_BIN=$TAVIK_BIN"}
  echo; } >>"$CALLS"
"""

FAKES = {
    "id": '#!/bin/sh\necho "$FAKE_UID"\n',
    # Status and Version queries, and -S: which package owns a file.
    "dpkg-query": r"""#!/bin/sh
case $2 in
-f='${Status}'|'-f=${Status}')
    for name in $FAKE_INSTALLED; do
        [ "$name" = "$3" ] && { printf 'install ok installed'; exit 0; }
    done
    printf 'unknown ok not-installed' ;;
-f='${Version}'|'-f=${Version}') printf '%s' "$FAKE_DEFAULT_PYTHON" ;;
*) [ "$1" = -S ] && [ -n "$FAKE_DEBIAN_PYTHON" ] || exit 1
   echo "python$FAKE_PYTHON-minimal: $2" ;;
esac
""",
    "python3": '#!/bin/sh\nif [ "$1" = -c ]; then\n    echo "$FAKE_PYTHON"\n'
               '    echo "/usr/bin/python$FAKE_PYTHON"\n    exit\nfi\n' + RECORDING.split("\n", 1)[1],
    "apt-get": RECORDING,
    "sudo": RECORDING,
    "su": RECORDING,
}


def quickstart(tmp_path, *args, uid=1000, installed=(), python="3.11", default_python="3.11.2-1+b1",
               debian_python=True, tools=("id", "dpkg-query", "apt-get", "python3")):
    """Runs the script in a bare checkout with only the named fakes on PATH."""
    checkout = tmp_path / "checkout"
    (checkout / "examples").mkdir(parents=True)
    (checkout / "pyproject.toml").touch()
    (checkout / "examples" / "quickstart.py").touch()
    shutil.copy(SCRIPT, checkout / "examples")
    # What python3 -m venv would have made.
    venv_bin = checkout / ".venv" / "bin"
    venv_bin.mkdir(parents=True)
    for name in ("pip", "python"):
        (venv_bin / name).write_text(RECORDING)
        (venv_bin / name).chmod(0o755)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in tools:
        (bin_dir / name).write_text(FAKES[name])
        (bin_dir / name).chmod(0o755)
    for name in ("mktemp", "cat", "rm", "env"):
        (bin_dir / name).symlink_to(shutil.which(name))
    calls = tmp_path / "calls"
    calls.touch()
    env = {"PATH": str(bin_dir), "CALLS": str(calls), "FAKE_UID": str(uid),
           "FAKE_INSTALLED": " ".join(installed), "FAKE_PYTHON": python,
           "FAKE_DEFAULT_PYTHON": default_python, "FAKE_DEBIAN_PYTHON": "1" if debian_python else ""}
    done = subprocess.run(["/bin/sh", "checkout/examples/quickstart.sh", *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    return done, calls.read_text().splitlines()


@pytest.mark.parametrize("setting, message", [
    (dict(installed=["python3-venv"], tools=("id", "dpkg-query", "apt-get", "python3", "sudo", "su")),
     "the Debian packages g++ python3-dev; install them with:\n\n"
     "    sudo apt-get update && sudo apt-get install -y --no-install-recommends g++ python3-dev\n"),
    (dict(python="3.12", installed=["g++"], tools=("id", "dpkg-query", "apt-get", "python3", "su")),
     "the Debian packages python3.12-dev python3.12-venv; install them with:\n\n    su -c 'apt-get update && "
     "apt-get install -y --no-install-recommends python3.12-dev python3.12-venv'\n"),
    # pyenv's or a source build's python3 has headers and venv of its own.
    (dict(debian_python=False),
     "the Debian packages g++; install them as root with:\n\n"
     "    apt-get update && apt-get install -y --no-install-recommends g++\n"),
], ids=["sudo", "su, another python3.X", "as root, python3 not Debian's"])
def test_not_root_prints_the_install_command_and_stops(tmp_path, setting, message):
    done, calls = quickstart(tmp_path, **setting)
    assert done.returncode == 1
    assert f"quickstart: the build needs {message}\nquickstart: then run" in done.stderr
    assert calls == []
    assert done.stdout == ""


def test_as_root_installs_the_missing_packages_then_builds(tmp_path):
    done, calls = quickstart(tmp_path, "fix", "the tests", uid=0, installed=["python3-venv"])
    assert done.returncode == 0, done.stderr
    assert calls == [
        "apt-get update|-qq| DEBIAN_FRONTEND=noninteractive",
        "apt-get install|-y|-qq|--no-install-recommends|g++|python3-dev| DEBIAN_FRONTEND=noninteractive",
        "python3 -m|venv|.venv| ",
        "pip install|.| ",
        "python examples/quickstart.py|fix the tests| TAVIK_BIN=examples/codex",
    ]


@pytest.mark.parametrize("setting, note", [
    (dict(installed=["g++", "python3-dev", "python3-venv"]), False),
    (dict(tools=("id", "python3")), True),
], ids=["everything installed", "not Debian"])
def test_goes_straight_to_the_build(tmp_path, setting, note):
    done, calls = quickstart(tmp_path, **setting)
    assert done.returncode == 0, done.stderr
    assert calls == ["python3 -m|venv|.venv| ", "pip install|.| ",
                     "python examples/quickstart.py| TAVIK_BIN=examples/codex"]
    assert ("not Debian or Ubuntu: the build needs a C++20 compiler" in done.stderr) == note
