#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tavik {
namespace {

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Sequences are judged by their lead byte: how many bytes follow it, and which
// values the first of them may take (excluding overlongs, surrogates and
// anything above U+10FFFF).
struct LeadRule {
    unsigned char follow;
    unsigned char second_low;
    unsigned char second_high;
};

LeadRule rule_for(unsigned char lead) noexcept {
    if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
    if (lead == 0xE0) return {2, 0xA0, 0xBF};
    if (lead == 0xED) return {2, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
    if (lead == 0xF0) return {3, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
    if (lead == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};  // 80-C1 and F5-FF begin no sequence
}

}  // namespace

std::optional<Utf8Problem> find_invalid_utf8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Agent output is mostly ASCII: skip it sixteen bytes at a time.
        while (i + 16 <= size) {
            std::uint64_t first;
            std::uint64_t second;
            std::memcpy(&first, bytes + i, 8);
            std::memcpy(&second, bytes + i + 8, 8);
            if ((first | second) & 0x8080808080808080ULL) break;
            i += 16;
        }
        if (i >= size) break;
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const LeadRule rule = rule_for(lead);
        if (rule.follow == 0) return Utf8Problem{i, 1, false};
        if (i + 1 >= size) return Utf8Problem{i, 0, true};
        const unsigned char second = bytes[i + 1];
        if (second < rule.second_low || second > rule.second_high) return Utf8Problem{i, 1, false};
        for (std::size_t k = 2; k <= rule.follow; ++k) {
            if (i + k >= size) return Utf8Problem{i, 0, true};
            if (!is_continuation(bytes[i + k])) return Utf8Problem{i, k, false};
        }
        i += rule.follow + 1u;
    }
    return std::nullopt;
}

std::string describe_invalid_utf8(std::string_view bytes) {
    const std::optional<Utf8Problem> problem = find_invalid_utf8(bytes);
    if (!problem) return {};
    if (problem->incomplete) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(problem->index);
    }
    return "invalid utf-8 sequence of " + std::to_string(problem->length) + " bytes from index " +
           std::to_string(problem->index);
}

std::string replace_invalid_utf8(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    while (const auto problem = find_invalid_utf8(bytes)) {
        text.append(bytes.substr(0, problem->index));
        text.append(kReplacement);
        // A sequence cut short by the end of the text is one part, however long.
        if (problem->incomplete) return text;
        bytes.remove_prefix(problem->index + problem->length);
    }
    text.append(bytes);
    return text;
}

}  // namespace tavik
