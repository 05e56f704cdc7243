#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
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

#if defined(__x86_64__) || defined(__aarch64__)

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

// The vector checks judge each byte together with the byte before it. Three
// tables, indexed by the high and the low nibble of the byte before and the
// high nibble of the byte itself, each give the faults the pair may show as
// far as that nibble tells; the pair shows a fault when all three entries
// share one. A pair cannot see a lead two or three bytes back: the byte two
// after a lead of three or four bytes (E0 and above) and the byte three after
// a lead of four (F0 and above) must be a continuation after a continuation,
// which is exactly where the tables find two continuations in a row; anywhere
// else two in a row are a fault. A vector check tells only whether a block
// holds a fault; the scalar check then says exactly where.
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

// A block ends inside a sequence when its last byte is a lead (C0 and
// above), the one before a lead of three or four bytes (E0 and above) or the
// one before that a lead of four (F0 and above): a byte above its limit here
// says so. The limits are for 32 bytes; a block of 16 takes the second half.
struct LastAllowed {
    alignas(32) std::uint8_t bytes[32];
};
constexpr LastAllowed kLastAllowed = [] {
    LastAllowed limits{};
    for (std::uint8_t& limit : limits.bytes) limit = 0xFF;
    limits.bytes[29] = 0xF0 - 1;
    limits.bytes[30] = 0xE0 - 1;
    limits.bytes[31] = 0xC0 - 1;
    return limits;
}();
}  // namespace lookup

#endif  // __x86_64__ || __aarch64__

#if defined(__x86_64__)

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
    return _mm256_subs_epu8(
        block, _mm256_load_si256(reinterpret_cast<const __m256i*>(lookup::kLastAllowed.bytes)));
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

// Asked once: one build serves every x86-64 machine.
bool processor_has_avx2() noexcept {
    static const bool avx2 = has_avx2();
    return avx2;
}

#endif  // __x86_64__

#if defined(__aarch64__)

// The same check as the AVX2 one, on 16-byte registers, four to a step.

template <int N>
inline uint8x16_t shifted_in(uint8x16_t input, uint8x16_t prior) noexcept {
    // The block moved N bytes later, its first N bytes taken from the end of `prior`.
    return vextq_u8(prior, input, 16 - N);
}

inline uint8x16_t block_faults(uint8x16_t input, uint8x16_t prior) noexcept {
    const uint8x16_t prev1 = shifted_in<1>(input, prior);
    const uint8x16_t first_high = vqtbl1q_u8(vld1q_u8(lookup::kFirstHigh), vshrq_n_u8(prev1, 4));
    const uint8x16_t first_low =
        vqtbl1q_u8(vld1q_u8(lookup::kFirstLow), vandq_u8(prev1, vdupq_n_u8(0x0F)));
    const uint8x16_t second_high = vqtbl1q_u8(vld1q_u8(lookup::kSecondHigh), vshrq_n_u8(input, 4));
    const uint8x16_t special = vandq_u8(vandq_u8(first_high, first_low), second_high);
    // Bytes two after a lead of three or more, or three after a lead of four,
    // must be continuations: the high bit of these differences says so.
    const uint8x16_t third = vqsubq_u8(shifted_in<2>(input, prior), vdupq_n_u8(0x60));
    const uint8x16_t fourth = vqsubq_u8(shifted_in<3>(input, prior), vdupq_n_u8(0x70));
    const uint8x16_t must_continue = vandq_u8(vorrq_u8(third, fourth), vdupq_n_u8(0x80));
    return veorq_u8(must_continue, special);
}

// Whether the block ends inside a sequence (its last three bytes say so).
inline uint8x16_t ends_inside(uint8x16_t block) noexcept {
    return vqsubq_u8(block, vld1q_u8(lookup::kLastAllowed.bytes + 16));
}

std::optional<Utf8Problem> find_invalid_neon(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    uint8x16_t prior = vdupq_n_u8(0);
    uint8x16_t prior_open = vdupq_n_u8(0);
    std::size_t at = 0;
    for (; at + 64 <= size; at += 64) {
        const uint8x16_t b0 = vld1q_u8(bytes + at);
        const uint8x16_t b1 = vld1q_u8(bytes + at + 16);
        const uint8x16_t b2 = vld1q_u8(bytes + at + 32);
        const uint8x16_t b3 = vld1q_u8(bytes + at + 48);
        uint8x16_t faults;
        if (vmaxvq_u8(vorrq_u8(vorrq_u8(b0, b1), vorrq_u8(b2, b3))) < 0x80) {
            faults = prior_open;  // ASCII: only a sequence left open before it can be wrong
            prior_open = vdupq_n_u8(0);
        } else {
            faults = vorrq_u8(vorrq_u8(block_faults(b0, prior), block_faults(b1, b0)),
                              vorrq_u8(block_faults(b2, b1), block_faults(b3, b2)));
            prior_open = ends_inside(b3);
        }
        prior = b3;
        if (vmaxvq_u8(faults) != 0) [[unlikely]] {
            return find_invalid_scalar(text, character_start(bytes, at));
        }
    }
    // The rest, and a sequence left open at the end, go to the scalar check.
    return find_invalid_scalar(text, character_start(bytes, at));
}

#endif  // __aarch64__

// The implementations this build holds that this processor can run.
#if defined(__x86_64__)
constexpr Utf8Check kWithAvx2[] = {Utf8Check::portable, Utf8Check::avx2};
#elif defined(__aarch64__)
constexpr Utf8Check kWithNeon[] = {Utf8Check::portable, Utf8Check::neon};
#endif
constexpr Utf8Check kPortableOnly[] = {Utf8Check::portable};

}  // namespace

std::span<const Utf8Check> available_utf8_checks() noexcept {
#if defined(__x86_64__)
    if (processor_has_avx2()) return kWithAvx2;
#elif defined(__aarch64__)
    return kWithNeon;
#endif
    return kPortableOnly;
}

std::optional<Utf8Problem> find_invalid_utf8(std::string_view text, Utf8Check check) noexcept {
#if defined(__x86_64__)
    if (check == Utf8Check::avx2 && processor_has_avx2()) return find_invalid_avx2(text);
#elif defined(__aarch64__)
    if (check == Utf8Check::neon) return find_invalid_neon(text);
#else
    static_cast<void>(check);
#endif
    return find_invalid_scalar(text, 0);
}

std::optional<Utf8Problem> find_invalid_utf8(std::string_view text) noexcept {
    // The vector checks pay off from one full step of 64 bytes on.
#if !defined(TAVIK_PORTABLE_SIMD)
#if defined(__x86_64__)
    if (text.size() >= 64 && processor_has_avx2()) return find_invalid_avx2(text);
#elif defined(__aarch64__)
    if (text.size() >= 64) return find_invalid_neon(text);
#endif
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
