#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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

// The byte-by-byte check; the authority on where a text goes wrong. `from`
// must be the start of a character.
std::optional<Utf8Problem> find_invalid_scalar(std::string_view text, std::size_t from) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = from;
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

#if defined(__x86_64__)

// The start of a character at or at most three bytes before `at`, when
// everything before `at` is known to be well formed except a sequence that
// runs on past it.
std::size_t character_start(const unsigned char* bytes, std::size_t at) noexcept {
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
        const unsigned char byte = bytes[at - back];
        if (byte >= 0xC0) return at - back;  // a lead: its sequence may run past `at`
        if (byte < 0x80) break;              // ASCII: `at` starts a character
    }
    return at;
}

// Keiser and Lemire's check ("Validating UTF-8 in less than one instruction
// per byte", 2021): three table lookups on the nibbles of each byte and its
// predecessor classify every pair of bytes, and a comparison of the bytes two
// and three back tells where continuation bytes must stand. It answers only
// whether a block holds a fault; the scalar check then says exactly where.
namespace lookup {
constexpr std::uint8_t kTooShort = 1 << 0;      // a lead not followed by a continuation
constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 80-9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 90-BF, F5-FF
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED A0-BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0 or C1 as a lead
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5-FF 80-8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80-8F
constexpr std::uint8_t kTwoContinuations = 1 << 7;
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoContinuations;

// The three tables, indexed by a nibble: the high and the low nibble of the
// byte before, and the high nibble of the byte itself.
constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
alignas(16) constexpr std::uint8_t kFirstHigh[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,  // ASCII
    kTwoContinuations,
    kTwoContinuations,
    kTwoContinuations,
    kTwoContinuations,
    kTooShort | kOverlong2,                              // C0-CF
    kTooShort,                                           // D0-DF
    kTooShort | kOverlong3 | kSurrogate,                 // E0-EF
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,  // F0-FF
};
alignas(16) constexpr std::uint8_t kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // _0
    kCarry | kOverlong2,                            // _1
    kCarry,
    kCarry,
    kCarry | kTooLarge,  // _4
    kLarge,
    kLarge,
    kLarge,
    kLarge,
    kLarge,
    kLarge,
    kLarge,
    kLarge,
    kLarge | kSurrogate,  // _D
    kLarge,
    kLarge,
};
alignas(16) constexpr std::uint8_t kSecondHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4,  // 8_
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,                   // 9_
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,                   // A_
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,                   // B_
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
};
}  // namespace lookup

template <int N>
__attribute__((target("avx2"))) inline __m256i shifted_in(__m256i input, __m256i prior) noexcept {
    // The block moved N bytes later, its first N bytes taken from the end of `prior`.
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prior, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i bytes) noexcept {
    return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
}

__attribute__((target("avx2"))) inline __m256i table(const std::uint8_t (&entries)[16]) noexcept {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(entries)));
}

__attribute__((target("avx2"))) inline __m256i block_faults(__m256i input, __m256i prior) noexcept {
    const __m256i prev1 = shifted_in<1>(input, prior);
    const __m256i first_high = _mm256_shuffle_epi8(table(lookup::kFirstHigh), high_nibbles(prev1));
    const __m256i first_low = _mm256_shuffle_epi8(table(lookup::kFirstLow),
                                                  _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
    const __m256i second_high =
        _mm256_shuffle_epi8(table(lookup::kSecondHigh), high_nibbles(input));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(first_high, first_low), second_high);
    // Bytes two after a lead of three or more, or three after a lead of four,
    // must be continuations: the high bit of these differences says so.
    const __m256i third = _mm256_subs_epu8(shifted_in<2>(input, prior), _mm256_set1_epi8(0x60));
    const __m256i fourth = _mm256_subs_epu8(shifted_in<3>(input, prior), _mm256_set1_epi8(0x70));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(must_continue, special);
}

// Whether the block ends inside a sequence (its last three bytes say so).
__attribute__((target("avx2"))) inline __m256i ends_inside(__m256i block) noexcept {
    const __m256i last_allowed =
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                         static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    return _mm256_subs_epu8(block, last_allowed);
}

__attribute__((target("avx2"))) std::optional<Utf8Problem> find_invalid_avx2(
    std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    __m256i prior = _mm256_setzero_si256();
    __m256i prior_open = _mm256_setzero_si256();
    std::size_t at = 0;
    for (; at + 64 <= size; at += 64) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
        const __m256i second =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at + 32));
        __m256i faults;
        if (_mm256_movemask_epi8(_mm256_or_si256(first, second)) == 0) {
            faults = prior_open;  // ASCII: only a sequence left open before it can be wrong
            prior_open = _mm256_setzero_si256();
        } else {
            faults = _mm256_or_si256(block_faults(first, prior), block_faults(second, first));
            prior_open = ends_inside(second);
        }
        prior = second;
        if (!_mm256_testz_si256(faults, faults)) [[unlikely]] {
            return find_invalid_scalar(text, character_start(bytes, at));
        }
    }
    // The rest, and a sequence left open at the end, go to the scalar check.
    return find_invalid_scalar(text, character_start(bytes, at));
}

// Whether the processor has AVX2 and the system saves its registers, asked
// of the processor itself: __builtin_cpu_supports relies on the compiler's
// run-time library, and the one the release build links never fills in the
// answer (it would always say no).
bool has_avx2() noexcept {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    constexpr unsigned kOsxsave = 1u << 27;
    constexpr unsigned kAvx = 1u << 28;
    if ((ecx & kOsxsave) == 0 || (ecx & kAvx) == 0) return false;
    // XCR0 bits 1 and 2: the system saves the XMM and YMM registers.
    unsigned xcr0_low = 0;
    unsigned xcr0_high = 0;
    __asm__(".byte 0x0f, 0x01, 0xd0" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));  // xgetbv
    if ((xcr0_low & 6u) != 6u) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    constexpr unsigned kAvx2 = 1u << 5;
    return (ebx & kAvx2) != 0;
}

#endif  // __x86_64__

}  // namespace

std::optional<Utf8Problem> find_invalid_utf8(std::string_view text) noexcept {
#if defined(__x86_64__)
    // One build serves every x86-64 machine: the vector check is chosen here,
    // by what the processor offers.
    static const bool avx2 = has_avx2();
    if (avx2 && text.size() >= 64) return find_invalid_avx2(text);
#endif
    return find_invalid_scalar(text, 0);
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
