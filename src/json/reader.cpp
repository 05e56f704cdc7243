// The JSON reader: one forward pass over the bytes of a complete text.
//
// Values are pushed onto the reader's scratch stack as they are read; when a
// container closes, its elements (or key/value pairs) are copied once into an
// exactly sized block of the document's arena and replaced on the stack by the
// container's node. Nothing recurses: the open containers are a small array,
// so the deepest document needs no more thread stack than a flat one. Errors
// carry only a code and a byte offset: line and column are worked out from
// the offset when they are asked for.
#include "json/reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "json/string_bytes.hpp"

namespace tavik::json {
namespace {

// Where the special bytes of a string block stand, as this build finds them.
using BlockSpecials = decltype(string_special_bytes(StringBlock{}));

// Failures are named by code; the messages are in error.cpp.
using enum JsonErrorCode;

// 127 containers may be open at once; opening the 128th fails.
constexpr std::size_t kMaxOpen = 127;

// kPow10[i] is the double nearest to 10 to the power i.
constexpr double kPow10[309] = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,
    1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,
    1e26,  1e27,  1e28,  1e29,  1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,
    1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,
    1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,  1e64,
    1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,  1e75,  1e76,  1e77,
    1e78,  1e79,  1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,  1e90,
    1e91,  1e92,  1e93,  1e94,  1e95,  1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103,
    1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116,
    1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142,
    1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155,
    1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168,
    1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179, 1e180, 1e181,
    1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191, 1e192, 1e193, 1e194,
    1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220,
    1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233,
    1e234, 1e235, 1e236, 1e237, 1e238, 1e239, 1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246,
    1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271, 1e272,
    1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285,
    1e286, 1e287, 1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298,
    1e299, 1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};

// The largest s for which s * 10 + d cannot exceed 2^64 - 1 for any digit d
// (and for d up to 5 when s equals it).
constexpr std::uint64_t kMaxTenth = 1844674407370955161u;

struct CharTables {
    bool whitespace[256] = {};
    bool string_special[256] = {};  // ends a plain run inside a string
    std::int16_t hex[256] = {};     // value of a hexadecimal digit, -1 otherwise
    char unescaped[256] = {};       // the byte of a one-letter escape, 0 for none

    constexpr CharTables() {
        for (const char c : {' ', '\t', '\n', '\r'})
            whitespace[static_cast<unsigned char>(c)] = true;
        for (int i = 0; i < 0x20; ++i) string_special[i] = true;
        for (const char c : {'"', '\\'}) string_special[static_cast<unsigned char>(c)] = true;
        const char escapes[][2] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                   {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
        for (const auto& pair : escapes) unescaped[static_cast<unsigned char>(pair[0])] = pair[1];
        for (int i = 0; i < 256; ++i) hex[i] = -1;
        for (int i = 0; i < 10; ++i) hex['0' + i] = static_cast<std::int16_t>(i);
        for (int i = 0; i < 6; ++i) {
            hex['a' + i] = static_cast<std::int16_t>(10 + i);
            hex['A' + i] = static_cast<std::int16_t>(10 + i);
        }
    }
};
constexpr CharTables kTables;

inline unsigned byte_at(const char* p) noexcept { return static_cast<unsigned char>(*p); }

inline std::uint64_t load64(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// True when all 8 bytes of the (little-endian) word are ASCII digits.
inline bool eight_digits(std::uint64_t word) noexcept {
    return (((word & 0xF0F0F0F0F0F0F0F0u) |
             (((word + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) == 0x3333333333333333u);
}

// The value of 8 ASCII digits, the first digit in the lowest byte.
inline std::uint64_t eight_digit_value(std::uint64_t word) noexcept {
    word -= 0x3030303030303030u;
    word = (word * 10) + (word >> 8);
    word = (((word & 0x000000FF000000FFu) * 0x000F424000000064u) +
            (((word >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u)) >>
           32;
    return word;
}

// Copies the 16 bytes at p to out (which has room for them) and moves both
// on to the first special byte, answering true, or past the block, answering
// false. Bytes stored past a special byte are overwritten later.
inline bool copy_plain_block(const char*& p, char*& out) noexcept {
    const StringBlock block = load_string_block(p);
    store_string_block(out, block);
    const auto special = string_special_bytes(block);
    if (special) {
        const unsigned length = special.first();
        p += length;
        out += length;
        return true;
    }
    p += 16;
    out += 16;
    return false;
}

// Key comparison on strings stored by this reader. Every stored string of
// n > 0 bytes occupies at least round_up(n, 8) readable arena bytes, so keys
// can be compared 8 bytes at a time; the bytes past the end of a key are
// masked off, so a key's 8-byte word at an offset orders like its bytes there.

// The bytes of `key` from `offset` (< size) on, as a big-endian word.
inline std::uint64_t key_word(const Node& key, std::size_t offset) noexcept {
    const std::uint64_t word = __builtin_bswap64(load64(key.as_string().data() + offset));
    const std::size_t left = key.size() - offset;
    return left >= 8 ? word : word & (~std::uint64_t{0} << ((8 - left) * 8));
}

// The first word of a key: ordering two prefixes orders their keys, unless
// the prefixes are equal.
inline std::uint64_t key_prefix(const Node& key) noexcept {
    return key.size() ? key_word(key, 0) : 0;
}

// compare_keys for two stored keys whose prefixes are equal.
inline int compare_after_prefix(const Node& a, const Node& b) noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t offset = 8; offset < common; offset += 8) {
        const std::uint64_t x = key_word(a, offset);
        const std::uint64_t y = key_word(b, offset);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

inline bool same_key(const Node& a, std::uint64_t pa, const Node& b, std::uint64_t pb) noexcept {
    return pa == pb && a.size() == b.size() && compare_after_prefix(a, b) == 0;
}

struct SortEntry {
    std::uint64_t prefix;
    std::size_t index;  // position of the member in the order read
};

class Parser {
public:
    Parser(std::string_view text, Arena& arena, std::vector<Node>& stack_storage,
           std::vector<char>& scratch_storage) noexcept
        : begin_(text.data()),
          end_(text.data() + text.size()),
          arena_(arena),
          stack_storage_(stack_storage),
          scratch_storage_(scratch_storage) {
        if (!stack_storage_.empty()) {
            stack_ = stack_storage_.data();
            stack_end_ = stack_ + stack_storage_.size();
        } else {
            stack_ = reinterpret_cast<Node*>(local_stack_);
            stack_end_ = stack_ + kLocalStack;
        }
        top_ = stack_;
    }

    // Reads the whole text; on success the root is the only node on the stack.
    bool run();
    const Node& root() const noexcept { return stack_[0]; }
    JsonErrorCode error_code() const noexcept { return error_code_; }
    std::size_t error_offset() const noexcept { return error_offset_; }

private:
    static constexpr std::size_t kLocalStack = 128;

    // Records an error at `at` (one past the offending byte, or the end).
    [[gnu::cold, gnu::noinline]] const char* fail(JsonErrorCode code, const char* at) noexcept {
        error_code_ = code;
        error_offset_ = static_cast<std::size_t>(at - begin_);
        return nullptr;
    }
    bool failed(JsonErrorCode code, const char* at) noexcept {
        fail(code, at);
        return false;
    }

    std::size_t stack_size() const noexcept { return static_cast<std::size_t>(top_ - stack_); }

    const char* skip_whitespace(const char* p) const noexcept {
        if (p != end_ && byte_at(p) > ' ') [[likely]]
            return p;
        // One space, as json.dumps writes after every comma and colon.
        if (end_ - p >= 2 && *p == ' ' && byte_at(p + 1) > ' ') [[likely]]
            return p + 1;
        return skip_whitespace_run(p);
    }
    // Out of line, so that the many places of the reading loop that skip
    // white space stay small.
    [[gnu::noinline]] const char* skip_whitespace_run(const char* p) const noexcept;

    // Every value passes here; the reading loop is too large for the compiler
    // to inline it there unasked.
    [[gnu::always_inline]] void push(const Node& node) {
        if (top_ == stack_end_) [[unlikely]]
            grow_stack();
        *top_++ = node;
    }
    [[gnu::cold, gnu::noinline]] void grow_stack();

    const char* scalar(const char* p);
    // A document that is one scalar is rare: its reading is not inlined.
    [[gnu::noinline]] const char* root_scalar(const char* p) { return scalar(p); }
    const char* literal(const char* p, const char* word, std::size_t length, Node node);
    const char* number(const char* p, bool negative);
    const char* string(const char* p);
    const char* string_beyond_block(const char* start, StringBlock block, BlockSpecials special);
    const char* string_near_end(const char* start);
    const char* string_end(const char* start, const char* p);
    const char* string_escaped(const char* start, const char* p);
    const char* string_in_room(const char* start, StringBlock block, BlockSpecials special);
    void copy_plain_run(const char*& p, char*& out) const noexcept;
    const char* unicode_escape(const char* p, char*& out) noexcept;
    const char* scan_string(const char* p) const noexcept;

    // plain: the bytes came without an escape, so none needs one when written.
    Node store_string(const char* bytes, std::size_t size, bool plain);
    void close_array(std::size_t base);
    void close_object(std::size_t base);
    std::size_t sort_members(const Node* pairs, std::size_t count, Member* out);

    char* scratch_room(char* out, std::size_t extra);
    std::size_t scratch_left(const char* out) const noexcept {
        return static_cast<std::size_t>(scratch_storage_.data() + scratch_storage_.size() - out);
    }

    const char* const begin_;
    const char* const end_;
    Arena& arena_;
    std::vector<Node>& stack_storage_;
    std::vector<char>& scratch_storage_;
    Node* stack_;
    Node* top_;
    Node* stack_end_;
    JsonErrorCode error_code_ = EofValue;
    std::size_t error_offset_ = 0;
    std::vector<SortEntry> sort_entries_;
    // The stack of a first read lives here (uninitialised) until it outgrows it.
    alignas(Node) unsigned char local_stack_[kLocalStack * sizeof(Node)];
};

const char* Parser::skip_whitespace_run(const char* p) const noexcept {
    while (end_ - p >= 16) {
        const auto other = block_other_than_whitespace(load_string_block(p));
        if (other) return p + other.first();
        p += 16;
    }
    while (p != end_ && kTables.whitespace[byte_at(p)]) ++p;
    return p;
}

void Parser::grow_stack() {
    const std::size_t used = static_cast<std::size_t>(top_ - stack_);
    const std::size_t capacity = static_cast<std::size_t>(stack_end_ - stack_);
    const bool local = stack_ == reinterpret_cast<Node*>(local_stack_);
    stack_storage_.resize(capacity * 2);
    if (local) std::memcpy(static_cast<void*>(stack_storage_.data()), stack_, used * sizeof(Node));
    stack_ = stack_storage_.data();
    stack_end_ = stack_ + stack_storage_.size();
    top_ = stack_ + used;
}

// Reads the whole text without recursion: the containers that are open live
// in `open`, so that depth costs no thread stack.
bool Parser::run() {
    // Innermost last: where the container's elements (or key/value pairs)
    // start on the node stack, times two, plus one for an object.
    std::size_t open[kMaxOpen];
    std::size_t depth = 0;
    const char* p = skip_whitespace(begin_);
    if (p == end_) return failed(EofValue, end_);
    if (*p == '[') goto open_array;
    if (*p == '{') goto open_object;
    p = root_scalar(p);
    if (!p) return false;
    goto done;

open_array:
    if (depth == kMaxOpen) [[unlikely]]
        return failed(RecursionLimit, p + 1);
    p = skip_whitespace(p + 1);
    if (p == end_) return failed(EofList, end_);
    if (*p == ']') {
        push(Node::array(nullptr, 0));
        ++p;
        goto closed;
    }
    open[depth++] = stack_size() << 1;
element:
    // p is at the first byte of an element.
    if (*p == '[') goto open_array;
    if (*p == '{') goto open_object;
    p = scalar(p);
    if (!p) return false;
element_end:
    p = skip_whitespace(p);
    if (p == end_) return failed(EofList, end_);
    if (*p == ',') {
        p = skip_whitespace(p + 1);
        if (p == end_) return failed(EofValue, end_);
        if (*p == ']') return failed(TrailingComma, p + 1);
        goto element;
    }
    if (*p != ']') return failed(ExpectedCommaBracket, p + 1);
    close_array(open[--depth] >> 1);
    ++p;
    goto closed;

open_object:
    if (depth == kMaxOpen) [[unlikely]]
        return failed(RecursionLimit, p + 1);
    p = skip_whitespace(p + 1);
    if (p == end_) return failed(EofObject, end_);
    if (*p == '}') {
        push(Node::object(nullptr, 0));
        ++p;
        goto closed;
    }
    if (*p != '"') return failed(KeyMustBeString, p + 1);
    open[depth++] = (stack_size() << 1) | 1;
member:
    // p is at the quotation mark that opens a key.
    p = string(p + 1);
    if (!p) return false;
    p = skip_whitespace(p);
    if (p == end_) return failed(EofObject, end_);
    if (*p != ':') return failed(ExpectedColon, p + 1);
    p = skip_whitespace(p + 1);
    if (p == end_) return failed(EofValue, end_);
    if (*p == '[') goto open_array;
    if (*p == '{') goto open_object;
    p = scalar(p);
    if (!p) return false;
member_end:
    p = skip_whitespace(p);
    if (p == end_) return failed(EofObject, end_);
    if (*p == ',') {
        p = skip_whitespace(p + 1);
        if (p == end_) return failed(EofValue, end_);
        if (*p == '"') goto member;
        if (*p == '}') return failed(TrailingComma, p + 1);
        return failed(KeyMustBeString, p + 1);
    }
    if (*p != '}') return failed(ExpectedCommaBrace, p + 1);
    close_object(open[--depth] >> 1);
    ++p;

closed:
    // A container has just closed: go on in the one around it.
    if (depth != 0) {
        if (open[depth - 1] & 1) goto member_end;
        goto element_end;
    }

done:
    p = skip_whitespace(p);
    if (p != end_) return failed(TrailingCharacters, p + 1);
    return true;
}

// Reads the string, number or literal at p (not white space, not the end of
// the text). Inlined at each place a value is read, so that each place
// predicts its own values.
[[gnu::always_inline]] inline const char* Parser::scalar(const char* p) {
    switch (byte_at(p)) {
        case '"': return string(p + 1);
        case '-': return number(p + 1, true);
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': return number(p, false);
        case 't': return literal(p, "true", 4, Node::boolean(true));
        case 'f': return literal(p, "false", 5, Node::boolean(false));
        case 'n': return literal(p, "null", 4, Node::null());
        default: return fail(ExpectedValue, p + 1);
    }
}

inline const char* Parser::literal(const char* p, const char* word, std::size_t length, Node node) {
    if (static_cast<std::size_t>(end_ - p) >= length && std::memcmp(p, word, length) == 0)
        [[likely]] {
        push(node);
        return p + length;
    }
    // Not the word: find where it breaks off, for the error's position. A
    // full match took the branch above, so the loop always fails.
    ++p;
    for (std::size_t i = 1;; ++i) {
        if (p == end_) return fail(EofValue, end_);
        if (*p++ != word[i]) return fail(ExpectedIdent, p);
    }
}

// Replaces the elements above `base` on the stack by the array node.
void Parser::close_array(std::size_t base) {
    const std::size_t count = stack_size() - base;
    auto* elements = static_cast<Node*>(arena_.allocate(count * sizeof(Node)));
    std::memcpy(static_cast<void*>(elements), stack_ + base, count * sizeof(Node));
    top_ = stack_ + base;
    push(Node::array(elements, count));
}

// Replaces the key/value pairs above `base` on the stack by the object node,
// its members sorted by key, the last of equal keys kept.
void Parser::close_object(std::size_t base) {
    const Node* pairs = stack_ + base;
    const std::size_t count = (stack_size() - base) / 2;
    top_ = stack_ + base;
    if (count == 0) {
        push(Node::object(nullptr, 0));
        return;
    }
    auto* members = static_cast<Member*>(arena_.allocate(count * sizeof(Member)));
    // An already sorted run costs count - 1 comparisons.
    std::size_t i = 1;
    std::uint64_t previous = key_prefix(pairs[0]);
    for (; i < count; ++i) {
        const std::uint64_t current = key_prefix(pairs[2 * i]);
        if (previous > current) break;
        if (previous == current && compare_after_prefix(pairs[2 * i - 2], pairs[2 * i]) >= 0) break;
        previous = current;
    }
    std::size_t kept = count;
    if (i == count) [[likely]] {
        std::memcpy(static_cast<void*>(members), pairs, count * sizeof(Member));
    } else {
        kept = sort_members(pairs, count, members);
    }
    push(Node::object(members, kept));
}

// Sorts the count pairs into out, dropping all but the last of equal keys;
// answers the number kept.
std::size_t Parser::sort_members(const Node* pairs, std::size_t count, Member* out) {
    constexpr std::size_t kLocal = 64;
    SortEntry local[kLocal];
    SortEntry* entries = local;
    if (count > kLocal) {
        if (sort_entries_.size() < count) sort_entries_.resize(count);
        entries = sort_entries_.data();
    }
    for (std::size_t i = 0; i < count; ++i) entries[i] = {key_prefix(pairs[2 * i]), i};
    // Ties on equal keys are broken by position, so equal keys stay in the order read.
    const auto less = [pairs](const SortEntry& a, const SortEntry& b) noexcept {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int order = compare_after_prefix(pairs[2 * a.index], pairs[2 * b.index]);
        if (order) return order < 0;
        return a.index < b.index;
    };
    if (count <= 16) {
        for (std::size_t i = 1; i < count; ++i) {
            const SortEntry moving = entries[i];
            std::size_t j = i;
            while (j > 0 && less(moving, entries[j - 1])) {
                entries[j] = entries[j - 1];
                --j;
            }
            entries[j] = moving;
        }
    } else {
        std::sort(entries, entries + count, less);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Node& key = pairs[2 * entries[i].index];
        const Node& value = pairs[2 * entries[i].index + 1];
        if (kept && same_key(key, entries[i].prefix, out[kept - 1].key, entries[i - 1].prefix)) {
            out[kept - 1].value = value;  // the later one wins
            continue;
        }
        out[kept].key = key;
        out[kept].value = value;
        ++kept;
    }
    return kept;
}

Node Parser::store_string(const char* bytes, std::size_t size, bool plain) {
    if (size == 0) return Node::string(nullptr, 0);
    auto* out = static_cast<char*>(arena_.allocate(size));
    std::memcpy(out, bytes, size);
    return plain ? Node::plain_string(out, size) : Node::string(out, size);
}

// The first quotation mark, backslash or control byte at or after p, or the end.
inline const char* Parser::scan_string(const char* p) const noexcept {
    while (end_ - p >= 16) {
        const auto special = string_special_bytes(load_string_block(p));
        if (special) return p + special.first();
        p += 16;
    }
    while (p != end_ && !kTables.string_special[byte_at(p)]) ++p;
    return p;
}

// Reads a string whose opening quotation mark is just before p. Most keys
// and many values end within 16 bytes: that case is inlined where keys and
// where values are read, so that each place predicts its own strings.
[[gnu::always_inline]] inline const char* Parser::string(const char* p) {
    if (end_ - p < 16) [[unlikely]]
        return string_near_end(p);
    const StringBlock block = load_string_block(p);
    const BlockSpecials special = string_special_bytes(block);
    if (special) {
        const std::size_t size = special.first();
        if (p[size] == '"') [[likely]] {
            // The block read is stored as it is.
            if (size == 0) {
                push(Node::string(nullptr, 0));
            } else {
                auto* out = static_cast<char*>(arena_.allocate(16));
                store_string_block(out, block);
                push(Node::plain_string(out, size));
            }
            return p + size + 1;
        }
    }
    return string_beyond_block(p, block, special);
}

// A string that does not end within its first 16 bytes, `block`, or is
// escaped there; `special` marks the special bytes of the block.
const char* Parser::string_beyond_block(const char* start, StringBlock block,
                                        BlockSpecials special) {
    // Straight into the arena when its room holds the rest of the text, as
    // it nearly always does.
    if (arena_.room() >= 16 && arena_.room() - 16 >= static_cast<std::size_t>(end_ - start)) {
        return string_in_room(start, block, special);
    }
    return string_end(start, special ? start + special.first() : scan_string(start + 16));
}

// A string that starts less than 16 bytes before the end of the text.
const char* Parser::string_near_end(const char* start) {
    return string_end(start, scan_string(start));
}

// Finishes a string that starts at `start` and has no special byte before p.
const char* Parser::string_end(const char* start, const char* p) {
    if (p == end_) return fail(EofString, end_);
    if (*p == '"') [[likely]] {
        push(store_string(start, static_cast<std::size_t>(p - start), true));
        return p + 1;
    }
    if (*p == '\\') return string_escaped(start, p);
    return fail(ControlCharacter, p + 1);
}

// Copies the plain bytes at p to out, 16 at a time as they are scanned, and
// moves both on to the first special byte (or the end). out has room for
// the rest of the text and 16 bytes more.
inline void Parser::copy_plain_run(const char*& p, char*& out) const noexcept {
    for (;;) {
        if (end_ - p < 16) {
            const char* run = p;
            p = scan_string(p);
            std::memcpy(out, run, static_cast<std::size_t>(p - run));
            out += p - run;
            return;
        }
        if (copy_plain_block(p, out)) return;
    }
}

// Reads the string that starts at `start` (after its quotation mark) into the
// arena's free room, which holds at least the rest of the text and 16 bytes
// more: unescaped, a string is never longer than its text, and the 16 bytes
// take the block stores that run past its end. `block` is the first 16 bytes
// of the string and `special` marks their special bytes.
const char* Parser::string_in_room(const char* start, StringBlock block, BlockSpecials special) {
    char* const base = arena_.room_begin();
    char* out = base;
    const char* p = start;
    store_string_block(out, block);
    if (special) {
        const unsigned length = special.first();
        p += length;
        out += length;
    } else {
        p += 16;
        out += 16;
        copy_plain_run(p, out);
    }
    bool plain = true;
    for (;;) {
        if (p == end_) return fail(EofString, end_);
        const unsigned c = byte_at(p);
        if (c == '"') [[likely]]
            break;
        if (c != '\\') return fail(ControlCharacter, p + 1);
        plain = false;
        ++p;
        if (p == end_) return fail(EofString, end_);
        const unsigned letter = byte_at(p++);
        if (letter == 'u') {
            p = unicode_escape(p, out);
            if (!p) return nullptr;
        } else {
            const char unescaped = kTables.unescaped[letter];
            if (!unescaped) return fail(InvalidEscape, p);
            *out++ = unescaped;
        }
        copy_plain_run(p, out);
    }
    const auto size = static_cast<std::size_t>(out - base);
    if (size == 0) {
        push(Node::string(nullptr, 0));
    } else {
        arena_.commit(size);
        push(plain ? Node::plain_string(base, size) : Node::string(base, size));
    }
    return p + 1;
}

// Makes room for `extra` more bytes at `out` in the scratch buffer.
char* Parser::scratch_room(char* out, std::size_t extra) {
    const std::size_t used = static_cast<std::size_t>(out - scratch_storage_.data());
    if (scratch_storage_.size() - used < extra) {
        std::size_t grown = scratch_storage_.size() * 2;
        if (grown < used + extra) grown = used + extra;
        if (grown < 256) grown = 256;
        scratch_storage_.resize(grown);
    }
    return scratch_storage_.data() + used;
}

// Continues a string at its first backslash p; [start, p) are plain bytes.
const char* Parser::string_escaped(const char* start, const char* p) {
    char* out = scratch_room(scratch_storage_.data(), static_cast<std::size_t>(p - start) + 16);
    std::memcpy(out, start, static_cast<std::size_t>(p - start));
    out += p - start;
    for (;;) {
        // p is at a quotation mark, backslash or control byte.
        const unsigned c = byte_at(p);
        if (c == '"') break;
        if (c != '\\') return fail(ControlCharacter, p + 1);
        ++p;
        if (p == end_) return fail(EofString, end_);
        if (scratch_left(out) < 4) [[unlikely]]
            out = scratch_room(out, 4);
        // A table rather than a switch: the escapes of a text come in any
        // order, and a jump through a table of cases mispredicts.
        const unsigned letter = byte_at(p++);
        if (letter == 'u') {
            p = unicode_escape(p, out);
            if (!p) return nullptr;
        } else {
            const char unescaped = kTables.unescaped[letter];
            if (!unescaped) return fail(InvalidEscape, p);
            *out++ = unescaped;
        }
        // The plain run up to the next special byte, copied 16 bytes at a
        // time as it is scanned (the bytes stored past it are overwritten).
        for (;;) {
            if (end_ - p < 16) {
                const char* run = p;
                p = scan_string(p);
                const auto length = static_cast<std::size_t>(p - run);
                out = scratch_room(out, length);
                std::memcpy(out, run, length);
                out += length;
                break;
            }
            if (scratch_left(out) < 16) [[unlikely]]
                out = scratch_room(out, 4096);
            if (copy_plain_block(p, out)) break;
        }
        if (p == end_) return fail(EofString, end_);
    }
    const char* bytes = scratch_storage_.data();
    push(store_string(bytes, static_cast<std::size_t>(out - bytes), false));
    return p + 1;
}

// The 16-bit unit of 4 hexadecimal digits at p, or -1.
inline int hex4(const char* p) noexcept {
    const int a = kTables.hex[byte_at(p)];
    const int b = kTables.hex[byte_at(p + 1)];
    const int c = kTables.hex[byte_at(p + 2)];
    const int d = kTables.hex[byte_at(p + 3)];
    if ((a | b | c | d) < 0) return -1;
    return (a << 12) | (b << 8) | (c << 4) | d;
}

// Reads the digits of a \u escape at p (after the "u") and writes its UTF-8
// at out, which has room for 4 bytes.
const char* Parser::unicode_escape(const char* p, char*& out) noexcept {
    if (end_ - p < 4) return fail(EofString, end_);
    const int unit = hex4(p);
    p += 4;
    if (unit < 0) return fail(InvalidEscape, p);
    std::uint32_t code = static_cast<std::uint32_t>(unit);
    if (code >= 0xDC00 && code <= 0xDFFF) return fail(LoneSurrogate, p);
    if (code >= 0xD800 && code <= 0xDBFF) {
        if (p == end_) return fail(EofString, end_);
        if (*p++ != '\\') return fail(HexEscapeEnd, p);
        if (p == end_) return fail(EofString, end_);
        if (*p++ != 'u') return fail(HexEscapeEnd, p);
        if (end_ - p < 4) return fail(EofString, end_);
        const int low = hex4(p);
        p += 4;
        if (low < 0) return fail(InvalidEscape, p);
        if (low < 0xDC00 || low > 0xDFFF) return fail(LoneSurrogate, p);
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        out[0] = static_cast<char>(0xF0 | (code >> 18));
        out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (code & 0x3F));
        out += 4;
    } else if (code < 0x80) {
        *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        out += 2;
    } else {
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        out += 3;
    }
    return p;
}

inline bool is_digit(const char* p) noexcept {
    return static_cast<unsigned>(byte_at(p) - '0') <= 9;
}

// Reads a number at p (after the sign of a negative number).
const char* Parser::number(const char* p, bool negative) {
    if (p == end_) return fail(EofValue, end_);
    unsigned digit = byte_at(p) - '0';
    ++p;
    if (digit > 9) return fail(InvalidNumber, p);
    std::uint64_t s = digit;
    std::int64_t e = 0;
    bool is_float = false;
    // s < 10^taken holds throughout, so eight more digits fit while taken <= 11
    // and one more while taken < 19; only beyond that the exact test decides.
    std::size_t taken = 1;
    if (digit == 0) {
        if (p != end_ && is_digit(p)) return fail(InvalidNumber, p + 1);
        taken = 0;
    } else {
        while (taken <= 11 && end_ - p >= 8 && eight_digits(load64(p))) {
            s = s * 100000000u + eight_digit_value(load64(p));
            p += 8;
            taken += 8;
        }
        while (p != end_ && (digit = byte_at(p) - '0') <= 9) {
            if (taken >= 19 && (s > kMaxTenth || (s == kMaxTenth && digit > 5))) [[unlikely]] {
                // Too long for 64 bits: the remaining integer digits only scale.
                const char* first = p;
                while (p != end_ && is_digit(p)) ++p;
                e = p - first;
                is_float = true;
                break;
            }
            s = s * 10 + digit;
            ++taken;
            ++p;
        }
    }
    if (p != end_ && *p == '.') {
        ++p;
        is_float = true;
        const char* first = p;
        while (taken <= 11 && end_ - p >= 8 && eight_digits(load64(p))) {
            s = s * 100000000u + eight_digit_value(load64(p));
            p += 8;
            taken += 8;
            e -= 8;
        }
        while (p != end_ && (digit = byte_at(p) - '0') <= 9) {
            if (taken >= 19 && (s > kMaxTenth || (s == kMaxTenth && digit > 5))) [[unlikely]] {
                while (p != end_ && is_digit(p)) ++p;
                break;
            }
            s = s * 10 + digit;
            ++taken;
            --e;
            ++p;
        }
        if (p == first) {
            if (p == end_) return fail(EofValue, end_);
            return fail(InvalidNumber, p + 1);
        }
    }
    if (p != end_ && (byte_at(p) | 0x20) == 'e') {
        ++p;
        is_float = true;
        bool negative_exponent = false;
        if (p != end_ && (*p == '+' || *p == '-')) {
            negative_exponent = *p == '-';
            ++p;
        }
        if (p == end_) return fail(EofValue, end_);
        digit = byte_at(p) - '0';
        ++p;
        if (digit > 9) return fail(InvalidNumber, p);
        std::int32_t x = static_cast<std::int32_t>(digit);
        while (p != end_ && (digit = byte_at(p) - '0') <= 9) {
            ++p;
            if (x > 214748364 || (x == 214748364 && digit > 7)) [[unlikely]] {
                if (s != 0 && !negative_exponent) return fail(OutOfRange, p);
                while (p != end_ && is_digit(p)) ++p;
                push(Node::floating(negative ? -0.0 : 0.0));
                return p;
            }
            x = x * 10 + static_cast<std::int32_t>(digit);
        }
        e = negative_exponent ? e - x : e + x;
    }
    if (!is_float) {
        if (!negative) {
            push(Node::unsigned_integer(s));
        } else if (s == 0) {
            push(Node::floating(-0.0));
        } else if (s <= 9223372036854775808u) {
            push(Node::negative_integer(static_cast<std::int64_t>(~s + 1)));
        } else {
            push(Node::floating(-static_cast<double>(s)));
        }
        return p;
    }
    // Deliberately the simple conversion, not the correctly rounded one: one
    // multiplication or division by a power of ten, which is exact for
    // integers and short decimals but may be one unit in the last place off
    // for long mantissas. Results keep exactly these bits, so a correctly
    // rounded conversion would change them.
    std::int32_t exponent = e < std::numeric_limits<std::int32_t>::min()
                                ? std::numeric_limits<std::int32_t>::min()
                                : (e > std::numeric_limits<std::int32_t>::max()
                                       ? std::numeric_limits<std::int32_t>::max()
                                       : static_cast<std::int32_t>(e));
    double f = static_cast<double>(s);
    for (;;) {
        if (exponent >= -308 && exponent <= 308) {
            if (exponent >= 0) {
                f *= kPow10[exponent];
                if (std::isinf(f)) return fail(OutOfRange, p);
            } else {
                f /= kPow10[-exponent];
            }
            break;
        }
        if (f == 0.0) break;
        if (exponent > 0) return fail(OutOfRange, p);
        f /= 1e308;
        exponent += 308;
    }
    push(Node::floating(negative ? -f : f));
    return p;
}

}  // namespace

Reader::Reader() noexcept = default;
Reader::~Reader() = default;

Expected<void, JsonError> Reader::parse_into(std::string_view text, JsonValue& document) {
    document.clear();
    // Nodes, strings and member arrays of a typical document take 1 to 2.5
    // times its text: most documents fit in this first chunk.
    document.arena().reserve(text.size() * 2 + 256);
    Parser parser(text, document.arena(), nodes_, unescaped_);
    if (!parser.run()) [[unlikely]] {
        document.clear();
        return unexpected(JsonError{parser.error_code(), parser.error_offset(), text});
    }
    document.set_root(parser.root());
    return {};
}

Expected<JsonValue, JsonError> Reader::parse(std::string_view text) {
    JsonValue document;
    Expected<void, JsonError> read = parse_into(text, document);
    if (!read) return unexpected(read.error());
    return document;
}

Expected<JsonValue, JsonError> parse_json(std::string_view text) {
    Reader reader;
    return reader.parse(text);
}

}  // namespace tavik::json
