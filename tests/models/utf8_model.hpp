// Strict UTF-8, checked again independently of the module's vector check, as
// the oracle of the C++ tests and of the fuzzers.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tavik::models {

struct Utf8Fault {
    std::size_t index;   // offset of the first byte of the bad sequence
    std::size_t length;  // its maximal subpart (0 when incomplete)
    bool incomplete;     // the bytes end inside a sequence well formed so far
};

// Walks the bytes one sequence at a time with the table of well-formed UTF-8
// (Unicode, table 3-7): the lead byte fixes the length and the range of the
// second byte; later bytes are plain continuation bytes.
inline std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t trailing;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trailing = 1;
        } else if (lead == 0xE0) {
            trailing = 2;
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            trailing = 2;
        } else if (lead == 0xED) {
            trailing = 2;
            high = 0x9F;
        } else if (lead == 0xF0) {
            trailing = 3;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            trailing = 3;
        } else if (lead == 0xF4) {
            trailing = 3;
            high = 0x8F;
        } else {
            return Utf8Fault{i, 1, false};
        }
        for (std::size_t k = 1; k <= trailing; ++k) {
            if (i + k == size) return Utf8Fault{i, 0, true};
            const unsigned byte = bytes[i + k];
            const unsigned lo = k == 1 ? low : 0x80;
            const unsigned hi = k == 1 ? high : 0xBF;
            if (byte < lo || byte > hi) return Utf8Fault{i, k, false};
        }
        i += trailing + 1;
    }
    return std::nullopt;
}

}  // namespace tavik::models
