// Helpers shared by the JSON reader, writer and value-model tests.
//
// Nothing here uses the reader or the writer: the dump below is an
// independent debug rendering of a Node tree, so that a table can state the
// expected structure (kinds, number representations, exact float bits, string
// bytes, member order) as one string.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace tavik::json {

// GoogleTest shows a code by its message.
inline void PrintTo(JsonErrorCode code, std::ostream* out) { *out << message_of(code); }

}  // namespace tavik::json

namespace tavik::json::test {

using namespace std::string_view_literals;

// The reader's error codes, written bare in the tables of cases.
using enum JsonErrorCode;

inline std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline double double_of(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline std::string hex_byte(unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
    return out;
}

inline std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// The bytes of `text` with everything outside printable ASCII shown as \xNN,
// for SCOPED_TRACE and failure messages.
inline std::string printable(std::string_view text, std::size_t limit = 200) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == limit) {
            out += "...(" + std::to_string(text.size()) + " bytes)";
            break;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += static_cast<char>(byte);
        } else if (byte == '\\') {
            out += "\\\\";
        } else {
            out += hex_byte(byte);
        }
    }
    return out;
}

// Shortest round-trip decimal form of a double (distinct for distinct bits,
// "-0" for negative zero).
inline std::string float_text(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

inline void dump_string(std::string_view text, std::string& out) {
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
            out += c;
        } else {
            out += hex_byte(byte);
        }
    }
    out += '"';
}

// Debug rendering of a tree:
//   null true false        the literals
//   u<digits>              unsigned integer
//   n-<digits>             negative integer
//   f<shortest>            float (e.g. f1, f-0, f0.1, f1e+16)
//   "bytes"                string; bytes outside printable ASCII, '"' and '\' as \xNN
//   [a,b]  {"k":v,...}     array, object (members in held order)
inline void dump_into(const Node& node, std::string& out) {
    switch (node.kind()) {
        case Kind::Null: out += "null"; return;
        case Kind::Boolean: out += node.as_boolean() ? "true" : "false"; return;
        case Kind::Number:
            switch (node.number_rep()) {
                case NumberRep::Unsigned:
                    out += 'u';
                    out += std::to_string(node.as_unsigned());
                    return;
                case NumberRep::Negative:
                    out += 'n';
                    out += std::to_string(node.as_negative());
                    return;
                case NumberRep::Float:
                    out += 'f';
                    out += float_text(node.as_float());
                    return;
            }
            out += "<bad number rep>";
            return;
        case Kind::String: dump_string(node.as_string(), out); return;
        case Kind::Array: {
            out += '[';
            bool first = true;
            for (const Node& element : node.elements()) {
                if (!first) out += ',';
                first = false;
                dump_into(element, out);
            }
            out += ']';
            return;
        }
        case Kind::Object: {
            out += '{';
            bool first = true;
            for (const Member& member : node.members()) {
                if (!first) out += ',';
                first = false;
                if (member.key.kind() != Kind::String) out += "<key not a string>";
                dump_string(member.key.as_string(), out);
                out += ':';
                dump_into(member.value, out);
            }
            out += '}';
            return;
        }
    }
    out += "<bad kind>";
}

inline std::string dump(const Node& node) {
    std::string out;
    dump_into(node, out);
    return out;
}

inline std::string dump(const JsonValue& value) { return dump(value.root()); }

// "ok: <dump>" or "error: <message> @<line>:<column>" -- a whole read result in one string.
inline std::string describe(const Expected<JsonValue, JsonError>& result) {
    if (result) return "ok: " + dump(*result);
    return "error: " + std::string(result.error().message()) + " @" +
           std::to_string(result.error().line()) + ":" + std::to_string(result.error().column());
}

// The text that write_json appends to an empty buffer.
inline std::string written(const Node& node) {
    ByteBuffer buffer;
    write_json(node, buffer);
    return std::string(buffer.view());
}

}  // namespace tavik::json::test
