"""The type stubs the wheel installs: they match the module, and they type
caller code the way the module behaves."""

import ast
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TYPING = ROOT / "tests" / "typing"
SAMPLE = TYPING / "caller_sample.py"
CONFIG = TYPING / "mypy.ini"


def installed_stub():
    for entry in sys.path:
        stub = Path(entry or ".") / "_tavik-stubs" / "__init__.pyi"
        if stub.is_file():
            return stub
    return None


def skip_reason():
    # tests/run_all.py installs the wheel and mypy into every interpreter's
    # environment; there a missing piece is a fault, not a reason to skip.
    if os.environ.get("TAVIK_WHEEL"):
        return None
    if importlib.util.find_spec("mypy") is None:
        return "mypy is not installed here (tests/run_all.py installs it with the wheel)"
    if installed_stub() is None:
        return "the stub package _tavik-stubs is not installed here (the wheel installs it)"
    return None


SKIP_REASON = skip_reason()
needs_mypy_and_stubs = pytest.mark.skipif(SKIP_REASON is not None, reason=str(SKIP_REASON))


@pytest.fixture(scope="session")
def cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def check(cwd, *command, stubs=None):
    """Run a checker with this interpreter, from a directory that holds no settings."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if stubs is not None:
        env["MYPYPATH"] = str(stubs)  # searched before the installed packages
    return subprocess.run([sys.executable, "-m", *map(str, command)], capture_output=True,
                          text=True, cwd=cwd, env=env, timeout=300)


def mypy(cwd, cache, target, stubs=None):
    return check(cwd, "mypy", "--config-file", CONFIG, "--cache-dir", cache, target, stubs=stubs)


def stubtest(cwd, stubs=None):
    return check(cwd, "mypy.stubtest", "_tavik", stubs=stubs)


@needs_mypy_and_stubs
def test_stubs_match_the_module(tmp_path):
    done = stubtest(tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy_and_stubs
@pytest.mark.parametrize("target", [ROOT / "examples", SAMPLE], ids=["examples", "caller sample"])
def test_strict_checker_accepts_the_callers(tmp_path, cache, target):
    done = mypy(tmp_path, cache, target)
    assert done.returncode == 0, done.stdout + done.stderr


PERMISSIVE = """\
from typing import Any
__all__: list[str]
def run(*args: Any, **kwargs: Any) -> Any: ...
def auth(*args: Any, **kwargs: Any) -> Any: ...
def __getattr__(name: str) -> Any: ...
"""

WITHOUT_OVERLOADS = """\
from typing import Any
__all__ = ["auth", "run"]
def run(prompt: str, json_events: bool | None = None,
        json_result: bool | None = None) -> tuple[Any, list[Any] | None]: ...
def auth(provider: str | None = None) -> None: ...
"""


def edited(old, new):
    def edit(stub):
        changed = stub.replace(old, new)
        assert changed != stub, f"the stub holds no {old!r}"
        return changed
    return edit


# Wrong stubs, each caught by the check named: the sample catches what makes
# callers' code type-check wrongly, stubtest what departs from the module.
WRONG_STUBS = [
    pytest.param("sample", lambda stub: PERMISSIVE, id="sample: accepts anything"),
    pytest.param("sample", lambda stub: WITHOUT_OVERLOADS, id="sample: one signature for run"),
    pytest.param("sample", edited("Literal[True] | None = None, json_result: bool | None = None\n"
                                  ") -> tuple[Any, list[Any] | None]",
                                  "Literal[True] | None = None, json_result: bool | None = None\n"
                                  ") -> tuple[Any, list[Any]]"),
                 id="sample: events promised under TAVIK_FAKE_RESULT"),
    pytest.param("sample", edited("json_result: bool | None", "json_result: Any"),
                 id="sample: flags of any type"),
    pytest.param("sample", edited("def auth(provider: str | None", "def auth(provider: object"),
                 id="sample: any provider"),
    pytest.param("sample", edited("prompt: str,", "prompt: str, /,"),
                 id="sample: positional-only prompt"),
    pytest.param("stubtest", edited("prompt: str,", "prompt: str, /,"),
                 id="stubtest: positional-only prompt"),
    pytest.param("stubtest", edited("provider: str | None = None", "provider: str | None"),
                 id="stubtest: provider required"),
    pytest.param("stubtest", edited("def auth(provider:", "def auth(name:"),
                 id="stubtest: parameter renamed"),
    pytest.param("stubtest", lambda stub: stub + "\nclass InternalFailure(BaseException): ...\n",
                 id="stubtest: extra name"),
]


@needs_mypy_and_stubs
@pytest.mark.parametrize("checker, wrong", WRONG_STUBS)
def test_checks_reject_a_wrong_stub(tmp_path, cache, checker, wrong):
    good = installed_stub()
    assert good is not None, "the stub package _tavik-stubs is not installed"
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "_tavik.pyi").write_text(wrong(good.read_text()))
    if checker == "sample":
        done = mypy(tmp_path, cache, SAMPLE, stubs=stubs)
        errors = [line for line in done.stdout.splitlines() if ": error: " in line]
        # The sample must be what fails, not the wrong stub itself.
        assert done.returncode == 1 and errors, done.stdout + done.stderr
        assert all(line.startswith(str(SAMPLE)) for line in errors), done.stdout
    else:
        done = stubtest(tmp_path, stubs=stubs)
        assert done.returncode == 1 and "error: _tavik." in done.stdout, done.stdout + done.stderr


# Calls as callers write them; the events each returns must be a type that the
# stub gives that call, with an agent and with a canned result alike.
CALLS = ['run("x")', 'run("x", None)', 'run("x", True)', 'run("x", False)',
         'run("x", json_result=False)', 'run(prompt="x", json_events=True, json_result=True)']
MODES = {"agent": {"TAVIK_BIN": str(ROOT / "examples" / "codex")},
         "canned result": {"TAVIK_FAKE_RESULT": '{"answer": 42}'}}


def revealed_event_types(tmp_path, cache):
    """What mypy says the second item of each call in CALLS is."""
    sample = tmp_path / "revealed.py"
    sample.write_text("from _tavik import run\n"
                      + "".join(f"reveal_type({call})\n" for call in CALLS))
    done = mypy(tmp_path, cache, sample)
    assert done.returncode == 0, done.stdout + done.stderr
    found = re.findall(r'^.*revealed\.py:(\d+): note: Revealed type is "tuple\[Any, (.*)\]"$',
                       done.stdout, re.MULTILINE)
    assert len(found) == len(CALLS), done.stdout
    return {CALLS[int(line) - 2]: events for line, events in found}


@needs_mypy_and_stubs
@pytest.mark.parametrize("mode", MODES)
def test_stub_admits_the_events_every_call_returns(tmp_path, cache, monkeypatch, mode):
    import _tavik

    for name, value in MODES[mode].items():
        monkeypatch.setenv(name, value)
    revealed = revealed_event_types(tmp_path, cache)
    wrong = []
    for call in CALLS:
        _, events = eval(call, {"run": _tavik.run})
        admitted = "None" in revealed[call] if events is None else "list[" in revealed[call]
        if not admitted:
            wrong.append(f"{call} gave {type(events).__name__}, typed {revealed[call]}")
    assert not wrong


def words(text):
    return " ".join(text.replace("`", "").replace("**", "").split())


def test_run_docstring_says_what_the_documentation_says_about_numbers_and_lines():
    page = (ROOT / "docs" / "lowlevel.md").read_text()
    notes = page[page.index("Numbers, exactly:"):page.index("Errors:")]
    notes = notes.replace("```text", "").replace("```", "")
    stub = ast.parse((ROOT / "src" / "lib" / "_tavik-stubs" / "__init__.pyi").read_text())
    first_run = next(node for node in stub.body
                     if isinstance(node, ast.FunctionDef) and node.name == "run")
    assert words(notes) in words(ast.get_docstring(first_run))
