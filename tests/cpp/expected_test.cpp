// A result must let an unwind that starts in the destructor of what it holds
// run on to the caller: a thread that the interpreter ends at exit leaves
// through a Python reference's release that way.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
// A wrapper whose destructor is noexcept whatever it holds (as the standard
// containers' are) would hide it, so results refuse to hold one.
template <class T>
struct QuietWrapper {
    T held;
    ~QuietWrapper() noexcept {}
};
static_assert(!lets_unwind_pass<QuietWrapper<LeavesByUnwind>>);
static_assert(!lets_unwind_pass<std::vector<LeavesByUnwind>>);
static_assert(!lets_unwind_pass<QuietWrapper<QuietWrapper<LeavesByUnwind>>>);
static_assert(lets_unwind_pass<QuietWrapper<int>> && lets_unwind_pass<std::optional<int>> &&
              lets_unwind_pass<LeavesByUnwind>);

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
