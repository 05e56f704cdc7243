// Strict UTF-8 validation that says where and how a text goes wrong.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tavik {

struct Utf8Problem {
    std::size_t index;   // offset of the first byte of the offending sequence
    std::size_t length;  // its maximal subpart: the bytes that will not form a character
    bool incomplete;     // the text ends inside a sequence that was well formed so far
};

// The first ill-formed sequence of `bytes`, or nothing when all of it is UTF-8.
std::optional<Utf8Problem> find_invalid_utf8(std::string_view bytes) noexcept;

inline bool is_valid_utf8(std::string_view bytes) noexcept { return !find_invalid_utf8(bytes); }

}  // namespace tavik
