import ctypes
import sys

import pytest
from tavik_support import run_python

import _tavik

run = _tavik.run
auth = _tavik.auth

MISSING_PROMPT = "run() missing 1 required positional argument: 'prompt'"


class Outer:
    class Inner:
        pass


class _AttributeOverride(type):
    """A metaclass that answers one attribute of its classes with a fixed outcome."""

    overrides = {}

    def __getattribute__(cls, name):
        overrides = type.__getattribute__(type(cls), "overrides")
        if name in overrides:
            outcome = overrides[name]
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome
        return type.__getattribute__(cls, name)


def class_with(name="Custom", namespace=None, **attribute_outcomes):
    """A class whose listed attributes read as the given values, or raise the given errors."""
    meta = type("Meta", (_AttributeOverride,), {"overrides": attribute_outcomes})
    return meta(name, (), dict(namespace or {}))


def surrogate_qualname():
    cls = type("Plain", (), {})
    cls.__qualname__ = "Pl\ud800in"
    return cls


def numpy_like(name="bool_", module="numpy", **namespace):
    """A type that looks like numpy's boolean by its __module__ and __name__."""
    return type(name, (), {"__module__": module, **namespace})


def numpy_bool(value, name="bool_"):
    return numpy_like(name, __bool__=lambda self: value)()


def returning(value):
    return lambda self: value


def raising(error):
    def method(self):
        raise error

    return method


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class RaisingDescriptor:
    """Found on the type, but cannot be bound to an instance."""

    def __init__(self, error):
        self.error = error

    def __get__(self, instance, owner):
        if instance is None:
            return self
        raise self.error


class CallableWithoutBinding:
    def __call__(self):
        return True


def instance_with_own_bool():
    value = numpy_like()()
    value.__bool__ = lambda: True
    return value


def call_with_raw_keywords(function, keywords):
    """Call with a keyword dictionary as given, past the interpreter's check of its keys."""
    call = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)(
        ("PyObject_Call", ctypes.pythonapi)
    )
    return call(function, (), keywords)


def cannot_convert(parameter, type_name, target):
    return f"argument '{parameter}': '{type_name}' object cannot be converted to '{target}'"


BINDING_FAILURES = [
    pytest.param(run, (), {}, MISSING_PROMPT, id="run-without-arguments"),
    pytest.param(run, (), {"json_events": True}, MISSING_PROMPT, id="run-with-only-a-flag"),
    pytest.param(run, (), {"json_events": 1}, MISSING_PROMPT, id="missing-prompt-before-flag-conversion"),
    pytest.param(
        run,
        ("p", True, True, True),
        {},
        "run() takes from 1 to 3 positional arguments but 4 were given",
        id="run-four-positional",
    ),
    pytest.param(
        run,
        ("p", 1, 2, 3),
        {"foo": 1},
        "run() takes from 1 to 3 positional arguments but 4 were given",
        id="too-many-positional-before-unknown-keyword",
    ),
    pytest.param(
        run,
        ("p", 1, 2, 3, 4),
        {"prompt": "p"},
        "run() takes from 1 to 3 positional arguments but 5 were given",
        id="too-many-positional-before-duplicate",
    ),
    pytest.param(
        auth,
        ("codex", "codex"),
        {},
        "auth() takes from 0 to 1 positional arguments but 2 were given",
        id="auth-two-positional",
    ),
    pytest.param(
        auth,
        ("codex", "codex"),
        {"foo": 1},
        "auth() takes from 0 to 1 positional arguments but 2 were given",
        id="auth-too-many-positional-before-unknown-keyword",
    ),
    pytest.param(
        run, ("p",), {"prompt": "q"}, "run() got multiple values for argument 'prompt'", id="run-prompt-twice"
    ),
    pytest.param(
        run,
        ("p", True, True),
        {"json_result": True},
        "run() got multiple values for argument 'json_result'",
        id="run-flag-twice",
    ),
    pytest.param(
        run, (1,), {"prompt": 2}, "run() got multiple values for argument 'prompt'", id="duplicate-before-conversion"
    ),
    pytest.param(
        auth,
        ("codex",),
        {"provider": "codex"},
        "auth() got multiple values for argument 'provider'",
        id="auth-provider-twice",
    ),
    pytest.param(
        run,
        (),
        {"foo": 1},
        "run() got an unexpected keyword argument 'foo'",
        id="unknown-keyword-before-missing-prompt",
    ),
    pytest.param(
        run, ("p",), {"foo": 1, "bar": 2}, "run() got an unexpected keyword argument 'foo'", id="first-unknown-named"
    ),
    pytest.param(
        run,
        ("p",),
        {"bar": 2, "foo": 1},
        "run() got an unexpected keyword argument 'bar'",
        id="first-unknown-named-reversed",
    ),
    pytest.param(
        run,
        ("p",),
        {"foo": 1, "prompt": "q"},
        "run() got an unexpected keyword argument 'foo'",
        id="unknown-before-later-duplicate",
    ),
    pytest.param(
        run,
        ("p",),
        {"prompt": "q", "foo": 1},
        "run() got multiple values for argument 'prompt'",
        id="duplicate-before-later-unknown",
    ),
    pytest.param(
        run, (), {"Prompt": "p"}, "run() got an unexpected keyword argument 'Prompt'", id="keyword-case-matters"
    ),
    pytest.param(
        run, (), {"promp": "p"}, "run() got an unexpected keyword argument 'promp'", id="keyword-prefix-of-name"
    ),
    pytest.param(
        run, (), {"prompts": "p"}, "run() got an unexpected keyword argument 'prompts'", id="keyword-extends-name"
    ),
    pytest.param(
        run,
        (),
        {"prompt\0x": "p"},
        "run() got an unexpected keyword argument 'prompt\0x'",
        id="keyword-with-nul-after-name",
    ),
    pytest.param(
        run,
        ("p",),
        {"json_\udc80": True},
        "run() got an unexpected keyword argument 'json_\ufffd\ufffd\ufffd'",
        id="keyword-with-lone-surrogate",
    ),
    pytest.param(
        auth, (), {"foo": "codex"}, "auth() got an unexpected keyword argument 'foo'", id="auth-unknown-keyword"
    ),
    pytest.param(
        auth, (), {"Provider": "codex"}, "auth() got an unexpected keyword argument 'Provider'", id="auth-keyword-case"
    ),
    pytest.param(run, (1,), {}, cannot_convert("prompt", "int", "PyString"), id="int-prompt"),
    pytest.param(run, (None,), {}, cannot_convert("prompt", "NoneType", "PyString"), id="none-prompt"),
    pytest.param(run, (), {"prompt": None}, cannot_convert("prompt", "NoneType", "PyString"), id="none-prompt-keyword"),
    pytest.param(run, (b"p",), {}, cannot_convert("prompt", "bytes", "PyString"), id="bytes-prompt"),
    pytest.param(
        run, (1,), {"json_events": 1}, cannot_convert("prompt", "int", "PyString"), id="prompt-error-before-flag-error"
    ),
    pytest.param(
        run, (Outer.Inner(),), {}, cannot_convert("prompt", "Outer.Inner", "PyString"), id="nested-class-qualified-name"
    ),
    pytest.param(
        run, (type("Ünïcode", (), {})(),), {}, cannot_convert("prompt", "Ünïcode", "PyString"), id="non-ascii-type-name"
    ),
    pytest.param(
        run,
        (class_with(__qualname__=5)(),),
        {},
        cannot_convert("prompt", "<failed to extract type name>", "PyString"),
        id="qualname-not-text",
    ),
    pytest.param(
        run,
        (class_with(__qualname__=AttributeError("gone"))(),),
        {},
        cannot_convert("prompt", "<failed to extract type name>", "PyString"),
        id="qualname-unreadable",
    ),
    pytest.param(
        run,
        (surrogate_qualname()(),),
        {},
        cannot_convert("prompt", "<failed to extract type name>", "PyString"),
        id="qualname-not-encodable",
    ),
    pytest.param(run, ("p", 1), {}, cannot_convert("json_events", "int", "PyBool"), id="int-events"),
    pytest.param(run, ("p",), {"json_events": 0}, cannot_convert("json_events", "int", "PyBool"), id="zero-events"),
    pytest.param(run, ("p",), {"json_events": "yes"}, cannot_convert("json_events", "str", "PyBool"), id="str-events"),
    pytest.param(run, ("p", None, 1.0), {}, cannot_convert("json_result", "float", "PyBool"), id="float-result"),
    pytest.param(
        run, ("p", 1, 1.0), {}, cannot_convert("json_events", "int", "PyBool"), id="events-error-before-result-error"
    ),
    pytest.param(
        run, ("p", True, "no"), {}, cannot_convert("json_result", "str", "PyBool"), id="good-events-bad-result"
    ),
    pytest.param(auth, (5,), {}, cannot_convert("provider", "int", "PyString"), id="int-provider"),
    pytest.param(
        auth, (), {"provider": b"codex"}, cannot_convert("provider", "bytes", "PyString"), id="bytes-provider"
    ),
    pytest.param(auth, (True,), {}, cannot_convert("provider", "bool", "PyString"), id="bool-provider"),
]


@pytest.mark.parametrize("function, args, kwargs, message", BINDING_FAILURES)
def test_binding_failure_comes_before_environment_and_child(record, monkeypatch, function, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message

    # Both variables would end the call early if they were looked at first.
    monkeypatch.setenv("TAVIK_FAKE_RESULT", '{"a": 1}')
    monkeypatch.setenv("TAVIK_SKIP_AUTH", "1")
    with pytest.raises(TypeError) as again:
        function(*args, **kwargs)
    assert str(again.value) == message
    assert record.runs == 0


@pytest.mark.parametrize(
    "function, args, kwargs, text",
    [
        pytest.param(run, ("\ud800",), {}, "\ud800", id="prompt"),
        pytest.param(run, (), {"prompt": "a\udfffb", "json_events": 1}, "a\udfffb", id="prompt-before-flag"),
        pytest.param(auth, ("co\udc80dex",), {}, "co\udc80dex", id="provider"),
    ],
)
def test_lone_surrogate_text_raises_the_encoders_error(record, monkeypatch, function, args, kwargs, text):
    monkeypatch.setenv("TAVIK_SKIP_AUTH", "1")
    with pytest.raises(UnicodeEncodeError) as expected:
        text.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as caught:
        function(*args, **kwargs)
    assert str(caught.value) == str(expected.value)
    assert record.runs == 0


def test_binding_error_chains_to_the_exception_being_handled():
    handled = KeyError("outer")
    try:
        raise handled
    except KeyError:
        with pytest.raises(TypeError) as caught:
            run()
    assert caught.value.__context__ is handled


@pytest.mark.parametrize(
    "keywords, message",
    [
        pytest.param({1: 2}, "run() got an unexpected keyword argument '1'", id="int-key"),
        pytest.param({b"prompt": "p"}, "run() got an unexpected keyword argument 'b'prompt''", id="bytes-key"),
    ],
)
def test_non_text_keyword_key_names_no_parameter(keywords, message):
    with pytest.raises(TypeError) as caught:
        call_with_raw_keywords(run, keywords)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "key, rendering",
    [
        pytest.param(Unprintable(), "<unprintable Unprintable object>", id="str-raises"),
        pytest.param(
            class_with("Nameless", {"__str__": Unprintable.__str__}, __name__=AttributeError("no name"))(),
            "<unprintable object>",
            id="str-and-name-raise",
        ),
    ],
)
def test_unprintable_keyword_is_rendered_and_reported(monkeypatch, key, rendering):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    with pytest.raises(TypeError) as caught:
        call_with_raw_keywords(run, {key: 1})
    assert str(caught.value) == f"run() got an unexpected keyword argument '{rendering}'"
    assert [(r.exc_type, str(r.exc_value), r.object) for r in reports] == [(RuntimeError, "no text", key)]


@pytest.mark.parametrize(
    "value, message",
    [
        pytest.param(
            numpy_like()(),
            "argument 'json_events': object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion",
            id="without-bool",
        ),
        pytest.param(
            instance_with_own_bool(),
            "argument 'json_events': object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion",
            id="bool-on-instance-only",
        ),
        pytest.param(
            numpy_like(__bool__=returning(1))(), cannot_convert("json_events", "int", "PyBool"), id="bool-returns-int"
        ),
        pytest.param(
            numpy_like(__bool__=returning(numpy_bool(True)))(),
            cannot_convert("json_events", "bool_", "PyBool"),
            id="bool-returns-numpy-like",
        ),
        pytest.param(
            numpy_like(__bool__=raising(TypeError("no truth")))(),
            "argument 'json_events': no truth",
            id="bool-raises-type-error",
        ),
        pytest.param(
            numpy_like(__bool__=RaisingDescriptor(TypeError("cannot bind")))(),
            "argument 'json_events': cannot bind",
            id="binding-of-bool-fails",
        ),
        pytest.param(numpy_bool(True, name="bool8"), cannot_convert("json_events", "bool8", "PyBool"), id="other-name"),
        pytest.param(
            numpy_like(module="numpy.core", __bool__=returning(True))(),
            cannot_convert("json_events", "bool_", "PyBool"),
            id="submodule",
        ),
        pytest.param(
            numpy_like(module="NumPy", __bool__=returning(True))(),
            cannot_convert("json_events", "bool_", "PyBool"),
            id="module-case",
        ),
        pytest.param(
            class_with("bool_", {"__bool__": returning(True)}, __module__=b"numpy")(),
            cannot_convert("json_events", "bool_", "PyBool"),
            id="module-not-text",
        ),
        pytest.param(
            class_with(
                "bool_", {"__module__": "numpy", "__bool__": returning(True)}, __name__=AttributeError("no name")
            )(),
            cannot_convert("json_events", "bool_", "PyBool"),
            id="name-unreadable",
        ),
    ],
)
def test_numpy_like_flag_without_usable_truth_value_is_refused(record, value, message):
    with pytest.raises(TypeError) as caught:
        run("p", json_events=value)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message
    assert record.runs == 0


class NarrowTypeError(TypeError):
    pass


@pytest.mark.parametrize(
    "error",
    [ValueError("value"), KeyError("key"), NarrowTypeError("narrow")],
    ids=["value-error", "key-error", "type-error-subclass"],
)
def test_other_errors_from_bool_reach_the_caller_unchanged(record, error):
    with pytest.raises(type(error)) as caught:
        run("p", json_result=numpy_like(__bool__=raising(error))())
    assert caught.value is error
    assert record.runs == 0


def test_descriptor_error_while_binding_bool_reaches_the_caller_unchanged():
    error = LookupError("unbound")
    with pytest.raises(LookupError) as caught:
        run("p", json_events=numpy_like(__bool__=RaisingDescriptor(error))())
    assert caught.value is error


@pytest.mark.parametrize("cause", [ValueError("root"), None], ids=["with-cause", "without-cause"])
def test_type_error_from_bool_is_rewrapped_keeping_its_cause(cause):
    def bool_method(self):
        raise TypeError("no truth") from cause

    with pytest.raises(TypeError) as caught:
        run("p", json_result=numpy_like(__bool__=bool_method)())
    error = caught.value
    assert str(error) == "argument 'json_result': no truth"
    assert error.__cause__ is cause
    assert error.__suppress_context__ is True
    assert error.__context__ is None


def test_unprintable_error_value_is_rendered_and_reported(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    error = TypeError(Unprintable())
    with pytest.raises(TypeError) as caught:
        run("p", json_events=numpy_like(__bool__=raising(error))())
    assert str(caught.value) == "argument 'json_events': <unprintable TypeError object>"
    assert [(r.exc_type, str(r.exc_value), r.object) for r in reports] == [(RuntimeError, "no text", error)]


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        pytest.param(("p",), {}, ["--json-events", "--json-result", "p"], id="defaults"),
        pytest.param(("p", None, None), {}, ["--json-events", "--json-result", "p"], id="positional-none"),
        pytest.param(
            (),
            {"prompt": "p", "json_events": None, "json_result": None},
            ["--json-events", "--json-result", "p"],
            id="keyword-none",
        ),
        pytest.param(("p", False), {}, ["--json-result", "p"], id="second-positional-is-events"),
        pytest.param(("p", None, False), {}, ["--json-events", "p"], id="third-positional-is-result"),
        pytest.param(
            (), {"json_result": False, "prompt": "p", "json_events": False}, ["p"], id="keywords-in-any-order"
        ),
    ],
)
def test_flags_bind_by_position_and_keyword(record, args, kwargs, expected):
    run(*args, **kwargs)
    assert record.args == expected


@pytest.mark.parametrize(
    "events, result, expected",
    [
        pytest.param(numpy_bool(False), numpy_bool(True, name="bool"), ["--json-result", "p"], id="bool_-false"),
        pytest.param(numpy_bool(True, name="bool"), numpy_bool(False), ["--json-events", "p"], id="bool-false"),
        pytest.param(
            numpy_like(__bool__=CallableWithoutBinding())(), False, ["--json-events", "p"], id="bool-not-a-method"
        ),
    ],
)
def test_numpy_like_flags_take_their_truth_value(record, events, result, expected):
    run("p", events, result)
    assert record.args == expected


def test_numpy_bool_accepted(record):
    numpy = pytest.importorskip("numpy")
    run("p", numpy.False_, numpy.bool_(True))
    assert record.args == ["--json-result", "p"]
    run("p", json_events=numpy.array([True, False])[0], json_result=numpy.False_)
    assert record.args == ["--json-events", "p"]
    assert record.runs == 2


@pytest.mark.parametrize("name", ["int64", "float64"])
def test_numpy_number_refused_as_flag(record, name):
    numpy = pytest.importorskip("numpy")
    with pytest.raises(TypeError) as caught:
        run("p", json_events=getattr(numpy, name)(1))
    assert str(caught.value) == cannot_convert("json_events", name, "PyBool")
    assert record.runs == 0


class TextWithOtherFaces(str):
    """A str subclass whose conversions all claim a different text."""

    def __str__(self):
        return "codex" if self == "other" else "other"

    def encode(self, *args, **kwargs):
        return str(self).encode(*args, **kwargs)


def test_str_subclass_prompt_passes_its_own_characters(record):
    run(TextWithOtherFaces("the real prompt"), False, False)
    assert record.args == ["the real prompt"]


def test_str_subclass_provider_is_judged_by_its_own_characters(record):
    assert auth(TextWithOtherFaces("CODEX")) is None
    assert record.args == ["login"]
    with pytest.raises(ValueError) as caught:
        auth(provider=TextWithOtherFaces("other"))
    assert str(caught.value) == "Only the 'codex' provider is currently supported."
    assert record.runs == 1


# Run in a fresh interpreter with the debug hooks, which overwrite freed
# memory, so that an argument used after it was freed crashes the process.
# They sit on the allocator under which the interpreter leaves nothing that
# LeakSanitizer, in the sanitized run, takes for a leak: before 3.12 on malloc
# (on pymalloc the interpreter's own objects that only pymalloc's arenas refer
# to look leaked, as LeakSanitizer does not scan the arenas), from 3.12 on
# pymalloc (on malloc the strings that the interpreter interned and leaves at
# exit look leaked). On malloc, AddressSanitizer also reports a use after free
# where it happens, and an object that the module loses and the collector does
# not track (a str, say) is reported however small.
FREEING_ALLOCATOR = "malloc_debug" if sys.version_info < (3, 12) else "debug"
FREEING_PRELUDE = r'''
import gc, sys, _tavik

NAMES = {"prompt", "json_events", "json_result"}

class Key(str):
    def __str__(self):
        free_call_arguments()
        raise RuntimeError("no text")

def call_keywords():
    """The keyword dictionary of the running call: the only owner of its values."""
    for o in gc.get_objects():
        if type(o) is dict and o and all(k in NAMES or type(k) is Key for k in o):
            yield o

def free_call_arguments():
    for keywords in list(call_keywords()):
        keywords.clear()
    gc.collect()

class Meddling(type):
    """Its classes run the class's `meddle` when the attribute `meddling_at` is read."""
    def __getattribute__(cls, name):
        if name == type.__getattribute__(cls, "meddling_at"):
            type.__getattribute__(cls, "meddle")()
        return type.__getattribute__(cls, name)

def meddling(name, at, meddle, **namespace):
    namespace.update(meddling_at=at, meddle=staticmethod(meddle))
    return Meddling(name, (), namespace)

def report(call):
    try:
        print(repr(call()))
    except Exception as error:
        print(type(error).__name__, error)
'''


@pytest.mark.parametrize(
    "call, expected",
    [
        pytest.param(
            'run(**{"prompt": "x", "json_events": meddling("Flag", "__module__", free_call_arguments)()})',
            "TypeError " + cannot_convert("json_events", "Flag", "PyBool"),
            id="type-module-frees-the-flag",
        ),
        pytest.param(
            'run(**{"prompt": "x", "json_events": meddling("bool_", "__bool__", free_call_arguments,'
            ' __module__="numpy", __bool__=lambda self: type(self).__name__ == "bool_")()})',
            "(1, None)",
            id="bool-lookup-frees-the-flag",
        ),
        pytest.param(
            'Bool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: free_call_arguments() or True})\n'
            'run(**{"prompt": "x", "json_events": Bool(), "json_result": Bool()})',
            "(1, None)",
            id="bool-frees-the-next-flag",
        ),
        pytest.param(
            'run(**{Key("foo"): 1})',
            "TypeError run() got an unexpected keyword argument '<unprintable Key object>'",
            id="keyword-str-frees-the-keyword",
        ),
    ],
)
def test_python_code_run_while_binding_cannot_free_an_argument_in_use(call, expected):
    *setup, last = call.split("\n")
    code = FREEING_PRELUDE + "run = _tavik.run\n" + "\n".join(setup) + f"\nreport(lambda: {last})\n"
    done = run_python(code, env={"PYTHONMALLOC": FREEING_ALLOCATOR, "TAVIK_FAKE_RESULT": "1"})
    assert (done.returncode, done.stdout) == (0, expected + "\n"), done.stderr


def test_python_code_run_while_binding_leaves_no_flag_alive():
    # Once Python code has dropped the caller's references, a slot holds a
    # flag's last one; the call must release it. LeakSanitizer may not tell:
    # on malloc a lost flag stays linked in the collector's lists, so it looks
    # in use (and outside the sanitized run nothing looks).
    code = FREEING_PRELUDE + r'''
import weakref

Bool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: free_call_arguments() or True})
Looked = meddling("bool_", "__bool__", free_call_arguments, __module__="numpy", __bool__=lambda self: True)
Described = meddling("Flag", "__module__", free_call_arguments)

def flags_left(flag_class, names):
    flags = {name: flag_class() for name in names}
    watched = [weakref.ref(flag) for flag in flags.values()]
    keywords = {"prompt": "x", **flags}
    del flags
    try:
        _tavik.run(**keywords)
    except TypeError:
        pass
    gc.collect()
    return sum(flag() is not None for flag in watched)

print(flags_left(Bool, ["json_events", "json_result"]), flags_left(Looked, ["json_events"]),
      flags_left(Described, ["json_events"]))
'''
    done = run_python(code, env={"TAVIK_FAKE_RESULT": "1"})
    assert (done.returncode, done.stdout) == (0, "0 0 0\n"), done.stderr
