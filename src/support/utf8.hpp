// UTF-8: strict validation that says where and how a text goes wrong, and
// repair of texts from elsewhere.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavik {

struct Utf8Problem {
    std::size_t index;   // offset of the first byte of the offending sequence
    std::size_t length;  // its maximal subpart: the bytes that will not form a character
    bool incomplete;     // the text ends inside a sequence that was well formed so far
};

// The first ill-formed sequence of `bytes`, or nothing when all of it is UTF-8.
std::optional<Utf8Problem> find_invalid_utf8(std::string_view bytes) noexcept;

// The implementations of the check. The portable one reads byte by byte and
// is the authority on where a text goes wrong; a vector one finds the first
// block of 64 bytes that holds a fault and leaves the rest to it.
enum class Utf8Check { portable, avx2, neon };

// Those that this build holds and this processor can run, the portable one
// first. find_invalid_utf8 uses a vector one on texts of 64 bytes or more,
// unless TAVIK_PORTABLE_SIMD is defined.
std::span<const Utf8Check> available_utf8_checks() noexcept;

// find_invalid_utf8 with the given implementation; one that is not
// available runs the portable one.
std::optional<Utf8Problem> find_invalid_utf8(std::string_view bytes, Utf8Check check) noexcept;

inline bool is_valid_utf8(std::string_view bytes) noexcept { return !find_invalid_utf8(bytes); }

// "invalid utf-8 sequence of N bytes from index M" or
// "incomplete utf-8 byte sequence from index M", or empty when all is valid.
std::string describe_invalid_utf8(std::string_view bytes);

// The same bytes with every ill-formed part replaced by U+FFFD, one for each
// maximal subpart: a lead byte together with the continuation bytes after it
// that still fitted it (E2 82 before A is one, F0 9F 98 before z one), or a
// single byte that cannot begin a sequence (80 to C1, F5 to FF) or a lead
// whose next byte is not allowed after it (E0 80, ED A0, F4 90: the lead
// alone is one, and the byte after it is judged afresh). A sequence that the
// end of the text cuts short is one, however long.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace tavik
