// The JSON writer: compact text appended straight into a ByteBuffer.
//
// Every value reserves its worst case once and then writes through a raw
// cursor; strings reserve 6 bytes per input byte, a chunk at a time, and
// plain bytes are copied in blocks of 16, or of 8 or 4 for short strings.
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/string_bytes.hpp"
#include "json/walk.hpp"

namespace tavik::json {
namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// For each byte, the letter that follows the backslash of its escape, 'u' for
// the \u00XX form, or 0 when the byte is written unchanged.
struct EscapeTable {
    char code[256] = {};
    constexpr EscapeTable() {
        for (int i = 0; i < 0x20; ++i) code[i] = 'u';
        const char named[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                 {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
        for (const auto& pair : named) code[static_cast<unsigned char>(pair[0])] = pair[1];
    }
};
constexpr EscapeTable kEscapes;

// Input bytes of a string written per reservation of 6 bytes each.
constexpr std::size_t kStringChunk = 4096;

inline unsigned digit_count(std::uint64_t value) noexcept {
    unsigned count = 1;
    for (;;) {
        if (value < 10) return count;
        if (value < 100) return count + 1;
        if (value < 1000) return count + 2;
        if (value < 10000) return count + 3;
        value /= 10000;
        count += 4;
    }
}

// Writes the decimal digits of value at out (room for 20 bytes); returns the end.
inline char* write_unsigned(char* out, std::uint64_t value) noexcept {
    char* const end = out + digit_count(value);
    char* cursor = end;
    while (value >= 100) {
        const auto pair = static_cast<unsigned>(value % 100);
        value /= 100;
        cursor -= 2;
        std::memcpy(cursor, kDigitPairs + std::size_t{2} * pair, 2);
    }
    if (value >= 10) {
        std::memcpy(cursor - 2, kDigitPairs + 2 * value, 2);
    } else {
        cursor[-1] = static_cast<char>('0' + value);
    }
    return end;
}

inline char* write_escape(char* out, unsigned char byte) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    const char code = kEscapes.code[byte];
    out[0] = '\\';
    if (code != 'u') {
        out[1] = code;
        return out + 2;
    }
    std::memcpy(out + 1, "u00", 3);
    out[4] = kHex[byte >> 4];
    out[5] = kHex[byte & 15];
    return out + 6;
}

// Every call takes the cursor and answers the cursor after what it wrote,
// so that the cursor stays in a register instead of going to memory and back
// at every value.
class Writer {
public:
    explicit Writer(ByteBuffer& buffer) noexcept : buffer_(buffer), limit_(buffer.limit()) {}

    char* value(char* out, const Node& root);

private:
    char* need(char* out, std::size_t bytes) {
        if (static_cast<std::size_t>(limit_ - out) < bytes) [[unlikely]]
            return grow(out, bytes);
        return out;
    }
    [[gnu::noinline]] char* grow(char* out, std::size_t bytes) {
        buffer_.set_cursor(out);
        buffer_.reserve_more(bytes);
        limit_ = buffer_.limit();
        return buffer_.cursor();
    }
    char* byte(char* out, char c) {
        out = need(out, 1);
        *out = c;
        return out + 1;
    }
    char* literal(char* out, const char* text, std::size_t length) {
        out = need(out, length);
        std::memcpy(out, text, length);
        return out + length;
    }
    // A value that opens no container: a scalar, a string, or an empty array or object.
    char* scalar(char* out, const Node& node);
    char* number(char* out, const Node& node);
    char* floating(char* out, double value);
    char* string(char* out, const Node& node);
    char* long_string(char* out, std::string_view text);
    char* member_key(char* out, char separator, const Node& key);

    ByteBuffer& buffer_;
    char* limit_;
};

inline char* Writer::scalar(char* out, const Node& node) {
    switch (node.kind()) {
        case Kind::Null: return literal(out, "null", 4);
        case Kind::Boolean:
            return node.as_boolean() ? literal(out, "true", 4) : literal(out, "false", 5);
        case Kind::Number: return number(out, node);
        case Kind::String: return string(out, node);
        case Kind::Array: return literal(out, "[]", 2);
        case Kind::Object: return literal(out, "{}", 2);
    }
    return out;
}

// The walk's visitor: the cursor into the buffer is held here, in an object
// of the walk alone, so that it stays in a register from value to value.
char* Writer::value(char* out, const Node& root) {
    if (!root.has_children()) return scalar(out, root);
    struct Writing {
        Writer& writer;
        char* out;
        // What comes before the next element or member: the opening bracket
        // before the first, a comma before the others.
        char separator;

        Step element(const Node& element, const Cursor<const Node>&) {
            out = writer.byte(out, separator);
            separator = ',';
            if (element.has_children()) return Step::Descend;
            out = writer.scalar(out, element);
            return Step::Next;
        }
        Step member(const Member& member, const Cursor<const Node>&) {
            out = writer.member_key(out, separator, member.key);
            separator = ',';
            const Node& value = member.value;
            // Most member values are strings: written here, without another
            // dispatch on the kind.
            if (value.is_string()) {
                out = writer.string(out, value);
            } else if (value.has_children()) {
                return Step::Descend;
            } else {
                out = writer.scalar(out, value);
            }
            return Step::Next;
        }
        Cursor<const Node> enter(const Node& container) noexcept {
            separator = container.is_object() ? '{' : '[';
            return children_of(container);
        }
        void leave(const Cursor<const Node>& done) {
            out = writer.byte(out, done.object ? '}' : ']');
            separator = ',';
        }
    };
    Writing writing{*this, out, 0};
    walk(writing.enter(root), writing);
    return writing.out;
}

inline char* Writer::number(char* out, const Node& node) {
    switch (node.number_rep()) {
        case NumberRep::Unsigned:
            out = need(out, 20);
            return write_unsigned(out, node.as_unsigned());
        case NumberRep::Negative:
            out = need(out, 21);
            *out++ = '-';
            return write_unsigned(out, ~static_cast<std::uint64_t>(node.as_negative()) + 1);
        case NumberRep::Float: return floating(out, node.as_float());
    }
    return out;
}

// Writes the fewest digits D (n of them) that read back as the same double,
// of those the nearest to it, with |v| = D x 10^k and q = n + k, laid out as:
//   not finite           null (JSON has no infinity or NaN)
//   zero                 0.0 or -0.0
//   k >= 0 and q <= 16   D, k zeros, ".0"                 (1e15: 1000000000000000.0)
//   0 < q <= 16          the first q digits, ".", the rest   (2.5)
//   -5 < q <= 0          "0.", -q zeros, D                (1e-5: 0.00001)
//   otherwise, n = 1     D, "e", q - 1                    (1e16, 1e-6)
//   otherwise            D[0], ".", D[1:], "e", q - 1     (2.5e16, 1.5e-7)
// after a "-" for a negative v. The exponent has no "+" and no leading zeros;
// every float holds a "." or an "e", so that it reads back as a float.
char* Writer::floating(char* out, double value) {
    out = need(out, 32);
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    if (std::signbit(value)) {
        *out++ = '-';
        value = -value;
    }
    if (value == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    // d[.ddd]e(+|-)xx: the digits D with the exponent q - 1.
    char text[32];
    const char* const text_end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    const char first = text[0];
    // The exponent is a sign and two or three digits.
    const char* mark = text_end[-4] == 'e' ? text_end - 4 : text_end - 5;
    const char* rest = text + 2;  // the digits after the point, if there is one
    const int rest_length = mark == text + 1 ? 0 : static_cast<int>(mark - rest);
    const bool negative_exponent = mark[1] == '-';
    int magnitude = 0;
    for (const char* digit = mark + 2; digit != text_end; ++digit) {
        magnitude = magnitude * 10 + (*digit - '0');
    }
    const int exponent = negative_exponent ? -magnitude : magnitude;  // q - 1
    const int n = rest_length + 1;
    const int q = exponent + 1;
    const int k = q - n;
    if (k >= 0 && q <= 16) {
        *out++ = first;
        std::memcpy(out, rest, static_cast<std::size_t>(rest_length));
        out += rest_length;
        std::memset(out, '0', static_cast<std::size_t>(k));
        out += k;
        std::memcpy(out, ".0", 2);
        out += 2;
    } else if (q > 0 && q <= 16) {
        *out++ = first;
        std::memcpy(out, rest, static_cast<std::size_t>(q - 1));
        out += q - 1;
        *out++ = '.';
        std::memcpy(out, rest + (q - 1), static_cast<std::size_t>(n - q));
        out += n - q;
    } else if (q > -5 && q <= 0) {
        std::memcpy(out, "0.", 2);
        out += 2;
        std::memset(out, '0', static_cast<std::size_t>(-q));
        out += -q;
        *out++ = first;
        std::memcpy(out, rest, static_cast<std::size_t>(rest_length));
        out += rest_length;
    } else {
        *out++ = first;
        if (rest_length) {
            *out++ = '.';
            std::memcpy(out, rest, static_cast<std::size_t>(rest_length));
            out += rest_length;
        }
        *out++ = 'e';
        if (exponent < 0) *out++ = '-';
        out = write_unsigned(out, static_cast<std::uint64_t>(magnitude));
    }
    return out;
}

// The first and the last word of n bytes, sizeof(Word) <= n <= 2 * sizeof(Word):
// two loads that overlap, which together cover all n bytes.
template <class Word>
struct WordEnds {
    Word low;
    Word high;
};

template <class Word>
inline WordEnds<Word> load_ends(const char* in, std::size_t n) noexcept {
    WordEnds<Word> ends;
    std::memcpy(&ends.low, in, sizeof(Word));
    std::memcpy(&ends.high, in + n - sizeof(Word), sizeof(Word));
    return ends;
}

template <class Word>
inline void store_ends(char* out, std::size_t n, const WordEnds<Word>& ends) noexcept {
    std::memcpy(out, &ends.low, sizeof(Word));
    std::memcpy(out + n - sizeof(Word), &ends.high, sizeof(Word));
}

// Copies n < 16 plain bytes from `in` to `out` with two overlapping loads
// and stores; answers false, writing nothing, when one needs an escape.
inline bool copy_short_plain(const char* in, std::size_t n, char* out) noexcept {
    if (n >= 8) {
        const auto ends = load_ends<std::uint64_t>(in, n);
        if (string_special_bytes(string_block_from_words(ends.low, ends.high))) {
            return false;
        }
        store_ends(out, n, ends);
        return true;
    }
    if (n >= 4) {
        const auto ends = load_ends<std::uint32_t>(in, n);
        const std::uint64_t words = ends.low | (std::uint64_t{ends.high} << 32);
        if (string_special_bytes(string_block_from_words(words, words))) {
            return false;
        }
        store_ends(out, n, ends);
        return true;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (kEscapes.code[static_cast<unsigned char>(in[i])]) return false;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
    return true;
}

// Copies n bytes that need no escape from `in` to `out` in blocks of 16, the
// last block overlapping the one before, or of 8 or 4 for short runs.
inline char* copy_plain(const char* in, std::size_t n, char* out) noexcept {
    if (n >= 16) {
        for (std::size_t done = 0; done + 16 < n; done += 16) {
            store_string_block(out + done, load_string_block(in + done));
        }
        store_string_block(out + n - 16, load_string_block(in + n - 16));
    } else if (n >= 8) {
        store_ends(out, n, load_ends<std::uint64_t>(in, n));
    } else if (n >= 4) {
        store_ends(out, n, load_ends<std::uint32_t>(in, n));
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
    }
    return out + n;
}

// Writes the bytes [in, stop) escaped at out, which has room for 6 bytes per
// input byte and 16 bytes of slack; returns the end.
inline char* write_escaped(const char* in, const char* stop, char* out) noexcept {
    while (stop - in >= 16) {
        const StringBlock block = load_string_block(in);
        store_string_block(out, block);
        const auto special = string_special_bytes(block);
        if (!special) {
            in += 16;
            out += 16;
            continue;
        }
        const unsigned plain = special.first();
        in += plain;
        out = write_escape(out + plain, static_cast<unsigned char>(*in++));
    }
    const auto rest = static_cast<std::size_t>(stop - in);
    if (copy_short_plain(in, rest, out)) return out + rest;
    while (in != stop) {
        const auto c = static_cast<unsigned char>(*in++);
        if (kEscapes.code[c]) {
            out = write_escape(out, c);
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    return out;
}

inline char* Writer::string(char* out, const Node& node) {
    const std::string_view text = node.as_string();
    if (node.is_plain_string()) {
        out = need(out, text.size() + 2);
        *out++ = '"';
        out = copy_plain(text.data(), text.size(), out);
        *out = '"';
        return out + 1;
    }
    if (text.size() > kStringChunk) [[unlikely]]
        return long_string(out, text);
    out = need(out, text.size() * 6 + 2 + 16);
    *out++ = '"';
    out = write_escaped(text.data(), text.data() + text.size(), out);
    *out = '"';
    return out + 1;
}

// A long string is written a chunk at a time, so that its reservation stays
// a few times its length at most.
char* Writer::long_string(char* out, std::string_view text) {
    const char* in = text.data();
    std::size_t left = text.size();
    out = byte(out, '"');
    while (left) {
        const std::size_t chunk = left < kStringChunk ? left : kStringChunk;
        out = need(out, chunk * 6 + 1 + 16);
        out = write_escaped(in, in + chunk, out);
        in += chunk;
        left -= chunk;
    }
    *out = '"';  // the reservation above kept room for it
    return out + 1;
}

// Writes the separator, the key with its quotation marks, and the colon of
// a member with one reservation.
inline char* Writer::member_key(char* out, char separator, const Node& key_node) {
    const std::string_view key = key_node.as_string();
    if (key_node.is_plain_string()) {
        out = need(out, key.size() + 4);
        out[0] = separator;
        out[1] = '"';
        out = copy_plain(key.data(), key.size(), out + 2);
    } else if (key.size() > kStringChunk) [[unlikely]] {
        out = byte(out, separator);
        out = long_string(out, key);
        return byte(out, ':');
    } else {
        out = need(out, key.size() * 6 + 4 + 16);
        out[0] = separator;
        out[1] = '"';
        out = write_escaped(key.data(), key.data() + key.size(), out + 2);
    }
    out[0] = '"';
    out[1] = ':';
    return out + 2;
}

}  // namespace

void write_json(const Node& value, ByteBuffer& buffer) {
    Writer writer(buffer);
    buffer.set_cursor(writer.value(buffer.cursor(), value));
}

void write_json(const JsonValue& value, ByteBuffer& buffer) { write_json(value.root(), buffer); }

}  // namespace tavik::json
