// The arena, deep copies, structural equality and member lookup.
#include "json/value.hpp"

#include <new>

namespace tavik::json {

// A chunk header; the payload follows it and starts 16-byte aligned.
struct Arena::Chunk {
    Chunk* next;
    std::size_t size;  // payload bytes
};

namespace {

// Small enough that chunk and header share one 4 KiB block of the allocator.
constexpr std::size_t kMinChunk = 4096 - 32;

std::size_t round8(std::size_t bytes) noexcept { return (bytes + 7) & ~std::size_t{7}; }

}  // namespace

void Arena::free_chunks(Chunk* chunk) noexcept {
    while (chunk) {
        Chunk* next = chunk->next;
        ::operator delete(chunk);
        chunk = next;
    }
}

Arena::~Arena() { free_chunks(head_); }

Arena& Arena::operator=(Arena&& other) noexcept {
    if (this != &other) {
        free_chunks(head_);
        head_ = std::exchange(other.head_, nullptr);
        cursor_ = std::exchange(other.cursor_, nullptr);
        end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
}

void Arena::add_chunk(std::size_t payload_bytes) {
    payload_bytes = round8(payload_bytes);
    auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + payload_bytes));
    chunk->next = head_;
    chunk->size = payload_bytes;
    head_ = chunk;
    cursor_ = reinterpret_cast<char*>(chunk + 1);
    end_ = cursor_ + payload_bytes;
}

void* Arena::allocate_slow(std::size_t bytes) {
    std::size_t grown = head_ ? head_->size * 2 : kMinChunk;
    if (grown < kMinChunk) grown = kMinChunk;
    if (head_ && bytes > grown / 2) {
        // A block this large gets a chunk of its own, linked behind the current
        // one, so that the room left in the current chunk is not abandoned.
        auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + bytes));
        chunk->next = head_->next;
        chunk->size = bytes;
        head_->next = chunk;
        return chunk + 1;
    }
    add_chunk(bytes > grown ? bytes : grown);
    void* out = cursor_;
    cursor_ += bytes;
    return out;
}

void Arena::reset() noexcept {
    if (!head_) return;
    free_chunks(std::exchange(head_->next, nullptr));
    cursor_ = reinterpret_cast<char*>(head_ + 1);
    end_ = cursor_ + head_->size;
}

void Arena::reserve(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - cursor_) >= bytes) return;
    add_chunk(bytes);
}

namespace {

// Walks keep this many open containers on the stack before the rest goes to
// the heap; the documents the agent prints seldom nest deeper.
constexpr std::size_t kInlineFrames = 32;

// Where a walk stands in an open container: the next element (a Node) or
// member (a Member), and their end. Void is void for a container being
// filled, const void for one being read.
template <class Void>
struct Position {
    Void* next;
    Void* end;
    bool object;
};

Position<const void> children_of(const Node& node) noexcept {
    if (node.kind() == Kind::Object) {
        const auto members = node.members();
        return {members.data(), members.data() + members.size(), true};
    }
    const auto elements = node.elements();
    return {elements.data(), elements.data() + elements.size(), false};
}

// Arena bytes that a copy of the node's own content takes: its bytes, or its
// element or member array (not what those hold).
std::size_t own_footprint(const Node& node) noexcept {
    switch (node.kind()) {
        case Kind::String: return round8(node.size());
        case Kind::Array: return node.size() * sizeof(Node);
        case Kind::Object: return node.size() * sizeof(Member);
        default: return 0;
    }
}

// Arena bytes a deep copy of `root`'s content needs (the node itself excluded).
std::size_t footprint(const Node& root) {
    std::size_t total = own_footprint(root);
    if (!root.has_children()) return total;
    WalkStack<Position<const void>, kInlineFrames> parents;
    Position<const void> open = children_of(root);
    for (;;) {
        const Node* child = nullptr;  // the next container to descend into
        if (open.object) {
            const auto* member = static_cast<const Member*>(open.next);
            const auto* const end = static_cast<const Member*>(open.end);
            for (; member != end; ++member) {
                total += round8(member->key.size()) + own_footprint(member->value);
                if (member->value.has_children()) {
                    child = &(member++)->value;
                    break;
                }
            }
            open.next = member;
        } else {
            const auto* element = static_cast<const Node*>(open.next);
            const auto* const end = static_cast<const Node*>(open.end);
            for (; element != end; ++element) {
                total += own_footprint(*element);
                if (element->has_children()) {
                    child = element++;
                    break;
                }
            }
            open.next = element;
        }
        if (child) {
            parents.push(open);
            open = children_of(*child);
        } else if (parents.empty()) {
            return total;
        } else {
            open = parents.pop();
        }
    }
}

Node copy_string(const Node& string, Arena& arena) {
    const std::string_view text = string.as_string();
    if (text.empty()) return Node::string(nullptr, 0);
    auto* bytes = static_cast<char*>(arena.allocate(text.size()));
    std::memcpy(bytes, text.data(), text.size());
    return string.is_plain_string() ? Node::plain_string(bytes, text.size())
                                    : Node::string(bytes, text.size());
}

// Gives a container with children an element or member array of its own in
// the arena, holding the old one's nodes as they are (still pointing into
// the source, until the walk reaches them), and answers a position over it.
Position<void> copy_children(Node& node, Arena& arena) {
    const std::size_t count = node.size();
    if (node.kind() == Kind::Object) {
        auto* out = static_cast<Member*>(arena.allocate(count * sizeof(Member)));
        std::memcpy(static_cast<void*>(out), node.members().data(), count * sizeof(Member));
        node = Node::object(out, count);
        return {out, out + count, true};
    }
    auto* out = static_cast<Node*>(arena.allocate(count * sizeof(Node)));
    std::memcpy(static_cast<void*>(out), node.elements().data(), count * sizeof(Node));
    node = Node::array(out, count);
    return {out, out + count, false};
}

// A deep copy in the arena: the walk replaces every string and container it
// reaches by a copy of its own, a container before its contents.
Node copy_node(const Node& root, Arena& arena) {
    if (root.is_string()) return copy_string(root, arena);
    if (!root.has_children()) return root;
    Node copy = root;
    WalkStack<Position<void>, kInlineFrames> parents;
    Position<void> open = copy_children(copy, arena);
    for (;;) {
        Node* child = nullptr;  // the next container to descend into
        if (open.object) {
            auto* member = static_cast<Member*>(open.next);
            auto* const end = static_cast<Member*>(open.end);
            for (; member != end; ++member) {
                member->key = copy_string(member->key, arena);
                Node& value = member->value;
                if (value.has_children()) {
                    child = &value;
                    ++member;
                    break;
                }
                if (value.is_string()) value = copy_string(value, arena);
            }
            open.next = member;
        } else {
            auto* element = static_cast<Node*>(open.next);
            auto* const end = static_cast<Node*>(open.end);
            for (; element != end; ++element) {
                if (element->has_children()) {
                    child = element++;
                    break;
                }
                if (element->is_string()) *element = copy_string(*element, arena);
            }
            open.next = element;
        }
        if (child) {
            parents.push(open);
            open = copy_children(*child, arena);
        } else if (parents.empty()) {
            return copy;
        } else {
            open = parents.pop();
        }
    }
}

// Equal kinds and scalars; for containers equal sizes (their contents are
// compared by the walk).
bool same_surface(const Node& a, const Node& b) noexcept {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Boolean: return a.as_boolean() == b.as_boolean();
        case Kind::Number:
            return a.number_rep() == b.number_rep() && a.as_unsigned() == b.as_unsigned();
        case Kind::String: return a.as_string() == b.as_string();
        case Kind::Array:
        case Kind::Object: return a.size() == b.size();
    }
    return false;
}

// Where equality stands in two containers of the same kind and size.
struct PairPosition {
    const void* a;
    const void* b;
    std::size_t left;
    bool object;
};

PairPosition children_of(const Node& a, const Node& b) noexcept {
    const Position<const void> x = children_of(a);
    return {x.next, children_of(b).next, a.size(), x.object};
}

}  // namespace

JsonValue JsonValue::copy_of(const Node& node) {
    JsonValue copy;
    const std::size_t bytes = footprint(node);
    if (bytes) copy.arena_.reserve(bytes);
    copy.root_ = copy_node(node, copy.arena_);
    return copy;
}

JsonValue::JsonValue(const JsonValue& other) : JsonValue(copy_of(other.root_)) {}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) *this = copy_of(other.root_);
    return *this;
}

bool operator==(const Node& a, const Node& b) {
    if (!same_surface(a, b)) return false;
    if (!a.has_children()) return true;
    WalkStack<PairPosition, kInlineFrames> parents;
    PairPosition open = children_of(a, b);
    for (;;) {
        const Node* child_a = nullptr;  // the next pair of containers to descend into
        const Node* child_b = nullptr;
        if (open.object) {
            const auto* x = static_cast<const Member*>(open.a);
            const auto* y = static_cast<const Member*>(open.b);
            while (open.left) {
                --open.left;
                const Member& p = *x++;
                const Member& q = *y++;
                if (p.key.as_string() != q.key.as_string()) return false;
                if (!same_surface(p.value, q.value)) return false;
                if (p.value.has_children()) {
                    child_a = &p.value;
                    child_b = &q.value;
                    break;
                }
            }
            open.a = x;
            open.b = y;
        } else {
            const auto* x = static_cast<const Node*>(open.a);
            const auto* y = static_cast<const Node*>(open.b);
            while (open.left) {
                --open.left;
                const Node& p = *x++;
                const Node& q = *y++;
                if (!same_surface(p, q)) return false;
                if (p.has_children()) {
                    child_a = &p;
                    child_b = &q;
                    break;
                }
            }
            open.a = x;
            open.b = y;
        }
        if (child_a) {
            parents.push(open);
            open = children_of(*child_a, *child_b);
        } else if (parents.empty()) {
            return true;
        } else {
            open = parents.pop();
        }
    }
}

const Node* get_member(const Node& value, std::string_view key) noexcept {
    if (!value.is_object()) return nullptr;
    const auto members = value.members();
    std::size_t low = 0;
    std::size_t high = members.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const int order = compare_keys(members[middle].key.as_string(), key);
        if (order == 0) return &members[middle].value;
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return nullptr;
}

}  // namespace tavik::json
