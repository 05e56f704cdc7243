// The reader's number algorithm, written out again independently of the
// reader, as the oracle of the C++ tests and of the fuzzers.
//
// A 64-bit significand s that stops taking digits when full (further integer
// digits only raise the exponent, further fraction digits are dropped), a
// decimal exponent e saturated at 32 bits, and one multiplication or division
// by the double nearest to a power of ten, after steps of 1e308 while |e| is
// beyond the table. A text without fraction and exponent that fits stays an
// integer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tavik::models {

struct ModelNumber {
    bool in_range = true;  // false: the reader fails with JsonErrorCode::OutOfRange
    json::NumberRep rep = json::NumberRep::Unsigned;
    std::uint64_t u = 0;
    std::int64_t n = 0;
    double f = 0.0;
};

// p[i] is the double nearest to 10 to the power i.
inline const double* powers_of_ten() {
    static const auto* const table = [] {
        static double p[309];
        for (int i = 0; i <= 308; ++i) {
            const std::string text = "1e" + std::to_string(i);
            p[i] = std::strtod(text.c_str(), nullptr);  // correctly rounded in glibc
        }
        return p;
    }();
    return table;
}

// The value of a well-formed number text (JSON grammar, nothing after it).
inline ModelNumber model_number(std::string_view t) {
    ModelNumber out;
    std::size_t i = 0;
    // Past the end reads as NUL, so that no step looks beyond the text.
    auto at = [&](std::size_t k) { return k < t.size() ? t[k] : '\0'; };
    auto is_digit = [&](std::size_t k) { return at(k) >= '0' && at(k) <= '9'; };
    auto fits = [](std::uint64_t s, int d) {
        return !(s > 1844674407370955161ULL || (s == 1844674407370955161ULL && d > 5));
    };
    bool negative = false;
    if (at(i) == '-') {
        negative = true;
        ++i;
    }
    std::uint64_t s = static_cast<std::uint64_t>(at(i) - '0');
    ++i;
    std::int64_t e = 0;  // wide, clamped to 32 bits where the reader saturates
    bool seen = false;   // a fraction or an exponent
    bool is_long = false;
    if (s != 0) {
        for (; is_digit(i); ++i) {
            const int d = at(i) - '0';
            if (is_long || !fits(s, d)) {
                is_long = true;
                ++e;
            } else {
                s = s * 10 + static_cast<std::uint64_t>(d);
            }
        }
    }
    if (at(i) == '.') {
        seen = true;
        ++i;
        bool ignoring = false;
        for (; is_digit(i); ++i) {
            const int d = at(i) - '0';
            if (!ignoring && !fits(s, d)) ignoring = true;
            if (!ignoring) {
                s = s * 10 + static_cast<std::uint64_t>(d);
                --e;
            }
        }
    }
    if (at(i) == 'e' || at(i) == 'E') {
        seen = true;
        ++i;
        bool minus = false;
        if (at(i) == '+' || at(i) == '-') {
            minus = at(i) == '-';
            ++i;
        }
        std::int64_t x = at(i) - '0';
        ++i;
        for (; is_digit(i); ++i) {
            const int d = at(i) - '0';
            if (x > 214748364 || (x == 214748364 && d > 7)) {
                // The exponent overflows 32 bits: out of range, or a zero.
                if (s != 0 && !minus) {
                    out.in_range = false;
                    return out;
                }
                out.rep = json::NumberRep::Float;
                out.f = negative ? -0.0 : 0.0;
                return out;
            }
            x = x * 10 + d;
        }
        e = minus ? e - x : e + x;
        e = std::clamp<std::int64_t>(e, INT32_MIN, INT32_MAX);
    }
    if (!seen && !is_long) {
        if (!negative) {
            out.rep = json::NumberRep::Unsigned;
            out.u = s;
        } else if (s == 0) {
            out.rep = json::NumberRep::Float;
            out.f = -0.0;
        } else if (s <= 9223372036854775808ULL) {
            out.rep = json::NumberRep::Negative;
            out.n = static_cast<std::int64_t>(0 - s);
        } else {
            out.rep = json::NumberRep::Float;
            out.f = -static_cast<double>(s);
        }
        return out;
    }
    out.rep = json::NumberRep::Float;
    const double* p = powers_of_ten();
    double f = static_cast<double>(s);
    bool zero = false;
    while (e > 308 || e < -308) {
        if (f == 0) {
            zero = true;
            break;
        }
        if (e > 0) {
            out.in_range = false;
            return out;
        }
        f = f / 1e308;
        e += 308;
    }
    if (!zero) {
        if (e >= 0) {
            f = f * p[e];
            if (std::isinf(f)) {
                out.in_range = false;
                return out;
            }
        } else {
            f = f / p[-e];
        }
    }
    out.f = negative ? -f : f;
    return out;
}

}  // namespace tavik::models
