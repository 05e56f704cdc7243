import inspect
import json
import textwrap

import pytest

import _tavik
from conftest import run_python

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
