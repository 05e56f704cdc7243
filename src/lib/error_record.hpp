// What an operation answers instead of a Python object when it fails.
#pragma once

#include <string>
#include <string_view>

#include "lib/py_ref.hpp"
#include "support/expected.hpp"

namespace tavik {

enum class ExceptionKind { RuntimeError, ValueError, TypeError, ImportError, SystemError };

class ErrorRecord {
public:
    // kind(message), built by the interpreter when raised.
    static ErrorRecord of_kind(ExceptionKind kind, std::string message);
    // An exception object (with its type and traceback) to be put back unchanged.
    static ErrorRecord of_exception(PyRef type, PyRef value, PyRef traceback);
    // A fault in the module itself; raised as the internal-failure exception.
    static ErrorRecord internal(std::string message);
    // Takes the interpreter's pending exception, normalised; when none is
    // pending, a SystemError saying so.
    static ErrorRecord fetch();

    // For a taken exception: its type and value (borrowed), else null.
    PyObject* exception_type() const noexcept { return type_.get(); }
    PyObject* exception_value() const noexcept { return value_.get(); }

    // Makes the record the interpreter's pending exception. An internal
    // failure is reported on standard error first.
    void raise() &&;

    // Runs the interpreter's pending signal handlers once this failure is
    // raised. When one raises, its exception (with this failure as its
    // context) is the record; otherwise this failure, as raised.
    ErrorRecord after_signal_handlers() &&;

private:
    enum class Form { Kind, Exception, Internal };
    ErrorRecord() = default;

    Form form_ = Form::Kind;
    ExceptionKind kind_ = ExceptionKind::RuntimeError;
    std::string message_;
    PyRef type_;
    PyRef value_;
    PyRef traceback_;
};

// Raises the internal-failure exception with this message, after a report
// on standard error. Leaves the exception pending.
void raise_internal_failure(std::string_view message);

// Forgets the internal-failure class, unreleased, once its interpreter is
// finalised.
void forget_internal_failure_class() noexcept;

// True when `exception` is an instance of the internal-failure class.
bool is_internal_failure(PyObject* exception) noexcept;

template <class T>
using Outcome = Expected<T, ErrorRecord>;
using PyOutcome = Outcome<PyRef>;

inline Unexpected<ErrorRecord> fail(ExceptionKind kind, std::string message) {
    return {ErrorRecord::of_kind(kind, std::move(message))};
}
inline Unexpected<ErrorRecord> fail_pending() { return {ErrorRecord::fetch()}; }
inline Unexpected<ErrorRecord> fail_internal(std::string message) {
    return {ErrorRecord::internal(std::move(message))};
}

}  // namespace tavik
