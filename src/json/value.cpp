// The arena, deep copies, structural equality and member lookup.
#include "json/value.hpp"

#include <new>

#include "json/walk.hpp"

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

// Sums the footprints of everything below a container.
struct Footprint {
    std::size_t total = 0;

    Step element(const Node& element, const Cursor<const Node>&) noexcept {
        total += own_footprint(element);
        return element.has_children() ? Step::Descend : Step::Next;
    }
    Step member(const Member& member, const Cursor<const Node>&) noexcept {
        total += round8(member.key.size()) + own_footprint(member.value);
        return member.value.has_children() ? Step::Descend : Step::Next;
    }
    static Cursor<const Node> enter(const Node& container) noexcept {
        return children_of(container);
    }
    static void leave(const Cursor<const Node>&) noexcept {}
};

// Arena bytes a deep copy of `root`'s content needs (the node itself excluded).
std::size_t footprint(const Node& root) {
    Footprint sum{own_footprint(root)};
    if (root.has_children()) walk(children_of(root), sum);
    return sum.total;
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
// the source, until the walk reaches them), and answers a cursor over it.
Cursor<Node> copy_children(Node& node, Arena& arena) {
    const std::size_t count = node.size();
    if (node.is_object()) {
        auto* out = static_cast<Member*>(arena.allocate(count * sizeof(Member)));
        std::memcpy(static_cast<void*>(out), node.members().data(), count * sizeof(Member));
        node = Node::object(out, count);
        return {out, count};
    }
    auto* out = static_cast<Node*>(arena.allocate(count * sizeof(Node)));
    std::memcpy(static_cast<void*>(out), node.elements().data(), count * sizeof(Node));
    node = Node::array(out, count);
    return {out, count};
}

// Replaces every string and container it reaches by a copy of its own in the
// arena, a container before its contents.
struct Copy {
    Arena& arena;

    Step element(Node& element, const Cursor<Node>&) { return value(element); }
    Step member(Member& member, const Cursor<Node>&) {
        member.key = copy_string(member.key, arena);
        return value(member.value);
    }
    Cursor<Node> enter(Node& container) { return copy_children(container, arena); }
    static void leave(const Cursor<Node>&) noexcept {}

    Step value(Node& value) {
        if (value.has_children()) return Step::Descend;
        if (value.is_string()) value = copy_string(value, arena);
        return Step::Next;
    }
};

// A deep copy of `root` in the arena.
Node copy_node(const Node& root, Arena& arena) {
    if (root.is_string()) return copy_string(root, arena);
    if (!root.has_children()) return root;
    Node copy = root;
    Copy copying{arena};
    walk(copy_children(copy, arena), copying);
    return copy;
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

// Walks one document and meets each of its values in the other, at the same
// place: the cursors keep the other's containers as their peers.
class Comparison {
public:
    using At = Cursor<const Node, const void*>;

    explicit Comparison(const Node& other_root) noexcept : other_(&other_root) {}

    Step element(const Node& element, const At& at) noexcept {
        return compare(element, at.peer_of(element));
    }
    Step member(const Member& member, const At& at) noexcept {
        const Member& other = at.peer_of(member);
        if (member.key.as_string() != other.key.as_string()) return Step::Stop;
        return compare(member.value, other.value);
    }
    At enter(const Node& container) noexcept {
        return children_of<const void*>(container, children_of(*other_).end);
    }
    static void leave(const At&) noexcept {}

private:
    Step compare(const Node& value, const Node& other) noexcept {
        if (!same_surface(value, other)) return Step::Stop;
        if (!value.has_children()) return Step::Next;
        other_ = &other;  // for enter, which comes next
        return Step::Descend;
    }

    const Node* other_;  // the other's container that enter descends into
};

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
    Comparison comparison(b);
    return walk(comparison.enter(a), comparison);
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
