// The bytes a JSON string cannot hold as they are: the quotation mark, the
// backslash and the control bytes below 20 hexadecimal. The reader stops at
// them; the writer escapes them. And the bytes that end a run of white space
// between tokens: all but space, tab, line feed and carriage return.
//
// Text is searched a block of 16 bytes at a time. Each job on a block (load,
// store, build from two words, find the special bytes, find the bytes other
// than white space) has one variant per instruction set, side by side: SSE2
// (every x86-64 processor has it), NEON (every aarch64 processor has it) and
// portable 64-bit words, the reference for the others. The build uses SSE2 or
// NEON where the target has it and the portable words elsewhere, or
// everywhere when TAVIK_PORTABLE_SIMD is defined.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define TAVIK_STRING_BYTES_SSE2 1
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#define TAVIK_STRING_BYTES_NEON 1
#endif

namespace tavik::json {

// Where the bytes a search stops at stand in a block (the special bytes of a
// string, or those other than white space): kBitsPerByte bits for each byte,
// the first byte lowest, all of them set for such a byte and none for any
// other. The lowest set bit thus belongs to the first of them.
template <class Word, unsigned kBitsPerByte>
struct SpecialBytes {
    Word bits;

    explicit operator bool() const noexcept { return bits != 0; }
    // The offset of the first special byte; there must be one.
    unsigned first() const noexcept {
        if constexpr (sizeof(Word) > sizeof(unsigned)) {
            return static_cast<unsigned>(__builtin_ctzll(bits)) / kBitsPerByte;
        } else {
            return static_cast<unsigned>(__builtin_ctz(bits)) / kBitsPerByte;
        }
    }
    bool at(unsigned offset) const noexcept { return ((bits >> (offset * kBitsPerByte)) & 1) != 0; }
};

namespace string_blocks {

namespace portable {
// The words hold the bytes in memory order, the first byte lowest.
static_assert(std::endian::native == std::endian::little);

struct Block {
    std::uint64_t low;   // bytes 0 to 7
    std::uint64_t high;  // bytes 8 to 15
};
inline Block load(const char* bytes) noexcept {
    Block block;
    std::memcpy(&block.low, bytes, 8);
    std::memcpy(&block.high, bytes + 8, 8);
    return block;
}
inline void store(char* out, Block block) noexcept {
    std::memcpy(out, &block.low, 8);
    std::memcpy(out + 8, &block.high, 8);
}
inline Block from_words(std::uint64_t low, std::uint64_t high) noexcept { return {low, high}; }
}  // namespace portable

#if TAVIK_STRING_BYTES_SSE2
namespace sse2 {
using Block = __m128i;
inline Block load(const char* bytes) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}
inline void store(char* out, Block block) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
}
inline Block from_words(std::uint64_t low, std::uint64_t high) noexcept {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}
}  // namespace sse2
#endif

#if TAVIK_STRING_BYTES_NEON
namespace neon {
using Block = uint8x16_t;
inline Block load(const char* bytes) noexcept {
    return vld1q_u8(reinterpret_cast<const std::uint8_t*>(bytes));
}
inline void store(char* out, Block block) noexcept {
    vst1q_u8(reinterpret_cast<std::uint8_t*>(out), block);
}
inline Block from_words(std::uint64_t low, std::uint64_t high) noexcept {
    return vcombine_u8(vcreate_u8(low), vcreate_u8(high));
}
}  // namespace neon
#endif

// The special bytes of a block.

namespace portable {
// The high bit of each byte of `word` that is special, and no other bit.
// Each byte is tested on its own low seven bits plus a bias that stays below
// 100 hexadecimal, so no carry passes into the next byte and every byte's
// answer is exact.
inline std::uint64_t special_high_bits(std::uint64_t word) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kLow7 = 0x7F * kOnes;
    constexpr std::uint64_t kHigh = 0x80 * kOnes;
    // The high bit is set where the byte is at least `bound` (at most 80).
    const auto at_least = [](std::uint64_t bytes, std::uint64_t bound) noexcept {
        return ((bytes & kLow7) + (0x80 - bound) * kOnes) | bytes;
    };
    const std::uint64_t not_control = at_least(word, 0x20);
    const std::uint64_t not_quote = at_least(word ^ ('"' * kOnes), 1);
    const std::uint64_t not_backslash = at_least(word ^ ('\\' * kOnes), 1);
    return ~(not_control & not_quote & not_backslash) & kHigh;
}
// The high bits of the eight bytes gathered into the low eight bits, in
// order: each is multiplied into its own bit of the top byte.
inline unsigned gather_high_bits(std::uint64_t high_bits) noexcept {
    return static_cast<unsigned>((high_bits * 0x0002040810204081) >> 56);
}
inline SpecialBytes<unsigned, 1> special_bytes(Block block) noexcept {
    return {gather_high_bits(special_high_bits(block.low)) |
            (gather_high_bits(special_high_bits(block.high)) << 8)};
}

// The high bit of each byte of `word` that is not white space, and no other
// bit: a byte is white space when it equals one of the four, that is, when
// its difference from one of them is zero.
inline std::uint64_t other_than_whitespace_high_bits(std::uint64_t word) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kLow7 = 0x7F * kOnes;
    constexpr std::uint64_t kHigh = 0x80 * kOnes;
    // The high bit is set where the byte is not zero.
    const auto nonzero = [](std::uint64_t bytes) noexcept {
        return ((bytes & kLow7) + kLow7) | bytes;
    };
    return nonzero(word ^ (' ' * kOnes)) & nonzero(word ^ ('\t' * kOnes)) &
           nonzero(word ^ ('\n' * kOnes)) & nonzero(word ^ ('\r' * kOnes)) & kHigh;
}
inline SpecialBytes<unsigned, 1> other_than_whitespace(Block block) noexcept {
    return {gather_high_bits(other_than_whitespace_high_bits(block.low)) |
            (gather_high_bits(other_than_whitespace_high_bits(block.high)) << 8)};
}
}  // namespace portable

#if TAVIK_STRING_BYTES_SSE2
namespace sse2 {
inline SpecialBytes<unsigned, 1> special_bytes(Block block) noexcept {
    // A control byte is one that the unsigned minimum with 1F leaves alone.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                  _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))),
                     _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block));
    return {static_cast<unsigned>(_mm_movemask_epi8(special))};
}
inline SpecialBytes<unsigned, 1> other_than_whitespace(Block block) noexcept {
    const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(' ')),
                                                    _mm_cmpeq_epi8(block, _mm_set1_epi8('\t'))),
                                       _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n')),
                                                    _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))));
    return {~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu};
}
}  // namespace sse2
#endif

#if TAVIK_STRING_BYTES_NEON
namespace neon {
// A mask of whole bytes (all bits set or clear) as four bits per byte:
// shifting each 16-bit lane right by four and keeping its low byte keeps four
// bits of each of its two bytes, in order.
inline std::uint64_t nibble_per_byte(uint8x16_t mask) noexcept {
    const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(mask), 4);
    return vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
}
inline SpecialBytes<std::uint64_t, 4> special_bytes(Block block) noexcept {
    const uint8x16_t special =
        vorrq_u8(vorrq_u8(vceqq_u8(block, vdupq_n_u8('"')), vceqq_u8(block, vdupq_n_u8('\\'))),
                 vcltq_u8(block, vdupq_n_u8(0x20)));
    return {nibble_per_byte(special)};
}
inline SpecialBytes<std::uint64_t, 4> other_than_whitespace(Block block) noexcept {
    const uint8x16_t blank =
        vorrq_u8(vorrq_u8(vceqq_u8(block, vdupq_n_u8(' ')), vceqq_u8(block, vdupq_n_u8('\t'))),
                 vorrq_u8(vceqq_u8(block, vdupq_n_u8('\n')), vceqq_u8(block, vdupq_n_u8('\r'))));
    return {nibble_per_byte(vmvnq_u8(blank))};
}
}  // namespace neon
#endif

#if defined(TAVIK_PORTABLE_SIMD) || !(TAVIK_STRING_BYTES_SSE2 || TAVIK_STRING_BYTES_NEON)
namespace chosen = portable;
#elif TAVIK_STRING_BYTES_SSE2
namespace chosen = sse2;
#else
namespace chosen = neon;
#endif

}  // namespace string_blocks

// The variant this build uses, for the reader and the writer.
using StringBlock = string_blocks::chosen::Block;

inline StringBlock load_string_block(const char* bytes) noexcept {
    return string_blocks::chosen::load(bytes);
}
inline void store_string_block(char* out, StringBlock block) noexcept {
    string_blocks::chosen::store(out, block);
}
// The block whose bytes 0 to 7 are those of `low` and 8 to 15 those of
// `high`, as they lie in memory.
inline StringBlock string_block_from_words(std::uint64_t low, std::uint64_t high) noexcept {
    return string_blocks::chosen::from_words(low, high);
}
inline auto string_special_bytes(StringBlock block) noexcept {
    return string_blocks::chosen::special_bytes(block);
}
inline auto block_other_than_whitespace(StringBlock block) noexcept {
    return string_blocks::chosen::other_than_whitespace(block);
}

}  // namespace tavik::json
