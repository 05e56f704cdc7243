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

Arena::~Arena() {
    while (head_) {
        Chunk* next = head_->next;
        ::operator delete(head_);
        head_ = next;
    }
}

Arena& Arena::operator=(Arena&& other) noexcept {
    if (this != &other) {
        while (head_) {
            Chunk* next = head_->next;
            ::operator delete(head_);
            head_ = next;
        }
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
    Chunk* rest = std::exchange(head_->next, nullptr);
    while (rest) {
        Chunk* next = rest->next;
        ::operator delete(rest);
        rest = next;
    }
    cursor_ = reinterpret_cast<char*>(head_ + 1);
    end_ = cursor_ + head_->size;
}

void Arena::reserve(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - cursor_) >= bytes) return;
    add_chunk(bytes);
}

namespace {

// Arena bytes a deep copy of `node`'s content needs (the node itself excluded).
std::size_t footprint(const Node& node) noexcept {
    switch (node.kind()) {
        case Kind::String: return round8(node.size());
        case Kind::Array: {
            std::size_t total = node.size() * sizeof(Node);
            for (const Node& element : node.elements()) total += footprint(element);
            return total;
        }
        case Kind::Object: {
            std::size_t total = node.size() * sizeof(Member);
            for (const Member& member : node.members()) {
                total += round8(member.key.size()) + footprint(member.value);
            }
            return total;
        }
        default: return 0;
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

Node copy_node(const Node& node, Arena& arena) {
    switch (node.kind()) {
        case Kind::String: return copy_string(node, arena);
        case Kind::Array: {
            const auto elements = node.elements();
            if (elements.empty()) return Node::array(nullptr, 0);
            auto* out = static_cast<Node*>(arena.allocate(elements.size() * sizeof(Node)));
            for (std::size_t i = 0; i < elements.size(); ++i) {
                out[i] = copy_node(elements[i], arena);
            }
            return Node::array(out, elements.size());
        }
        case Kind::Object: {
            const auto members = node.members();
            if (members.empty()) return Node::object(nullptr, 0);
            auto* out = static_cast<Member*>(arena.allocate(members.size() * sizeof(Member)));
            for (std::size_t i = 0; i < members.size(); ++i) {
                out[i].key = copy_string(members[i].key, arena);
                out[i].value = copy_node(members[i].value, arena);
            }
            return Node::object(out, members.size());
        }
        default: return node;
    }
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

bool operator==(const Node& a, const Node& b) noexcept {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Boolean: return a.as_boolean() == b.as_boolean();
        case Kind::Number:
            return a.number_rep() == b.number_rep() && a.as_unsigned() == b.as_unsigned();
        case Kind::String: return a.as_string() == b.as_string();
        case Kind::Array: {
            const auto x = a.elements();
            const auto y = b.elements();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!(x[i] == y[i])) return false;
            }
            return true;
        }
        case Kind::Object: {
            const auto x = a.members();
            const auto y = b.members();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (x[i].key.as_string() != y[i].key.as_string()) return false;
                if (!(x[i].value == y[i].value)) return false;
            }
            return true;
        }
    }
    return false;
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
