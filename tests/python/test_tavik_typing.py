"""The tavik package's annotations: strict under mypy and pyright, and the
overloads on events type each call as it behaves."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tavik

PACKAGE = Path(tavik.__file__).parent
EVENTS = "builtins.list[Any] | None"
RESULT = f"tuple[Any, {EVENTS}, fallback=tavik._result.RunResult[{EVENTS}]]"
NO_EVENTS = "tuple[Any, None, fallback=tavik._result.RunResult[None]]"
CALLS = {
    'tavik.run("x")': RESULT,
    'tavik.run("x", events=True)': RESULT,
    'tavik.run("x", events=False)': NO_EVENTS,
    'tavik.run("x", events=flag)': RESULT,
    'tavik.run("x", timeout=1, cwd=Path("."), env={"A": None}, agent="codex")': RESULT,
    'tavik.run("x").events': EVENTS,
    'tavik.run("x", events=False).events': "None",
}
AWAITED = NO_EVENTS

SAMPLE = """\
from pathlib import Path
import tavik

flag: bool = bool(len("x"))
""" + "".join(f"reveal_type({call})\n" for call in CALLS) + """

async def awaited() -> None:
    reveal_type(await tavik.arun("x", events=False))

result, events = tavik.run("x")
if events is not None:
    print(len(events), result)
try:
    tavik.run("x", timeout=5)
except tavik.AgentTimeout as error:
    print(error.timeout)
except tavik.AgentFailed as error:
    print(error.returncode, error.signal, error.core_dumped)
except tavik.AgentStartError as error:
    print(error.errno)
"""

WRONG = [
    'tavik.run(1)', 'tavik.run("x", False)', 'tavik.run("x", events=1)',
    'tavik.run("x", timeout="1")', 'tavik.run("x", env={"A": 1})',
    'len(tavik.run("x", events=False).events)', 'tavik.auth(5)',
]


def required(variable):
    """tests/run_all.py names the checkers a run must have; elsewhere a
    missing checker is a reason to skip."""
    return os.environ.get(variable) == "1"


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    """One cache for the module's runs: the standard library and the package
    are analysed once, and each run checks only what changed."""
    return tmp_path_factory.mktemp("mypy-cache")


def mypy_command(cache, *targets):
    return [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache),
            *map(str, targets)]


needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None and not os.environ.get("TAVIK_WHEEL"),
    reason="mypy is not installed here (tests/run_all.py installs it)")


@needs_mypy
def test_the_package_is_strict_under_mypy(tmp_path, mypy_cache):
    done = subprocess.run(mypy_command(mypy_cache, "-p", "tavik"), capture_output=True, text=True,
                          cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy
def test_overloads_type_each_call_as_it_behaves(tmp_path, mypy_cache):
    sample = tmp_path / "sample.py"
    sample.write_text(SAMPLE)
    done = subprocess.run(mypy_command(mypy_cache, sample), capture_output=True, text=True,
                          cwd=tmp_path, timeout=300)
    # Before 3.10, mypy writes a union as Union[X, None].
    shown = re.sub(r"Union\[([^\[\]]*(?:\[[^\]]*\])?), None\]", r"\1 | None", done.stdout)
    revealed = re.findall(r'sample\.py:(\d+): note: Revealed type is "(.*)"', shown)
    assert len(revealed) == len(CALLS) + 1, done.stdout
    assert dict(zip(CALLS, (found for _, found in revealed))) == CALLS
    assert revealed[-1][1] == AWAITED
    errors = [line for line in done.stdout.splitlines() if ": error: " in line]
    assert not errors, done.stdout


@needs_mypy
@pytest.mark.parametrize("call", WRONG)
def test_mypy_rejects_wrong_calls(tmp_path, mypy_cache, call):
    sample = tmp_path / "wrong.py"
    sample.write_text(f"import tavik\n{call}\n")
    done = subprocess.run(mypy_command(mypy_cache, sample), capture_output=True, text=True,
                          cwd=tmp_path, timeout=300)
    assert done.returncode == 1 and "wrong.py:2: error:" in done.stdout, done.stdout


def pyright():
    found = shutil.which("pyright", path=os.path.dirname(sys.executable))
    if found is None and required("TAVIK_TEST_PYRIGHT"):
        pytest.fail("pyright is missing in a run that must have it")
    if found is None:
        pytest.skip("pyright is not installed here (tests/run_all.py installs it in one run)")
    return found


def test_the_package_and_a_caller_are_strict_under_pyright(tmp_path):
    command = pyright()
    sample = tmp_path / "sample.py"
    sample.write_text(SAMPLE.replace("reveal_type(", "print("))
    (tmp_path / "pyrightconfig.json").write_text('{"typeCheckingMode": "strict"}')
    done = subprocess.run([command, "--pythonpath", sys.executable, str(PACKAGE), str(sample)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "0 errors" in done.stdout
