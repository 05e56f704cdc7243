// The one owner of Python references: every PyObject* the module holds
// lives in a PyRef, which releases it exactly once.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/python.hpp"

namespace tavik {

// False once the interpreter shuts down. Daemon threads that want the
// interpreter lock back after that are ended with pthread_exit, which unwinds
// through this module's frames without the lock; a release then would touch
// state that the shutdown is freeing. The interpreter stops counting as
// initialised before it ends any thread, so such a release is skipped (the
// process is exiting; a reference left behind then costs nothing).
inline bool interpreter_usable() noexcept { return Py_IsInitialized() != 0; }

// The unwind rule. Releasing a reference can run a __del__, and a thread
// that the interpreter ends meanwhile leaves by a forced unwind out of the
// release; a destructor declared noexcept on its way ends the process in
// std::terminate. So the destructor of every type that may release a
// reference may let an unwind pass: PyRef's says so, and the compiler gives
// every type that holds one (directly, in a member, a base, std::array,
// Expected) a destructor that says so too. Three things would not:
// a destructor declared noexcept, a union (GCC makes its destructor
// noexcept whatever it holds) and a standard library wrapper (optional,
// variant, the containers and smart pointers declare theirs noexcept). None
// of them appears in src/lib (tests/harness/unwind_rule.py, run by the lint
// stage, checks the sources); a standard wrapper is named through the
// aliases below, which take only a type whose destructor cannot let an
// unwind pass, and so holds no reference.
template <class T>
concept ReleasesNoReference = std::is_nothrow_destructible_v<T>;
template <ReleasesNoReference T>
using Optional = std::optional<T>;
template <ReleasesNoReference T>
using Vector = std::vector<T>;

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
    // The unwind rule's root: a release may let a forced unwind through.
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
static_assert(!ReleasesNoReference<PyRef>);

}  // namespace tavik
