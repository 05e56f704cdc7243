#include "lib/to_python.hpp"

#include <utility>

#include "json/writer.hpp"
#include "lib/object_text.hpp"
#include "support/byte_buffer.hpp"

namespace tavik {
namespace {

PyRef str_from(const char* bytes, Py_ssize_t size) {
    return PyRef::steal(PyUnicode_FromStringAndSize(bytes, size));
}

// The failure of json.loads, passed on unchanged, except that our own
// internal-failure exception (raised by a replaced loads, say) is not
// passed on as if the interpreter had raised it.
ErrorRecord loads_failure() {
    ErrorRecord error = ErrorRecord::fetch();
    if (error.exception_value() && is_internal_failure(error.exception_value())) {
        return ErrorRecord::internal(render(error.exception_value()));
    }
    return error;
}

// Hands the text to json.loads and releases it before loads runs. The text
// is moved in, so that the caller's copy is gone too.
PyOutcome text_to_py(ByteBuffer text) {
    PyRef json_module;
    {
        PyRef name = str_from("json", 4);
        if (!name) return fail_pending();
        json_module = PyRef::steal(PyImport_Import(name.get()));
        if (!json_module) return fail_pending();
    }
    PyRef loads;
    {
        PyRef name = str_from("loads", 5);
        if (!name) return fail_pending();
        loads = PyRef::steal(PyObject_GetAttr(json_module.get(), name.get()));
        if (!loads) return fail_pending();
    }

    PyRef arguments;
    {
        const ByteBuffer held = std::move(text);
        PyRef str = str_from(held.data(), static_cast<Py_ssize_t>(held.size()));
        if (!str) {
            PyErr_Print();
            return fail_internal("Python API call failed");
        }
        arguments = PyRef::steal(PyTuple_New(1));
        if (!arguments) {
            PyErr_Print();
            return fail_internal("Python API call failed");
        }
        if (PyTuple_SetItem(arguments.get(), 0, str.release()) < 0) {
            PyErr_Print();
            return fail_internal("Python API call failed");
        }
    }  // the text is released before json.loads runs

    PyRef result = PyRef::steal(PyObject_Call(loads.get(), arguments.get(), nullptr));
    arguments = PyRef();
    loads = PyRef();
    json_module = PyRef();
    if (!result) return unexpected(loads_failure());
    return result;
}

}  // namespace

PyOutcome json_to_py(const json::Node& value) {
    ByteBuffer text(128);
    json::write_json(value, text);
    return text_to_py(std::move(text));
}

PyOutcome json_to_py(const json::JsonValue& value) { return json_to_py(value.root()); }

PyOutcome json_text_to_py(ByteBuffer&& text) { return text_to_py(std::move(text)); }

}  // namespace tavik
