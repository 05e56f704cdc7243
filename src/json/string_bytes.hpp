// The bytes a JSON string cannot hold as they are: the quotation mark, the
// backslash and the control bytes below 20 hexadecimal. The reader stops at
// them; the writer escapes them.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#else
#include <cstring>

// Without SSE2, plain stand-ins for the few of its operations that the reader
// and the writer use, with the same byte order; compilers turn their fixed
// 16-byte loops into the target's own vector instructions.
struct __m128i {
    unsigned char bytes[16];
};

inline __m128i _mm_loadu_si128(const __m128i* from) noexcept {
    __m128i block;
    std::memcpy(block.bytes, from, 16);
    return block;
}

inline void _mm_storeu_si128(__m128i* to, __m128i block) noexcept {
    std::memcpy(to, block.bytes, 16);
}

inline __m128i _mm_set1_epi8(char value) noexcept {
    __m128i block;
    std::memset(block.bytes, value, 16);
    return block;
}

inline __m128i _mm_set_epi64x(long long high, long long low) noexcept {
    __m128i block;
    std::memcpy(block.bytes, &low, 8);
    std::memcpy(block.bytes + 8, &high, 8);
    return block;
}

inline __m128i _mm_set_epi32(int e3, int e2, int e1, int e0) noexcept {
    __m128i block;
    std::memcpy(block.bytes, &e0, 4);
    std::memcpy(block.bytes + 4, &e1, 4);
    std::memcpy(block.bytes + 8, &e2, 4);
    std::memcpy(block.bytes + 12, &e3, 4);
    return block;
}

inline __m128i _mm_or_si128(__m128i a, __m128i b) noexcept {
    for (int i = 0; i < 16; ++i) a.bytes[i] |= b.bytes[i];
    return a;
}

inline __m128i _mm_cmpeq_epi8(__m128i a, __m128i b) noexcept {
    for (int i = 0; i < 16; ++i) a.bytes[i] = a.bytes[i] == b.bytes[i] ? 0xFF : 0;
    return a;
}

inline __m128i _mm_min_epu8(__m128i a, __m128i b) noexcept {
    for (int i = 0; i < 16; ++i) a.bytes[i] = a.bytes[i] < b.bytes[i] ? a.bytes[i] : b.bytes[i];
    return a;
}

inline int _mm_movemask_epi8(__m128i a) noexcept {
    int mask = 0;
    for (int i = 0; i < 16; ++i) mask |= (a.bytes[i] >> 7) << i;
    return mask;
}
#endif

namespace tavik::json {

// One bit for each byte of the 16-byte block that is one of them.
inline unsigned string_special_mask(__m128i block) noexcept {
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                  _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))),
                     _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
}

}  // namespace tavik::json
