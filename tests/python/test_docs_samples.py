"""The Python samples of the README and of the documentation site (docs/),
run as a user would run them, so that none of them can rot.

Every fenced ```python block is one test case: written to a file and run in a
fresh interpreter, in an empty folder that holds an empty `project` folder,
against the example agent (TAVIK_BIN=examples/codex) and, for the adapter
`tavik-codex` or a `codex` found on PATH, the stand-in of the codex CLI. The
line before a block may say otherwise:

    <!-- sample: fragment: WHY -->       part of a program: not run
    <!-- sample: skip: WHY -->           needs what the suite does not have
    <!-- sample: requires tavik.NAME --> run once the package has NAME
    <!-- sample: pytest -->              a test module: run by pytest

A block that is not run is reported as skipped with its reason, so the
count hides nothing; a marker this file does not know fails."""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

import tavik
from tavik_support import SPAWN_REPORTS_FAILED_EXEC

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE_AGENT = ROOT / "examples" / "codex"
CODEX_CLI_STANDIN = Path(__file__).resolve().parent / "agents" / "codex_cli_standin.py"
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]

FENCE = re.compile(r"^(?P<indent>[ \t]*)```(?P<info>[^`\n]*)$")
MARKER = re.compile(r"^\s*<!-- sample: (?P<kind>[a-z]+)(?::? (?P<detail>.*?))? -->\s*$")


def blocks(path: Path) -> list:
    """(line of the fence, info string, code, marker kind, marker detail) of
    every fenced block of a Markdown file, code dedented by the fence's
    indentation."""
    lines = path.read_text().split("\n")
    found = []
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        indent = opening["indent"]
        start = index
        index += 1
        body = []
        while index < len(lines) and lines[index].rstrip() != indent + "```":
            body.append(lines[index][len(indent):] if lines[index].startswith(indent)
                        else lines[index].lstrip())
            index += 1
        index += 1
        before = next((line for line in reversed(lines[:start]) if line.strip()), "")
        marker = MARKER.match(before)
        found.append((start + 1, opening["info"].strip(), "\n".join(body) + "\n",
                      marker["kind"] if marker else None, marker["detail"] if marker else None))
    return found


def samples() -> list:
    cases = []
    for path in PAGES:
        for line, info, code, kind, detail in blocks(path):
            if info.split(" ")[0] == "python":
                name = f"{path.relative_to(ROOT)}:{line}"
                cases.append(pytest.param(name, code, kind, detail, id=name))
    return cases


def test_the_readme_sample_is_found_and_every_marker_is_on_a_python_block():
    readme = [code for _, info, code, kind, _ in blocks(ROOT / "README.md")
              if info == "python" and kind is None]
    assert any("tavik.run(" in code for code in readme)
    misplaced = []
    for path in PAGES:
        lines = path.read_text().split("\n")
        marked = {line for line, info, *_ in blocks(path) if info.split(" ")[0] == "python"}
        for number, text in enumerate(lines, 1):
            if not text.lstrip().startswith("<!-- sample"):
                continue
            following = next((n for n in range(number + 1, len(lines) + 1)
                              if lines[n - 1].strip()), None)
            if not MARKER.match(text) or following not in marked:
                misplaced.append(f"{path.relative_to(ROOT)}:{number}: {text.strip()}")
    assert not misplaced


@pytest.fixture
def sample_folder(tmp_path):
    (tmp_path / "project").mkdir()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "codex").symlink_to(CODEX_CLI_STANDIN)
    if not (Path(sys.executable).parent / "tavik-codex").exists():
        # A package run from its build tree has no console scripts.
        adapter = bin_dir / "tavik-codex"
        adapter.write_text(f"#!/bin/sh\nexec {shlex.quote(sys.executable)} -c "
                           "'import sys; from tavik.codex_exec import main; sys.exit(main())' \"$@\"\n")
        adapter.chmod(0o755)
    env = dict(os.environ, TAVIK_BIN=str(EXAMPLE_AGENT), TAVIK_CODEX_BIN=str(CODEX_CLI_STANDIN),
               # tavik-codex lies beside the interpreter that the wheel went into.
               PATH=os.pathsep.join([str(bin_dir), str(Path(sys.executable).parent),
                                     os.environ.get("PATH", "")]))
    return tmp_path, env


@pytest.mark.parametrize("where, code, kind, detail", samples())
def test_sample_runs(sample_folder, where, code, kind, detail):
    folder, env = sample_folder
    if kind == "fragment":
        pytest.skip(f"{where}: a fragment, not run: {detail}")
    if kind == "skip":
        pytest.skip(f"{where}: {detail}")
    if kind == "requires":
        assert detail and detail.startswith("tavik."), f"requires what? {detail!r}"
        if not hasattr(tavik, detail[len("tavik."):]):
            pytest.skip(f"{where}: needs {detail}, which this package does not have yet")
    elif kind not in (None, "pytest"):
        pytest.fail(f"unknown sample marker {kind!r}")
    if "AgentStartError" in code and not SPAWN_REPORTS_FAILED_EXEC:
        pytest.skip(f"{where}: posix_spawn cannot report a failed exec here (qemu user mode): "
                    "the start failure shows as exit status 127")
    if kind == "pytest":
        script = folder / "test_sample.py"
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", script.name]
    else:
        script = folder / "sample.py"
        command = [sys.executable, script.name]
    script.write_text(code)
    done = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}\n{done.stderr}"


def test_the_readme_commands_are_the_quick_start_and_what_ci_runs():
    commands = [code.strip() for _, info, code, _, _ in blocks(ROOT / "README.md") if info == "sh"]
    assert "sh examples/quickstart.sh" in commands
    assert (ROOT / "examples" / "quickstart.sh").is_file()
    ci = [line.strip() for line in (ROOT / ".ci" / "run").read_text().splitlines()
          if line.strip() and not line.lstrip().startswith("#")]
    assert ci[-1] in commands, f"the README does not show what .ci/run runs: {ci[-1]}"
