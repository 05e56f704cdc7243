#include "lib/error_record.hpp"

#include <string_view>

namespace tavik {
namespace {

PyObject* builtin_exception(ExceptionKind kind) noexcept {
    switch (kind) {
        case ExceptionKind::RuntimeError: return PyExc_RuntimeError;
        case ExceptionKind::ValueError: return PyExc_ValueError;
        case ExceptionKind::TypeError: return PyExc_TypeError;
        case ExceptionKind::ImportError: return PyExc_ImportError;
        case ExceptionKind::SystemError: return PyExc_SystemError;
    }
    return PyExc_SystemError;
}

// Created on the first internal failure and kept until the interpreter is
// finalised.
// Derived from BaseException so that `except Exception` does not swallow it.
PyObject* internal_failure_class = nullptr;

// Takes the pending exception, if any, so that the calls that follow start
// from a clean state; restore() puts it back. Nothing is restored on the way
// out of a scope: a thread that the interpreter ends leaves it without a
// thread state, and only PyRef's release knows when the interpreter is gone.
class PendingSetAside {
public:
    PendingSetAside() {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        type_ = PyRef::steal(type);
        value_ = PyRef::steal(value);
        traceback_ = PyRef::steal(traceback);
    }
    PendingSetAside(const PendingSetAside&) = delete;
    PendingSetAside& operator=(const PendingSetAside&) = delete;
    void restore() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

private:
    PyRef type_;
    PyRef value_;
    PyRef traceback_;
};

// Creating a class calls into the interpreter, which will not return a
// result while an exception is pending: a pending one is set aside for it.
PyObject* internal_failure_type() {
    if (internal_failure_class) return internal_failure_class;
    PendingSetAside pending;
    internal_failure_class = PyErr_NewExceptionWithDoc(
        "_tavik.InternalFailure",
        "A fault inside the _tavik module itself; the module stays usable.", PyExc_BaseException,
        nullptr);
    // When the creation fails, its own error is the one to raise.
    if (internal_failure_class) pending.restore();
    return internal_failure_class;
}

}  // namespace

ErrorRecord ErrorRecord::of_kind(ExceptionKind kind, std::string message) {
    ErrorRecord record;
    record.form_ = Form::Kind;
    record.kind_ = kind;
    record.message_ = std::move(message);
    return record;
}

ErrorRecord ErrorRecord::of_exception(PyRef type, PyRef value, PyRef traceback) {
    ErrorRecord record;
    record.form_ = Form::Exception;
    record.type_ = std::move(type);
    record.value_ = std::move(value);
    record.traceback_ = std::move(traceback);
    return record;
}

ErrorRecord ErrorRecord::internal(std::string message) {
    ErrorRecord record;
    record.form_ = Form::Internal;
    record.message_ = std::move(message);
    return record;
}

ErrorRecord ErrorRecord::fetch() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalised here so that callers can look at the exception object itself;
    // the interpreter would do the same before anyone saw it.
    if (type) PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type);
    PyRef owned_value = PyRef::steal(value);
    PyRef owned_traceback = PyRef::steal(traceback);
    if (!owned_type) {
        return of_kind(ExceptionKind::SystemError, "attempted to fetch exception but none was set");
    }
    return of_exception(std::move(owned_type), std::move(owned_value), std::move(owned_traceback));
}

void ErrorRecord::raise() && {
    switch (form_) {
        case Form::Kind: {
            PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(
                message_.data(), static_cast<Py_ssize_t>(message_.size())));
            if (!text) return;  // the failure to build the text is what is raised
            PyErr_SetObject(builtin_exception(kind_), text.get());
            return;
        }
        case Form::Exception:
            PyErr_Restore(type_.release(), value_.release(), traceback_.release());
            return;
        case Form::Internal: raise_internal_failure(message_); return;
    }
}

ErrorRecord ErrorRecord::after_signal_handlers() && {
    std::move(*this).raise();
    ErrorRecord failure = fetch();
    if (PyErr_CheckSignals() == 0) return failure;
    ErrorRecord raised = fetch();
    if (raised.value_ && failure.value_) {
        PyException_SetContext(raised.value_.get(), failure.value_.release());
    }
    return raised;
}

void raise_internal_failure(std::string_view message) {
    const std::string_view text = message.empty() ? std::string_view("internal failure") : message;
    PyRef text_object = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    {
        // The report must not disturb an exception that may be pending.
        PendingSetAside pending;
        if (text_object) {
            PySys_FormatStderr("_tavik: internal failure: %U\n", text_object.get());
        } else {
            PySys_WriteStderr("_tavik: internal failure\n");
        }
        pending.restore();
    }
    if (!text_object) return;  // the failure to build the text is what stays pending

    PyObject* failure_type = internal_failure_type();
    if (!failure_type) return;  // creating the class failed; its error is pending
    PyErr_SetObject(failure_type, text_object.get());
}

void forget_internal_failure_class() noexcept { internal_failure_class = nullptr; }

bool is_internal_failure(PyObject* exception) noexcept {
    return internal_failure_class && exception &&
           PyErr_GivenExceptionMatches(exception, internal_failure_class);
}

}  // namespace tavik
