// _tavik: drive the codex coding agent from Python.
//
// This file holds the call boundary (the one place where error records and
// C++ exceptions become Python exceptions), the two function entries, the
// module body and the initialiser, with the module definition at the bottom.

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "lib/auth.hpp"
#include "lib/binding.hpp"
#include "lib/error_record.hpp"
#include "lib/object_text.hpp"
#include "lib/run.hpp"

namespace tavik {
namespace {

// Call boundary

void raise_unexpected_exception(const char* what) {
    std::string message;
    try {
        message = std::string("unexpected C++ exception: ") + what;
    } catch (const std::bad_alloc&) {
        message.clear();
    }
    raise_internal_failure(message.empty() ? std::string_view("unexpected C++ exception")
                                           : std::string_view(message));
}

// libstdc++ hands the handler of a forced unwind no object, which the
// undefined-behaviour sanitizer would report as a null reference.
template <class Body>
__attribute__((no_sanitize("undefined"))) PyObject* enter(Body&& body) {
    try {
        PyOutcome outcome = body();
        if (outcome) return std::move(outcome).value().release();
        std::move(outcome).error().raise();
    }
    // A thread that the interpreter ends (a daemon thread at exit) leaves by a
    // forced unwind, which must run on to the thread's end: swallowed, it
    // aborts the process.
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        throw;
    }
#endif
    catch (const std::bad_alloc&) {
        raise_internal_failure("out of memory");
    } catch (const std::exception& error) {
        raise_unexpected_exception(error.what());
    }
    // libc++abi's catch (...) also takes a forced unwind and cannot hand it
    // on (its rethrow starts a fresh search, finds no handler and
    // terminates), so with libc++ only the standard exceptions, the only
    // ones the module throws, are caught here.
#if !defined(_LIBCPP_VERSION)
    catch (...) {
        raise_internal_failure("unexpected C++ exception");
    }
#endif
    return nullptr;
}

// Function entries

constexpr const char* run_parameters[] = {"prompt", "json_events", "json_result"};
constexpr const char* auth_parameters[] = {"provider"};
constexpr FunctionDescriptor run_descriptor = describe("run", run_parameters, 1);
constexpr FunctionDescriptor auth_descriptor = describe("auth", auth_parameters, 0);

PyOutcome call_run(PyObject* args, PyObject* kwargs) {
    Outcome<ArgumentSlots> slots = bind_arguments(run_descriptor, args, kwargs);
    if (!slots) return pass_on(std::move(slots));
    Outcome<std::string> prompt = convert_text(slots.value()[0].get(), "prompt");
    if (!prompt) return pass_on(std::move(prompt));
    Outcome<Flag> json_events = convert_flag(slots.value()[1].get(), "json_events");
    if (!json_events) return pass_on(std::move(json_events));
    Outcome<Flag> json_result = convert_flag(slots.value()[2].get(), "json_result");
    if (!json_result) return pass_on(std::move(json_result));
    return run_operation(prompt.value(), json_events.value(), json_result.value());
}

PyOutcome call_auth(PyObject* args, PyObject* kwargs) {
    Outcome<ArgumentSlots> slots = bind_arguments(auth_descriptor, args, kwargs);
    if (!slots) return pass_on(std::move(slots));
    Outcome<Optional<std::string>> provider =
        convert_optional_text(slots.value()[0].get(), "provider");
    if (!provider) return pass_on(std::move(provider));
    return auth_operation(provider.value());
}

PyObject* run_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return enter([&] { return call_run(args, kwargs); });
}

PyObject* auth_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return enter([&] { return call_auth(args, kwargs); });
}

template <class Entry>
PyCFunction as_method(Entry entry) {
    // METH_VARARGS | METH_KEYWORDS entries are stored under the plain type.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// The definitions must outlive the function objects: static storage.
PyMethodDef auth_method{"auth", as_method(auth_entry), METH_VARARGS | METH_KEYWORDS,
                        "auth(provider=None)\n--\n\n"};
PyMethodDef run_method{"run", as_method(run_entry), METH_VARARGS | METH_KEYWORDS,
                       "run(prompt, json_events=None, json_result=None)\n--\n\n"};

// Module body

Outcome<PyRef> module_all(PyObject* module) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        ErrorRecord error = ErrorRecord::fetch();
        if (!PyErr_GivenExceptionMatches(error.exception_type(), PyExc_AttributeError)) {
            return unexpected(std::move(error));
        }
        all = PyRef::steal(PyList_New(0));
        if (!all) return fail_pending();
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fail_pending();
        return all;
    }
    if (!PyList_Check(all.get())) {
        return fail(ExceptionKind::TypeError, cannot_convert_message(Py_TYPE(all.get()), "PyList"));
    }
    return all;
}

Outcome<void> add_function(PyObject* module, PyMethodDef* definition) {
    PyRef function;
    {
        PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
        if (!module_name) return fail_pending();
        function = PyRef::steal(PyCMethod_New(definition, module, module_name.get(), nullptr));
        if (!function) return fail_pending();
    }
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return fail_pending();
    if (!PyUnicode_Check(name.get())) {
        return fail(ExceptionKind::TypeError,
                    cannot_convert_message(Py_TYPE(name.get()), "PyString"));
    }
    Outcome<PyRef> all = module_all(module);
    if (!all) return pass_on(std::move(all));
    if (PyList_Append(all.value().get(), name.get()) < 0) {
        ErrorRecord cause = ErrorRecord::fetch();
        std::string message = "could not append __name__ to __all__";
        if (cause.exception_value()) message += ": " + render(cause.exception_value());
        return fail_internal(std::move(message));
    }
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) return fail_pending();
    return {};
}

Outcome<void> run_module_body(PyObject* module) {
    for (PyMethodDef* definition : {&auth_method, &run_method}) {
        Outcome<void> added = add_function(module, definition);
        if (!added) return added;
    }
    return {};
}

// Initialiser

// The interpreter that first initialised the module; the module keeps
// per-process state, so no other interpreter may use it.
std::atomic<std::int64_t> recorded_interpreter{-1};
// The module object of the first successful initialisation in that
// interpreter. The holder is never destroyed, so the reference is never
// released: at the process's exit the interpreter may still be running (an
// embedding program that never finalises it) without this thread holding
// its lock. Made by the first initialisation, where a failure to allocate
// it is an error of the import.
PyRef& module_cache() {
    static PyRef& cache = *new PyRef();
    return cache;
}

// Finalising the interpreter ends what was recorded: a main interpreter made
// afterwards (an embedding program may make several in turn) gets the same
// ID, and perhaps the same address, so nothing of the dead one could be told
// apart by them. The objects are the dead interpreter's and are not
// released, only forgotten. Runs after finalisation, when no other thread
// runs Python code.
void forget_interpreter() {
    module_cache().release();
    forget_internal_failure_class();
    recorded_interpreter.store(-1);
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_tavik", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyOutcome initialise() {
    PyRef& cache = module_cache();
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) return fail_pending();
    std::int64_t recorded = -1;
    if (recorded_interpreter.compare_exchange_strong(recorded, interpreter)) {
        if (Py_AtExit(forget_interpreter) < 0) {
            recorded_interpreter.store(-1);
            return fail(ExceptionKind::ImportError,
                        "module _tavik cannot be initialised: the interpreter has no room "
                        "for another exit function");
        }
    } else if (recorded != interpreter) {
        return fail(ExceptionKind::ImportError,
                    "module _tavik does not support sub-interpreters: it can only be used from "
                    "the interpreter that first imported it");
    }
    if (cache) return PyRef::borrow(cache.get());

    PyRef module = PyRef::steal(PyModule_Create2(&module_definition, 3));
    if (!module) return fail_pending();
    Outcome<void> body = run_module_body(module.get());
    if (!body) return pass_on(std::move(body));
    // Python code run by the body may have let another thread get here first.
    if (!cache) cache = std::move(module);
    return PyRef::borrow(cache.get());
}

}  // namespace
}  // namespace tavik

PyMODINIT_FUNC PyInit__tavik(void) {
    return tavik::enter([] { return tavik::initialise(); });
}
