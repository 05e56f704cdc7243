// Deep documents for the walks over a value (writer, copy, equality), and a
// thread with the smallest stack that Python lets a thread have
// (threading.stack_size(32768)): a walk whose stack use grows with the depth
// of a document overflows it and the test process dies.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace tavik::json::test {

// Python's smallest thread stack (threading.stack_size(32768)), or the least
// that the C library lets a thread have where that is more (aarch64's is
// 128 KiB).
inline std::size_t small_stack_size() {
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    return std::max<std::size_t>(32768, least > 0 ? static_cast<std::size_t>(least) : 0);
}

// The most containers the reader lets a document nest.
inline constexpr std::size_t kReaderDepth = 127;

inline void* run_work(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}

// Answers false when the thread could not be started. The work must not let
// an exception escape; it reports through what it captures.
inline bool run_on_small_stack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    auto* const argument = const_cast<std::function<void()>*>(&work);
    const bool started = pthread_attr_setstacksize(&attributes, small_stack_size()) == 0 &&
                         pthread_create(&thread, &attributes, run_work, argument) == 0;
    pthread_attr_destroy(&attributes);
    if (started) pthread_join(thread, nullptr);
    return started;
}

// What a walk over the deepest document may take beyond a walk over a
// shallow one: the allocator's slow path, when the walk moves its open
// containers to the heap. A walk that recurses takes kilobytes more.
inline constexpr std::size_t kDeepStackAllowance = 1024;

// The most bytes of stack that work took, run on a small-stack thread: the
// free part of the stack is painted, and afterwards the deepest byte that no
// longer holds the paint shows how far down the work reached. The work runs
// once before, so that what only a first call does (binding a library
// function, setting up the allocator for the thread) is not counted.
// Answers 0 when the thread could not be started or its stack not found.
inline std::size_t stack_used_by(const std::function<void()>& work) {
    constexpr unsigned char kPaint = 0xa5;
    constexpr std::size_t kMargin = 1024;  // for this frame and memset's
    std::size_t used = 0;
    const bool ran = run_on_small_stack([&] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
        void* base = nullptr;
        std::size_t size = 0;
        const bool found = pthread_attr_getstack(&attributes, &base, &size) == 0;
        pthread_attr_destroy(&attributes);
        auto* const low = static_cast<unsigned char*>(base);
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        const auto bottom = reinterpret_cast<std::uintptr_t>(low);
        if (!found || here < bottom + kMargin) return;
        unsigned char* const top = low + (here - kMargin - bottom);
        work();
        std::memset(low, kPaint, static_cast<std::size_t>(top - low));
        work();
        const unsigned char* deepest = low;
        while (deepest < top && *deepest == kPaint) ++deepest;
        used = static_cast<std::size_t>(top - deepest) + kMargin;
    });
    return ran ? used : 0;
}

// The compact text of a nest: container i (0 outermost) is an array when
// kinds[i] is '[' and an object otherwise, and holds the next container
// followed by a sibling, so that every close is followed by more of its
// parent: [child,i] or {"a":child,"b":i}. The innermost holds `leaf`.
inline std::string nest_text(std::string_view kinds, std::string_view leaf) {
    std::string text;
    for (const char kind : kinds) text += kind == '[' ? "[" : "{\"a\":";
    text += leaf;
    for (std::size_t i = kinds.size(); i-- > 0;) {
        text += kinds[i] == '[' ? "," : ",\"b\":";
        text += std::to_string(i);
        text += kinds[i] == '[' ? "]" : "}";
    }
    return text;
}

// `count` container kinds: all arrays, all objects, or the two in turn.
inline std::string kinds_of(char pattern, std::size_t count) {
    std::string kinds(count, pattern == '{' ? '{' : '[');
    if (pattern == '*') {
        for (std::size_t i = 1; i < count; i += 2) kinds[i] = '{';
    }
    return kinds;
}

// The same nest built by hand through the value model's constructors, with
// no depth limit; its text is nest_text(kinds, text of leaf).
class BuiltNest {
public:
    BuiltNest(std::string_view kinds, const Node& leaf) {
        elements_.reserve(2 * kinds.size());
        members_.reserve(2 * kinds.size());
        root_ = leaf;
        for (std::size_t i = kinds.size(); i-- > 0;) {
            if (kinds[i] == '[') {
                elements_.push_back(root_);
                elements_.push_back(Node::unsigned_integer(i));
                root_ = Node::array(&elements_[elements_.size() - 2], 2);
            } else {
                members_.push_back({Node::string("a", 1), root_});
                members_.push_back({Node::string("b", 1), Node::unsigned_integer(i)});
                root_ = Node::object(&members_[members_.size() - 2], 2);
            }
        }
    }
    BuiltNest(const BuiltNest&) = delete;
    BuiltNest& operator=(const BuiltNest&) = delete;

    const Node& root() const noexcept { return root_; }

private:
    std::vector<Node> elements_;
    std::vector<Member> members_;
    Node root_;
};

}  // namespace tavik::json::test
