// The searches of every block variant this machine runs (and of the one the
// build chose), for the special bytes of strings and for the bytes other than
// white space, held to the rules themselves and to the portable variant: each
// byte value at each offset of a block, beside the bytes that differ from a
// special one or from white space by one bit or one unit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>

#include "json/string_bytes.hpp"

namespace {

namespace blocks = tavik::json::string_blocks;
using tavik::json::SpecialBytes;

#if defined(TAVIK_PORTABLE_SIMD)
static_assert(std::is_same_v<tavik::json::StringBlock, blocks::portable::Block>,
              "TAVIK_PORTABLE_SIMD makes the reader and the writer use the portable blocks");
#endif

bool is_special(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }
bool is_whitespace(unsigned char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

// The offsets of the bytes of `bytes` that `stops` holds, by the rule, one bit each.
template <class Stops>
std::uint32_t expected_offsets(const unsigned char* bytes, Stops stops) {
    std::uint32_t set = 0;
    for (unsigned i = 0; i < 16; ++i) {
        if (stops(bytes[i])) set |= 1u << i;
    }
    return set;
}

// The offsets a variant reports, one bit each, after checking that the
// report keeps its own promises: each byte's bits all set or all clear,
// nothing beyond the block, and first() naming the lowest.
template <class Word, unsigned kBits>
std::uint32_t reported_offsets(SpecialBytes<Word, kBits> special) {
    constexpr Word kGroup = static_cast<Word>((Word{1} << kBits) - 1);
    std::uint32_t set = 0;
    for (unsigned i = 0; i < 16; ++i) {
        const Word group = (special.bits >> (i * kBits)) & kGroup;
        EXPECT_TRUE(group == 0 || group == kGroup) << "offset " << i;
        EXPECT_EQ(special.at(i), group != 0) << "offset " << i;
        if (group != 0) set |= 1u << i;
    }
    if constexpr (16 * kBits < sizeof(Word) * 8) {
        EXPECT_EQ(special.bits >> (16 * kBits), Word{0});
    }
    EXPECT_EQ(static_cast<bool>(special), set != 0);
    if (set != 0) {
        EXPECT_EQ(special.first(), static_cast<unsigned>(__builtin_ctz(set)));
    }
    return set;
}

// One variant's jobs, each run on 16 bytes.
struct Variant {
    const char* name;
    std::uint32_t (*loaded)(const unsigned char* bytes);      // the block loaded
    std::uint32_t (*from_words)(const unsigned char* bytes);  // the block made of two words
    void (*copy)(const unsigned char* in, unsigned char* out);
    std::uint32_t (*not_whitespace)(const unsigned char* bytes);  // the loaded block's
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

template <auto kLoad, auto kStore, auto kFromWords, auto kSpecial, auto kOtherThanWhitespace>
Variant variant(const char* name) {
    return {
        name,
        [](const unsigned char* bytes) {
            return reported_offsets(kSpecial(kLoad(reinterpret_cast<const char*>(bytes))));
        },
        [](const unsigned char* bytes) {
            std::uint64_t low;
            std::uint64_t high;
            std::memcpy(&low, bytes, 8);
            std::memcpy(&high, bytes + 8, 8);
            return reported_offsets(kSpecial(kFromWords(low, high)));
        },
        [](const unsigned char* in, unsigned char* out) {
            kStore(reinterpret_cast<char*>(out), kLoad(reinterpret_cast<const char*>(in)));
        },
        [](const unsigned char* bytes) {
            return reported_offsets(
                kOtherThanWhitespace(kLoad(reinterpret_cast<const char*>(bytes))));
        },
    };
}

const Variant kPortable =
    variant<blocks::portable::load, blocks::portable::store, blocks::portable::from_words,
            blocks::portable::special_bytes, blocks::portable::other_than_whitespace>("portable");

const Variant kVariants[] = {
    kPortable,
#if TAVIK_STRING_BYTES_SSE2
    variant<blocks::sse2::load, blocks::sse2::store, blocks::sse2::from_words,
            blocks::sse2::special_bytes, blocks::sse2::other_than_whitespace>("sse2"),
#endif
#if TAVIK_STRING_BYTES_NEON
    variant<blocks::neon::load, blocks::neon::store, blocks::neon::from_words,
            blocks::neon::special_bytes, blocks::neon::other_than_whitespace>("neon"),
#endif
    variant<tavik::json::load_string_block, tavik::json::store_string_block,
            tavik::json::string_block_from_words, tavik::json::string_special_bytes,
            tavik::json::block_other_than_whitespace>("chosen"),
};

class StringBlocks : public testing::TestWithParam<Variant> {
protected:
    // All jobs on one block: the same special bytes both ways, the bytes
    // other than white space, each the rule's and the portable variant's,
    // and the block copied unchanged.
    void expect_block(const unsigned char* bytes, const std::string& what) {
        const Variant& v = GetParam();
        const std::uint32_t expected = expected_offsets(bytes, is_special);
        ASSERT_EQ(v.loaded(bytes), expected) << what;
        ASSERT_EQ(v.from_words(bytes), expected) << what;
        ASSERT_EQ(kPortable.loaded(bytes), expected) << what;
        const std::uint32_t other =
            expected_offsets(bytes, [](unsigned char byte) { return !is_whitespace(byte); });
        ASSERT_EQ(v.not_whitespace(bytes), other) << what << ", white space";
        ASSERT_EQ(kPortable.not_whitespace(bytes), other) << what << ", white space";
        unsigned char copied[16];
        std::memset(copied, 0xAA, sizeof copied);
        v.copy(bytes, copied);
        ASSERT_EQ(std::memcmp(copied, bytes, 16), 0) << what;
    }
};

// Bytes that are not special but lie next to one, in value or in all but
// the high bit; the four white-space bytes, and bytes that lie next to them
// in the same way.
const unsigned char kNeighbours[] = {'a',  0x20, 0x21, 0x23, 0x5B, 0x5D, 0x7F, 0x80, 0x9F,
                                     0xA0, 0xA2, 0xDC, 0xFF, '\t', '\n', '\r', 0x08, 0x0B,
                                     0x0C, 0x0E, 0x1F, 0x89, 0x8A, 0x8D, 0xA1};

TEST_P(StringBlocks, EachByteValueAtEachOffsetAmongNeighbours) {
    for (const unsigned char filler : kNeighbours) {
        for (unsigned value = 0; value < 256; ++value) {
            for (unsigned offset = 0; offset < 16; ++offset) {
                unsigned char bytes[16];
                std::memset(bytes, filler, sizeof bytes);
                bytes[offset] = static_cast<unsigned char>(value);
                expect_block(bytes, "byte " + std::to_string(value) + " at " +
                                        std::to_string(offset) + " among " +
                                        std::to_string(filler));
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Two bytes that a search stops at, at every pair of offsets among bytes it
// passes: special bytes in plain text, and bytes other than white space in
// white space (where the first found must be the earlier one).
TEST_P(StringBlocks, TwoStoppingBytesAtEveryPairOfOffsets) {
    struct Pairs {
        unsigned char filler;
        std::string stops;
    };
    const Pairs kPairs[] = {
        {'a', std::string("\x00\x01\x1F\"\\", 5)},
        {' ', std::string("a\x00\x0C\"\xA0", 5)},
        {'\n', std::string("{\x0B\x8A ", 4)},
    };
    for (const Pairs& pairs : kPairs) {
        for (const unsigned char first : pairs.stops) {
            for (const unsigned char second : pairs.stops) {
                for (unsigned i = 0; i < 16; ++i) {
                    for (unsigned j = i + 1; j < 16; ++j) {
                        unsigned char bytes[16];
                        std::memset(bytes, pairs.filler, sizeof bytes);
                        bytes[i] = first;
                        bytes[j] = second;
                        expect_block(bytes, "at " + std::to_string(i) + " and " +
                                                std::to_string(j) + " among " +
                                                std::to_string(pairs.filler));
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

TEST_P(StringBlocks, RandomBlocksOfStoppingAndNeighbouringBytes) {
    const unsigned char kAlphabet[] = {0x00, 0x01, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1E, 0x1F,
                                       0x20, 0x21, 0x22, 0x23, 0x5B, 0x5C, 0x5D, 0x7F, 0x80,
                                       0x89, 0x8A, 0x8D, 0x9F, 0xA0, 0xA2, 0xDC, 0xFF};
    std::mt19937 random(7);
    for (int round = 0; round < 100000; ++round) {
        unsigned char bytes[16];
        for (unsigned char& byte : bytes) {
            byte = random() % 4 == 0 ? static_cast<unsigned char>(random())
                                     : kAlphabet[random() % sizeof kAlphabet];
        }
        expect_block(bytes, "round " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, StringBlocks, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
