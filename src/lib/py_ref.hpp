// The one owner of Python references: every PyObject* the module holds
// lives in a PyRef, which releases it exactly once.
#pragma once

#include <type_traits>
#include <utility>

#include "lib/python.hpp"

namespace tavik {

// False once the interpreter shuts down. Daemon threads that want the
// interpreter lock back after that are ended with pthread_exit, which unwinds
// through this module's frames without the lock; a release then would touch
// state that the shutdown is freeing. The interpreter stops counting as
// initialised before it ends any thread, so such a release is skipped (the
// process is exiting; a reference left behind then costs nothing).
inline bool interpreter_usable() noexcept { return Py_IsInitialized() != 0; }

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (which may be null after a failed call).
    static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    // Adds a reference of its own to a borrowed object.
    static PyRef borrow(PyObject* object) noexcept {
        if (object) Py_IncRef(object);
        return PyRef(object);
    }

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept(false) {
        PyRef(std::move(other)).swap(*this);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    // May let a forced unwind through: releasing can run a __del__, and a
    // thread that the interpreter ends while that runs unwinds from here.
    ~PyRef() noexcept(false) {
        if (object_ && interpreter_usable()) Py_DecRef(object_);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference on to a caller or to a function that steals it.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};
// Every holder of a PyRef inherits this; a type that must hold references in
// a standard wrapper (optional, variant, a container) cannot, which
// lets_unwind_pass in support/expected.hpp reports for results.
static_assert(!std::is_nothrow_destructible_v<PyRef>);

}  // namespace tavik
