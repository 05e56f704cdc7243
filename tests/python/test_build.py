"""The built artefact: one stable-ABI shared object exporting only the initialiser."""

import importlib.metadata
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import _tavik

SHARED_OBJECT = Path(_tavik.__file__)
ROOT = Path(__file__).resolve().parents[2]
WHEEL = os.environ.get("TAVIK_WHEEL")
needs_wheel = pytest.mark.skipif(not WHEEL, reason="set TAVIK_WHEEL (tests/run_all.py does)")


def tool_output(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def test_shared_object_is_named_for_the_stable_abi():
    assert SHARED_OBJECT.name == "_tavik.abi3.so"


def test_only_the_initialiser_is_exported():
    exported = tool_output("nm", "-D", "--defined-only", str(SHARED_OBJECT)).split()
    # nm prints "address type name" per symbol
    names = exported[2::3]
    assert names == ["PyInit__tavik"]


def test_interpreter_library_is_not_linked():
    dynamic = tool_output("readelf", "-d", str(SHARED_OBJECT))
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed and not any("libpython" in line for line in needed)


def test_interpreter_symbols_come_from_the_stable_abi_only():
    undefined = tool_output("nm", "-D", "--undefined-only", str(SHARED_OBJECT)).split()
    python_symbols = {name for name in undefined if name.startswith(("Py", "_Py"))}
    assert "PyModule_Create2" in python_symbols
    # Private interpreter symbols are never part of the stable ABI.
    assert not {name for name in python_symbols if name.startswith("_Py")} - {
        "_Py_TrueStruct", "_Py_FalseStruct", "_Py_NoneStruct", "_Py_Dealloc"}


def declared_version():
    text = (ROOT / "src" / "tavik" / "__init__.py").read_text()
    return re.search(r'^__version__ = "([^"]+)"$', text, re.MULTILINE).group(1)


@needs_wheel
def test_installed_version_is_the_declared_one():
    assert importlib.metadata.version("tavik") == declared_version()


@needs_wheel
def test_wheel_is_tagged_cp39_abi3_and_holds_the_module_and_licence():
    name, version, python_tag, abi, _ = Path(WHEEL).name.split("-")
    assert (name, version, python_tag, abi) == ("tavik", declared_version(), "cp39", "abi3")
    dist_info = f"tavik-{version}.dist-info"
    with zipfile.ZipFile(WHEEL) as wheel:
        files = wheel.namelist()
        assert [f for f in files if f.endswith(".so")] == ["_tavik.abi3.so"]
        assert wheel.read(f"{dist_info}/licenses/LICENSE") == (ROOT / "LICENSE").read_bytes()
        metadata = wheel.read(f"{dist_info}/METADATA").decode().splitlines()
    assert "License-Expression: MIT" in metadata
    assert "License-File: LICENSE" in metadata


@needs_wheel
def test_wheel_holds_the_type_stubs_as_written():
    source = Path(__file__).resolve().parents[2] / "src" / "lib" / "_tavik-stubs" / "__init__.pyi"
    with zipfile.ZipFile(WHEEL) as wheel:
        # A stub-only package: the stub alone, no py.typed and no module
        # (directory entries aside, which auditwheel's rewrite adds).
        assert [n for n in wheel.namelist()
                if n.startswith("_tavik-stubs/") and not n.endswith("/")] == [
            "_tavik-stubs/__init__.pyi"]
        assert wheel.read("_tavik-stubs/__init__.pyi") == source.read_bytes()


@needs_wheel
def test_abi3audit_finds_no_violation():
    done = subprocess.run(
        [sys.executable, "-m", "abi3audit", "--strict", "--verbose", WHEEL],
        capture_output=True, text=True,
    )
    assert done.returncode == 0, done.stdout + done.stderr

