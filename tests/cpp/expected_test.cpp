// A result must let an unwind that starts in the destructor of what it holds
// run on to the caller: a thread that the interpreter ends at exit leaves
// through a Python reference's release that way.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>

#include "support/expected.hpp"

namespace tavik {
namespace {

// Stands in for a reference whose release ends the thread.
struct LeavesByUnwind {
    bool armed = true;
    LeavesByUnwind() = default;
    LeavesByUnwind(LeavesByUnwind&& other) noexcept : armed(std::exchange(other.armed, false)) {}
    ~LeavesByUnwind() noexcept(false) {
        if (armed) throw std::runtime_error("thread ended");
    }
};

static_assert(!std::is_nothrow_destructible_v<Expected<LeavesByUnwind, std::string>>);
static_assert(!std::is_nothrow_destructible_v<Expected<int, LeavesByUnwind>>);
static_assert(!std::is_nothrow_destructible_v<Expected<void, LeavesByUnwind>>);
static_assert(std::is_nothrow_destructible_v<Expected<int, std::string>>);
// The unwind rule (lib/py_ref.hpp) counts on the compiler to give every
// holder whose destructor it writes one that lets the unwind pass too.
struct Holder {
    LeavesByUnwind held;
};
static_assert(!std::is_nothrow_destructible_v<Holder> &&
              !std::is_nothrow_destructible_v<std::array<Holder, 2>> &&
              !std::is_nothrow_destructible_v<Expected<void, std::array<Holder, 1>>>);

std::string unwind_through(auto make) {
    try {
        [[maybe_unused]] auto result = make();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no unwind";
}

TEST(ExpectedTest, AnUnwindFromTheHeldValueOrErrorReachesTheCaller) {
    EXPECT_EQ(unwind_through([] { return Expected<LeavesByUnwind, int>(LeavesByUnwind()); }),
              "thread ended");
    EXPECT_EQ(unwind_through(
                  [] { return Expected<int, LeavesByUnwind>(Unexpected<LeavesByUnwind>{{}}); }),
              "thread ended");
    EXPECT_EQ(unwind_through(
                  [] { return Expected<void, LeavesByUnwind>(Unexpected<LeavesByUnwind>{{}}); }),
              "thread ended");
    // A moved-from result holds nothing that could unwind a second time.
    EXPECT_EQ(unwind_through([] {
                  Expected<LeavesByUnwind, int> first(LeavesByUnwind{});
                  Expected<LeavesByUnwind, int> second(std::move(first));
                  return 0;
              }),
              "thread ended");
}

}  // namespace
}  // namespace tavik
