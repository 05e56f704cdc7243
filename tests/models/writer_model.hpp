// The writer's output, written out again independently of the writer, as
// the oracle of the C++ tests and of the fuzzers: compact JSON, members in
// held order, only quote, backslash and the control bytes escaped, and each
// float's shortest round-trip digits laid out by the rules of layout_float.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tavik::models {

// A decimal number: digits × 10^exponent, without leading or trailing zeros
// (a zero is the single digit "0").
struct Decimal {
    std::string digits;
    long exponent = 0;
};

inline Decimal normalised(std::string digits, long exponent) {
    std::size_t lead = 0;
    while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
    digits.erase(0, lead);
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    return {digits, exponent};
}

// The layout of a nonzero float with n significant digits D and decimal
// point position q (value 0.D × 10^q), k = q - n:
//   k >= 0 and q <= 16     D, k zeros, ".0"
//   0 < q <= 16            the first q digits, ".", the rest
//   -5 < q <= 0            "0.", -q zeros, D
//   n = 1                  D, "e", q - 1
//   otherwise              the first digit, ".", the rest, "e", q - 1
inline std::string layout_float(bool negative, const Decimal& decimal) {
    const std::string& d = decimal.digits;
    const long n = static_cast<long>(d.size());
    const long k = decimal.exponent;
    const long q = n + k;
    std::string out = negative ? "-" : "";
    if (k >= 0 && q <= 16) {
        out += d + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (q > 0 && q <= 16) {
        out +=
            d.substr(0, static_cast<std::size_t>(q)) + "." + d.substr(static_cast<std::size_t>(q));
    } else if (q > -5 && q <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-q), '0') + d;
    } else if (n == 1) {
        out += d + "e" + std::to_string(q - 1);
    } else {
        out += d.substr(0, 1) + "." + d.substr(1) + "e" + std::to_string(q - 1);
    }
    return out;
}

// The shortest digits that read back as a positive finite double, the
// nearest to it among those (std::to_chars).
inline Decimal shortest_decimal(double magnitude) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    const std::string sci(buffer, result.ptr);  // d[.ddd]e(+|-)XX
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (std::size_t i = 0; i < e_at; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    const long sci_exponent = std::stol(sci.substr(e_at + 1));
    const long count = static_cast<long>(digits.size());
    return normalised(digits, sci_exponent - (count - 1));
}

// A float as the writer writes it; null when it is not finite.
inline std::string model_float(double value) {
    if (!std::isfinite(value)) return "null";
    const bool negative = std::signbit(value);
    if (value == 0) return negative ? "-0.0" : "0.0";
    return layout_float(negative, shortest_decimal(std::fabs(value)));
}

inline void model_string(std::string_view bytes, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0a: out += "\\n"; break;
            case 0x0c: out += "\\f"; break;
            case 0x0d: out += "\\r"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

inline std::string model_string(std::string_view bytes) {
    std::string out;
    model_string(bytes, out);
    return out;
}

inline void model_write(const json::Node& node, std::string& out) {
    using json::Kind;
    using json::NumberRep;
    switch (node.kind()) {
        case Kind::Null: out += "null"; return;
        case Kind::Boolean: out += node.as_boolean() ? "true" : "false"; return;
        case Kind::Number:
            if (node.number_rep() == NumberRep::Unsigned) {
                out += std::to_string(node.as_unsigned());
            } else if (node.number_rep() == NumberRep::Negative) {
                out += std::to_string(node.as_negative());
            } else {
                out += model_float(node.as_float());
            }
            return;
        case Kind::String: model_string(node.as_string(), out); return;
        case Kind::Array: {
            out += '[';
            for (std::size_t i = 0; i < node.elements().size(); ++i) {
                if (i) out += ',';
                model_write(node.elements()[i], out);
            }
            out += ']';
            return;
        }
        case Kind::Object: {
            out += '{';
            for (std::size_t i = 0; i < node.members().size(); ++i) {
                if (i) out += ',';
                model_write(node.members()[i].key, out);
                out += ':';
                model_write(node.members()[i].value, out);
            }
            out += '}';
            return;
        }
    }
}

inline std::string model_write(const json::Node& node) {
    std::string out;
    model_write(node, out);
    return out;
}

}  // namespace tavik::models
