import inspect
import json
import os
import shutil
import subprocess
import sysconfig
import textwrap
from pathlib import Path

import pytest

import _tavik
from tavik_support import PROC_PRELUDE, TEST_CC, needs_address_space_limit, run_python

SUBINTERPRETER_REFUSAL = (
    "module _tavik does not support sub-interpreters: "
    "it can only be used from the interpreter that first imported it"
)


def test_module_attributes():
    # The import system's own attributes and the public surface, nothing else
    # (no __version__: the version is the distribution's metadata).
    assert sorted(vars(_tavik)) == ["__all__", "__doc__", "__file__", "__loader__", "__name__",
                                    "__package__", "__spec__", "auth", "run"]
    assert _tavik.__name__ == "_tavik"
    assert _tavik.__doc__ == ""
    assert type(_tavik.__all__) is list
    assert _tavik.__all__ == ["auth", "run"]


@pytest.mark.parametrize(
    "name, signature",
    [
        ("auth", "(provider=None)"),
        ("run", "(prompt, json_events=None, json_result=None)"),
    ],
)
def test_function_surface(name, signature):
    function = getattr(_tavik, name)
    assert type(function) is type(len)
    assert function.__name__ == name
    assert function.__text_signature__ == signature
    assert function.__doc__ is None
    assert function.__module__ == "_tavik"
    assert function.__self__ is _tavik


@pytest.mark.parametrize(
    "function, parameters",
    [
        (_tavik.auth, [("provider", None)]),
        (_tavik.run, [("prompt", inspect.Parameter.empty), ("json_events", None), ("json_result", None)]),
    ],
)
def test_signature_parameters_are_positional_or_keyword(function, parameters):
    signature = inspect.signature(function)
    assert [(p.name, p.default) for p in signature.parameters.values()] == parameters
    assert {p.kind for p in signature.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def test_reimport_yields_the_same_module_as_the_user_left_it():
    code = textwrap.dedent("""
        import json, sys
        import _tavik
        first = _tavik
        first.added = "kept"
        del first.auth
        del sys.modules["_tavik"]
        import _tavik
        print(json.dumps({
            "same": _tavik is first,
            "added": getattr(_tavik, "added", None),
            "has_auth": hasattr(_tavik, "auth"),
            "all": _tavik.__all__,
        }))
        """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"same": True, "added": "kept", "has_auth": False, "all": ["auth", "run"]}


def test_subinterpreter_import_is_refused_and_main_module_keeps_working():
    pytest.importorskip("_testcapi")
    # A legacy sub-interpreter admits single-phase modules on every version,
    # so the refusal seen there comes from the module's own initialiser.
    code = textwrap.dedent("""
        import json, os
        import _testcapi
        import _tavik

        sub = '''
        import json, os
        outcomes = []
        for _ in range(2):
            try:
                import _tavik
            except ImportError as error:
                outcomes.append([type(error).__name__, str(error)])
            else:
                outcomes.append(["imported", ""])
        os.write(1, (json.dumps(outcomes) + "\\\\n").encode())
        '''
        status = _testcapi.run_in_subinterp(sub)
        os.environ["TAVIK_FAKE_RESULT"] = '{"a": 1}'
        print(json.dumps({"status": status, "after": repr(_tavik.run("p"))}))
        """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    sub_line, main_line = done.stdout.splitlines()
    assert json.loads(sub_line) == [["ImportError", SUBINTERPRETER_REFUSAL]] * 2
    assert json.loads(main_line) == {"status": 0, "after": "({'a': 1}, None)"}


# An embedding program that makes and finalises the main interpreter three
# times, running the script given to it in each; with a second argument, it
# first fills the interpreter's table of exit functions.
EMBEDDING_PROGRAM = r"""
#include <Python.h>

static void nothing(void) {}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    for (int round = 1; round <= 3; ++round) {
        Py_InitializeEx(0);
        if (argc > 2) {
            while (Py_AtExit(nothing) == 0) {}
        }
        if (PyRun_SimpleString(argv[1]) != 0) return 10 + round;
        if (Py_FinalizeEx() < 0) return 20 + round;
    }
    return 0;
}
"""

EMBEDDED_ROUND = PROC_PRELUDE + textwrap.dedent("""
    import os, sys
    import _tavik
    first = _tavik
    del sys.modules["_tavik"]
    import _tavik
    os.environ["TAVIK_FAKE_RESULT"] = '{"a": 1}'
    print(_tavik.run("p"), _tavik is first, _tavik.__all__)
    if os.environ.get("ROUND_FAILS_INTERNALLY"):
        import resource
        os.environ["TAVIK_FAKE_RESULT"] = '"' + "a" * (300 << 20) + '"'
        limit = limit_address_space(150 << 20)
        try:
            _tavik.run("p")
        except Exception as error:
            print("caught as Exception:", repr(error))
        except BaseException as error:
            print(type(error).__name__, type(error).__bases__ == (BaseException,), error)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, limit)
    """)


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    """The program above, built against this interpreter's library, or a skip."""
    compiler = TEST_CC or [shutil.which("cc")]
    if compiler[0] is None:
        pytest.skip("needs a C compiler for the embedding program")
    config = sysconfig.get_config_var
    libraries = [config("LIBPL"), config("LIBDIR")]
    directory = tmp_path_factory.mktemp("embedding")
    (directory / "embed.c").write_text(EMBEDDING_PROGRAM)
    command = [*compiler, "-o", str(directory / "embed"), str(directory / "embed.c"),
               "-I" + sysconfig.get_paths()["include"],
               *(f"-L{path}" for path in libraries if path),
               *(f"-Wl,-rpath,{path}" for path in libraries if path),
               f"-lpython{config('LDVERSION')}",
               *" ".join(filter(None, [config("LIBS"), config("SYSLIBS"),
                                       config("LINKFORSHARED")])).split()]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines() or ["no message"]
        error = next((line for line in lines if "error" in line), lines[-1])
        pytest.skip("cannot build a program that embeds this interpreter (its headers and "
                    "library are needed): " + error)
    return directory / "embed"


@pytest.mark.parametrize("internal_failure", [
    False,
    pytest.param(True, marks=needs_address_space_limit),
])
def test_each_new_main_interpreter_gets_a_working_module(embedding_program, internal_failure):
    env = {**os.environ, "PYTHONPATH": str(Path(_tavik.__file__).parent)}
    if internal_failure:
        env["ROUND_FAILS_INTERNALLY"] = "1"
    done = subprocess.run([str(embedding_program), EMBEDDED_ROUND], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    round_lines = ["({'a': 1}, None) True ['auth', 'run']"]
    if internal_failure:
        round_lines.append("InternalFailure True out of memory")
    assert done.stdout.splitlines() == round_lines * 3


NO_ROOM_ROUND = textwrap.dedent("""
    for _ in range(2):
        try:
            import _tavik
        except ImportError as error:
            print(error)
    """)


def test_no_room_for_the_exit_function_refuses_the_import(embedding_program):
    # The module could not forget this interpreter at its end, so it is not
    # used in it.
    env = {**os.environ, "PYTHONPATH": str(Path(_tavik.__file__).parent)}
    done = subprocess.run([str(embedding_program), NO_ROOM_ROUND, "fill"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == [
        "module _tavik cannot be initialised: the interpreter has no room for another exit "
        "function"] * 6
