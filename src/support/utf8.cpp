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

// A vector check works on registers of bytes with a few operations, one
// variant of them per instruction set: 32 bytes to a register with AVX2, 16
// with NEON. The check itself, below, is written once against them; a build
// holds one variant, so the kernel takes that variant's target.
#if defined(__x86_64__)
#define TAVIK_UTF8_VECTOR __attribute__((target("avx2")))

struct Avx2 {
    using Register = __m256i;
    static constexpr std::size_t kWidth = 32;

    TAVIK_UTF8_VECTOR static Register load(const unsigned char* bytes) noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    }
    TAVIK_UTF8_VECTOR static Register splat(std::uint8_t byte) noexcept {
        return _mm256_set1_epi8(static_cast<char>(byte));
    }
    TAVIK_UTF8_VECTOR static Register both(Register a, Register b) noexcept {
        return _mm256_and_si256(a, b);
    }
    TAVIK_UTF8_VECTOR static Register either(Register a, Register b) noexcept {
        return _mm256_or_si256(a, b);
    }
    TAVIK_UTF8_VECTOR static Register differ(Register a, Register b) noexcept {
        return _mm256_xor_si256(a, b);
    }
    // Each byte of `a` less that of `b`, 0 where that would go below it.
    TAVIK_UTF8_VECTOR static Register minus(Register a, Register b) noexcept {
        return _mm256_subs_epu8(a, b);
    }
    TAVIK_UTF8_VECTOR static Register high_nibbles(Register bytes) noexcept {
        return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), splat(0x0F));
    }
    TAVIK_UTF8_VECTOR static Register low_nibbles(Register bytes) noexcept {
        return _mm256_and_si256(bytes, splat(0x0F));
    }
    // Each byte of `nibbles` (0 to 15) replaced by that entry of the table.
    TAVIK_UTF8_VECTOR static Register lookup(const std::uint8_t (&table)[16],
                                             Register nibbles) noexcept {
        const __m128i entries = _mm_load_si128(reinterpret_cast<const __m128i*>(table));
        return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(entries), nibbles);
    }
    // The register moved N bytes later, its first N bytes taken from the end of `prior`.
    template <int N>
    TAVIK_UTF8_VECTOR static Register shifted_in(Register input, Register prior) noexcept {
        return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prior, input, 0x21), 16 - N);
    }
    TAVIK_UTF8_VECTOR static bool is_ascii(Register bytes) noexcept {
        return _mm256_movemask_epi8(bytes) == 0;
    }
    TAVIK_UTF8_VECTOR static bool any(Register bytes) noexcept {
        return !_mm256_testz_si256(bytes, bytes);
    }
};

#elif defined(__aarch64__)
#define TAVIK_UTF8_VECTOR

struct Neon {
    using Register = uint8x16_t;
    static constexpr std::size_t kWidth = 16;

    static Register load(const unsigned char* bytes) noexcept { return vld1q_u8(bytes); }
    static Register splat(std::uint8_t byte) noexcept { return vdupq_n_u8(byte); }
    static Register both(Register a, Register b) noexcept { return vandq_u8(a, b); }
    static Register either(Register a, Register b) noexcept { return vorrq_u8(a, b); }
    static Register differ(Register a, Register b) noexcept { return veorq_u8(a, b); }
    static Register minus(Register a, Register b) noexcept { return vqsubq_u8(a, b); }
    static Register high_nibbles(Register bytes) noexcept { return vshrq_n_u8(bytes, 4); }
    static Register low_nibbles(Register bytes) noexcept { return vandq_u8(bytes, splat(0x0F)); }
    static Register lookup(const std::uint8_t (&table)[16], Register nibbles) noexcept {
        return vqtbl1q_u8(vld1q_u8(table), nibbles);
    }
    template <int N>
    static Register shifted_in(Register input, Register prior) noexcept {
        return vextq_u8(prior, input, 16 - N);
    }
    static bool is_ascii(Register bytes) noexcept { return vmaxvq_u8(bytes) < 0x80; }
    static bool any(Register bytes) noexcept { return vmaxvq_u8(bytes) != 0; }
};
#endif

#if defined(__x86_64__) || defined(__aarch64__)

// The faults of each byte of `input`, judged with the bytes before it; `prior`
// is the register before `input`.
template <class V>
TAVIK_UTF8_VECTOR inline typename V::Register block_faults(typename V::Register input,
                                                           typename V::Register prior) noexcept {
    using Register = typename V::Register;
    const Register prev1 = V::template shifted_in<1>(input, prior);
    const Register first_high = V::lookup(lookup::kFirstHigh, V::high_nibbles(prev1));
    const Register first_low = V::lookup(lookup::kFirstLow, V::low_nibbles(prev1));
    const Register second_high = V::lookup(lookup::kSecondHigh, V::high_nibbles(input));
    const Register special = V::both(V::both(first_high, first_low), second_high);
    // Bytes two after a lead of three or more, or three after a lead of four,
    // must be continuations: the high bit of these differences says so.
    const Register third = V::minus(V::template shifted_in<2>(input, prior), V::splat(0x60));
    const Register fourth = V::minus(V::template shifted_in<3>(input, prior), V::splat(0x70));
    const Register must_continue = V::both(V::either(third, fourth), V::splat(0x80));
    return V::differ(must_continue, special);
}

// Whether the register ends inside a sequence (its last three bytes say so).
template <class V>
TAVIK_UTF8_VECTOR inline typename V::Register ends_inside(typename V::Register bytes) noexcept {
    constexpr std::size_t kFrom = sizeof lookup::kLastAllowed.bytes - V::kWidth;
    return V::minus(bytes, V::load(lookup::kLastAllowed.bytes + kFrom));
}

// Steps of 64 bytes, as many registers to a step as that takes.
template <class V>
TAVIK_UTF8_VECTOR std::optional<Utf8Problem> find_invalid_vector(std::string_view text) noexcept {
    using Register = typename V::Register;
    constexpr std::size_t kStep = 64;
    constexpr std::size_t kCount = kStep / V::kWidth;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    Register prior = V::splat(0);
    Register prior_open = V::splat(0);
    std::size_t at = 0;
    for (; at + kStep <= size; at += kStep) {
        Register step[kCount];
        for (std::size_t i = 0; i < kCount; ++i) step[i] = V::load(bytes + at + i * V::kWidth);
        Register all = step[0];
        for (std::size_t i = 1; i < kCount; ++i) all = V::either(all, step[i]);
        Register faults;
        if (V::is_ascii(all)) {
            faults = prior_open;  // ASCII: only a sequence left open before it can be wrong
            prior_open = V::splat(0);
        } else {
            faults = block_faults<V>(step[0], prior);
            for (std::size_t i = 1; i < kCount; ++i) {
                faults = V::either(faults, block_faults<V>(step[i], step[i - 1]));
            }
            prior_open = ends_inside<V>(step[kCount - 1]);
        }
        prior = step[kCount - 1];
        if (V::any(faults)) [[unlikely]] {
            return find_invalid_scalar(text, character_start(bytes, at));
        }
    }
    // The rest, and a sequence left open at the end, go to the scalar check.
    return find_invalid_scalar(text, character_start(bytes, at));
}

#endif  // __x86_64__ || __aarch64__

#if defined(__x86_64__)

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
    if (check == Utf8Check::avx2 && processor_has_avx2()) return find_invalid_vector<Avx2>(text);
#elif defined(__aarch64__)
    if (check == Utf8Check::neon) return find_invalid_vector<Neon>(text);
#else
    static_cast<void>(check);
#endif
    return find_invalid_scalar(text, 0);
}

std::optional<Utf8Problem> find_invalid_utf8(std::string_view text) noexcept {
    // The vector checks pay off from one full step of 64 bytes on.
#if !defined(TAVIK_PORTABLE_SIMD)
#if defined(__x86_64__)
    if (text.size() >= 64 && processor_has_avx2()) return find_invalid_vector<Avx2>(text);
#elif defined(__aarch64__)
    if (text.size() >= 64) return find_invalid_vector<Neon>(text);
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
