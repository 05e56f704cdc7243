"""The client's annotations, on the caller sample tests/typing/client_sample.py:
the event type narrows to its shape, a turn is typed by its output schema,
and wrong options are type errors, under mypy --strict and pyright."""

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

TYPING = Path(__file__).resolve().parents[1] / "typing"
SAMPLE = TYPING / "client_sample.py"
CONFIG = TYPING / "mypy.ini"


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None and not os.environ.get("TAVIK_WHEEL"),
                    reason="mypy is not installed here (tests/run_all.py installs it)")
def test_the_client_sample_holds_under_mypy(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(CONFIG),
                           "--cache-dir", str(tmp_path / "cache"), str(SAMPLE)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_client_sample_holds_under_pyright(tmp_path):
    command = shutil.which("pyright", path=os.path.dirname(sys.executable))
    if command is None and os.environ.get("TAVIK_TEST_PYRIGHT") == "1":
        pytest.fail("pyright is missing in a run that must have it")
    if command is None:
        pytest.skip("pyright is not installed here (tests/run_all.py installs it in one run)")
    (tmp_path / "pyrightconfig.json").write_text('{"typeCheckingMode": "strict"}')
    done = subprocess.run([command, "--pythonpath", sys.executable, str(SAMPLE)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "0 errors" in done.stdout
