// The walk over a document that copying, comparing, sizing and writing share.
//
// Walks never recurse, since a thread may have as little as 32 KiB of stack:
// the innermost open container is a Cursor held in a register or two, the
// ones around it wait on a WalkStack, whose first frames live on the thread's
// stack and deeper ones (a document built by hand can nest without limit) on
// the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "json/value.hpp"

namespace tavik::json {

// The open containers of a walk, innermost last. Frame must be trivially copyable.
template <class Frame, std::size_t kInline>
class WalkStack {
    static_assert(std::is_trivially_copyable_v<Frame>);

public:
    WalkStack() noexcept = default;
    WalkStack(const WalkStack&) = delete;
    WalkStack& operator=(const WalkStack&) = delete;

    bool empty() const noexcept { return size_ == 0; }
    // Throws std::bad_alloc when memory runs out.
    void push(const Frame& frame) {
        if (size_ == capacity_) [[unlikely]]
            grow();
        frames_[size_++] = frame;
    }
    Frame pop() noexcept { return frames_[--size_]; }

private:
    [[gnu::noinline]] void grow() {
        std::unique_ptr<Frame[]> larger(new Frame[2 * capacity_]);
        std::memcpy(static_cast<void*>(larger.get()), frames_, size_ * sizeof(Frame));
        heap_ = std::move(larger);
        frames_ = heap_.get();
        capacity_ *= 2;
    }

    Frame inline_[kInline];
    std::unique_ptr<Frame[]> heap_;
    Frame* frames_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInline;
};

// What a cursor of a walk over one document keeps of the other: nothing.
struct NoPeer {};

// Where a walk stands in an open container: the next element (a Node) or
// member (a Member), and the end. N is const Node for a container being
// read, Node for one being filled (a copy, whose nodes the walk replaces).
// A walk over two documents side by side (a comparison) has the Peer
// const void*: the end of the other document's container at the same place,
// which has as many children.
template <class N, class Peer = NoPeer>
struct Cursor {
    static_assert(std::is_same_v<std::remove_const_t<N>, Node>);
    using MemberType = std::conditional_t<std::is_const_v<N>, const Member, Member>;
    using Void = std::conditional_t<std::is_const_v<N>, const void, void>;

    // Left unset, as the frames of a WalkStack are until pushed.
    Cursor() noexcept = default;
    Cursor(N* elements, std::size_t count, Peer with = {}) noexcept
        : next(elements), end(elements + count), peer(with), object(false) {}
    Cursor(MemberType* members, std::size_t count, Peer with = {}) noexcept
        : next(members), end(members + count), peer(with), object(true) {}

    // The element or member of the other document at the place of `item`.
    template <class Item>
    const Item& peer_of(const Item& item) const noexcept {
        return static_cast<const Item*>(peer)[&item - static_cast<const Item*>(end)];
    }

    Void* next;
    Void* end;
    [[no_unique_address]] Peer peer;
    bool object;
};

// The children of an array or object being read, with the peer given.
template <class Peer = NoPeer>
Cursor<const Node, Peer> children_of(const Node& container, Peer peer = {}) noexcept {
    if (container.is_object()) {
        const auto members = container.members();
        return {members.data(), members.size(), peer};
    }
    const auto elements = container.elements();
    return {elements.data(), elements.size(), peer};
}

// What a visitor answers for an element or member: go on with the next one,
// descend into this one (an array or object with children), or end the walk.
enum class Step : std::uint8_t { Next, Descend, Stop };

// A walk keeps this many open containers on the thread's stack before the
// rest goes to the heap; the documents the agent prints seldom nest deeper.
inline constexpr std::size_t kWalkInlineFrames = 32;

// Visits every element and member below the container that `open` starts
// in, in document order, a container's children before its later siblings.
// The visitor has:
//   Step element(N& element, const Cursor<N, Peer>& at)
//   Step member(MemberType& member, const Cursor<N, Peer>& at)
//     a child of the container `at` is in; Step::Descend only for a value
//     with children (for a member, its value);
//   Cursor<N, Peer> enter(N& container)
//     the cursor over the children of the container descended into, called
//     right after the element or member that answered Step::Descend;
//   void leave(const Cursor<N, Peer>& done)
//     after the last child of a container, the first one included.
// Answers false when the visitor stopped the walk. Throws std::bad_alloc
// only for documents nested deeper than kWalkInlineFrames, when memory runs
// out (and whatever the visitor throws). Inlined, so that the visitor's
// state (the writer's output cursor) can live in registers.
template <class N, class Peer, class Visitor>
[[gnu::always_inline]] inline bool walk(Cursor<N, Peer> open, Visitor& visitor) {
    using MemberType = typename Cursor<N, Peer>::MemberType;
    WalkStack<Cursor<N, Peer>, kWalkInlineFrames> parents;
    for (;;) {
        N* child = nullptr;  // the next container to descend into
        if (open.object) {
            auto* member = static_cast<MemberType*>(open.next);
            auto* const end = static_cast<MemberType*>(open.end);
            for (; member != end; ++member) {
                const Step step = visitor.member(*member, open);
                if (step == Step::Next) [[likely]]
                    continue;
                if (step == Step::Stop) return false;
                child = &(member++)->value;
                break;
            }
            open.next = member;
        } else {
            auto* element = static_cast<N*>(open.next);
            auto* const end = static_cast<N*>(open.end);
            for (; element != end; ++element) {
                const Step step = visitor.element(*element, open);
                if (step == Step::Next) [[likely]]
                    continue;
                if (step == Step::Stop) return false;
                child = element++;
                break;
            }
            open.next = element;
        }
        if (child) {
            parents.push(open);
            open = visitor.enter(*child);
        } else {
            visitor.leave(open);
            if (parents.empty()) return true;
            open = parents.pop();
        }
    }
}

}  // namespace tavik::json
