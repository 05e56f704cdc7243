// Binding a call's positional tuple and keyword dictionary to the named
// parameters of a function, and converting them, with the interpreter's own
// wording for every argument error.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "lib/error_record.hpp"
#include "lib/flag.hpp"

namespace tavik {

struct FunctionDescriptor {
    const char* name;
    std::span<const char* const> parameters;
    std::size_t required_count;  // leading parameters that must be supplied
};

// The bound objects, one per parameter; empty when not given. Each slot owns
// its reference from binding on: converting one argument runs Python code (a
// __bool__, a metaclass's attributes, a __str__) that can drop the caller's
// own references to another, so a slot may hold the last one.
using ArgumentSlots = std::array<PyRef, 3>;

// A descriptor whose parameters all fit in the slots.
template <std::size_t N>
constexpr FunctionDescriptor describe(const char* name, const char* const (&parameters)[N],
                                      std::size_t required_count) {
    static_assert(N <= std::tuple_size_v<ArgumentSlots>);
    return {name, parameters, required_count};
}

Outcome<ArgumentSlots> bind_arguments(const FunctionDescriptor& function, PyObject* args,
                                      PyObject* kwargs);

// The converters; their errors are already rewrapped with the parameter name.
Outcome<std::string> convert_text(PyObject* object, const char* parameter);
// An empty slot or None is absent.
Outcome<Optional<std::string>> convert_optional_text(PyObject* object, const char* parameter);
Outcome<Flag> convert_flag(PyObject* object, const char* parameter);

}  // namespace tavik
