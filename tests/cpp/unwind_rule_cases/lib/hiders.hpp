// Sources that tests/harness/unwind_rule.py must refuse, on each line
// marked so; it never compiles. Each would hide the unwind of a release
// behind a destructor declared noexcept.
#pragma once

#include <array>
#include <optional>
#include <variant>

#include "lib/py_ref.hpp"

namespace tavik {

// Mentions in comments are no finding: std::optional<PyRef>.
const char* const kText = "std::vector<PyRef> in a literal is none either";

struct Holder {
    std::optional<PyRef> held;  // refused
};
using Held = std::array<std::optional<PyRef>, 1>;  // refused
inline auto made = std::make_optional(PyRef());    // refused
using Either = std::variant<int, Holder>;          // refused

union Storage {  // refused
    PyRef ref;
};

struct Quiet {
    PyRef ref;
    ~Quiet() noexcept {}  // refused
};

struct Loud {
    PyRef ref;
    ~Loud() noexcept(false) {}
};

using namespace std;  // refused

}  // namespace tavik
