// The bytes a JSON string cannot hold as they are: the quotation mark, the
// backslash and the control bytes below 20 hexadecimal. The reader stops at
// them; the writer escapes them.
#pragma once

#include <emmintrin.h>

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
