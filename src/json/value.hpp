// The in-memory form of one JSON document.
//
// A document (`JsonValue`) owns an arena; its tree is made of 16-byte `Node`s
// whose strings, elements and members all live in that arena, so a parsed
// document costs a handful of allocations however many values it holds.
// Object members are kept sorted by key bytes (unsigned), keys unique.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace tavik::json {

enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// Which of the three number representations a number node holds; it decides
// whether Python later sees an int or a float.
enum class NumberRep : std::uint8_t { Unsigned, Negative, Float };

struct Member;

class Node {
public:
    constexpr Node() noexcept : tag_(0), bits_(0) {}

    static Node null() noexcept { return Node(); }
    static Node boolean(bool value) noexcept { return Node(Kind::Boolean, value ? 1 : 0, 0, 0); }
    static Node unsigned_integer(std::uint64_t value) noexcept {
        return Node(Kind::Number, static_cast<std::uint8_t>(NumberRep::Unsigned), 0, value);
    }
    // value is in [-9223372036854775808, -1]
    static Node negative_integer(std::int64_t value) noexcept {
        return Node(Kind::Number, static_cast<std::uint8_t>(NumberRep::Negative), 0,
                    static_cast<std::uint64_t>(value));
    }
    static Node floating(double value) noexcept {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return Node(Kind::Number, static_cast<std::uint8_t>(NumberRep::Float), 0, bits);
    }
    // The bytes are not copied: they must live as long as the node (in an arena).
    static Node string(const char* bytes, std::size_t size) noexcept {
        return Node(Kind::String, 0, size, reinterpret_cast<std::uintptr_t>(bytes));
    }
    // A string whose bytes are known to hold no quotation mark, backslash or
    // control byte (the reader knows it of every string read without an
    // escape), so that a writer copies them without looking.
    static Node plain_string(const char* bytes, std::size_t size) noexcept {
        return Node(Kind::String, 1, size, reinterpret_cast<std::uintptr_t>(bytes));
    }
    static Node array(const Node* elements, std::size_t count) noexcept {
        return Node(Kind::Array, 0, count, reinterpret_cast<std::uintptr_t>(elements));
    }
    // Members must already be sorted by key with unique keys.
    static Node object(const Member* members, std::size_t count) noexcept {
        return Node(Kind::Object, 0, count, reinterpret_cast<std::uintptr_t>(members));
    }

    Kind kind() const noexcept { return static_cast<Kind>(tag_ & 0xff); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_object() const noexcept { return kind() == Kind::Object; }
    // An array or object with at least one element or member: what a walk
    // over a document descends into.
    bool has_children() const noexcept { return kind() >= Kind::Array && (tag_ >> 16) != 0; }

    bool as_boolean() const noexcept { return sub() != 0; }
    bool is_plain_string() const noexcept { return sub() != 0; }  // for strings only
    NumberRep number_rep() const noexcept { return static_cast<NumberRep>(sub()); }
    std::uint64_t as_unsigned() const noexcept { return bits_; }
    std::int64_t as_negative() const noexcept { return static_cast<std::int64_t>(bits_); }
    double as_float() const noexcept {
        double value;
        std::memcpy(&value, &bits_, sizeof value);
        return value;
    }
    std::string_view as_string() const noexcept {
        return {reinterpret_cast<const char*>(bits_), size()};
    }
    std::span<const Node> elements() const noexcept {
        return {reinterpret_cast<const Node*>(bits_), size()};
    }
    inline std::span<const Member> members() const noexcept;

    // Byte length of a string, element count of an array, member count of an object.
    std::size_t size() const noexcept { return static_cast<std::size_t>(tag_ >> 16); }

private:
    Node(Kind kind, std::uint8_t sub, std::size_t size, std::uint64_t bits) noexcept
        : tag_(static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(sub) << 8) |
               (static_cast<std::uint64_t>(size) << 16)),
          bits_(bits) {}
    std::uint8_t sub() const noexcept { return static_cast<std::uint8_t>(tag_ >> 8); }

    // bits 0-7 kind, 8-15 boolean value, number representation or plain
    // string mark, 16-63 size
    std::uint64_t tag_;
    // the number, or a pointer to the string bytes, elements or members
    std::uint64_t bits_;
};

static_assert(sizeof(Node) == 16);

struct Member {
    Node key;  // always a string
    Node value;
};

inline std::span<const Member> Node::members() const noexcept {
    return {reinterpret_cast<const Member*>(bits_), size()};
}

// Orders keys as the document holds them: bytewise, unsigned, shorter prefix first.
inline int compare_keys(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    if (common) {
        const int order = std::memcmp(a.data(), b.data(), common);
        if (order) return order;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// A bump allocator made of chunks; everything in it is released together.
class Arena {
public:
    Arena() noexcept = default;
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    Arena(Arena&& other) noexcept
        : head_(std::exchange(other.head_, nullptr)),
          cursor_(std::exchange(other.cursor_, nullptr)),
          end_(std::exchange(other.end_, nullptr)) {}
    Arena& operator=(Arena&& other) noexcept;

    // Room for `bytes` bytes aligned to 8; throws std::bad_alloc when memory runs out.
    void* allocate(std::size_t bytes) {
        bytes = (bytes + 7) & ~std::size_t{7};
        if (static_cast<std::size_t>(end_ - cursor_) < bytes) return allocate_slow(bytes);
        void* out = cursor_;
        cursor_ += bytes;
        return out;
    }
    // The free room of the current chunk, for a builder that writes there
    // first and then keeps what it wrote with commit (rounded up to 8).
    char* room_begin() noexcept { return cursor_; }
    std::size_t room() const noexcept { return static_cast<std::size_t>(end_ - cursor_); }
    void commit(std::size_t bytes) noexcept { cursor_ += (bytes + 7) & ~std::size_t{7}; }
    // Makes the next chunk at least this large (a hint from the input size).
    void reserve(std::size_t bytes);
    // Forgets everything allocated, keeping the newest chunk for reuse.
    void reset() noexcept;

private:
    struct Chunk;
    static void free_chunks(Chunk* chunk) noexcept;
    void* allocate_slow(std::size_t bytes);
    void add_chunk(std::size_t payload_bytes);

    Chunk* head_ = nullptr;
    char* cursor_ = nullptr;
    char* end_ = nullptr;
};

// One JSON document. Copying is deep: the copy shares nothing with the source.
class JsonValue {
public:
    JsonValue() noexcept = default;
    JsonValue(const JsonValue& other);
    JsonValue& operator=(const JsonValue& other);
    JsonValue(JsonValue&&) noexcept = default;
    JsonValue& operator=(JsonValue&&) noexcept = default;

    // A document holding a deep copy of `node` (which may belong to any document).
    static JsonValue copy_of(const Node& node);

    const Node& root() const noexcept { return root_; }
    // Back to null, keeping some memory for the next document built here.
    void clear() noexcept {
        arena_.reset();
        root_ = Node();
    }

    // For builders (the reader): allocate in this document and set its root.
    Arena& arena() noexcept { return arena_; }
    void set_root(const Node& root) noexcept { root_ = root; }

private:
    Arena arena_;
    Node root_;
};

// Structural equality: same kinds, same number representations, same values
// (floats compared bit for bit), same members in the same order. Throws
// std::bad_alloc only for values nested deeper than a walk keeps on the
// stack, when memory runs out.
bool operator==(const Node& a, const Node& b);
inline bool operator==(const JsonValue& a, const JsonValue& b) { return a.root() == b.root(); }

// The value of member `key` when `value` is an object that has it; otherwise null.
const Node* get_member(const Node& value, std::string_view key) noexcept;
inline const Node* get_member(const JsonValue& value, std::string_view key) noexcept {
    return get_member(value.root(), key);
}

}  // namespace tavik::json
