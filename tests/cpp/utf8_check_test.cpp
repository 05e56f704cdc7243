// Every implementation of the UTF-8 check this machine runs, on each kind of
// fault placed at every offset around the 16-, 32- and 64-byte blocks of the
// vector checks, after ASCII and after multi-byte text: held to the exact
// index and length the messages report, and to the portable implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/utf8.hpp"

namespace {

using tavik::Utf8Check;
using tavik::Utf8Problem;

// The result becomes the suffix of a test's name in the instantiation below, where GoogleTest
// wants distinct names of letters, digits and underscores.
const char* name_of(Utf8Check check) {
    switch (check) {
        case Utf8Check::portable: return "portable";
        case Utf8Check::avx2: return "avx2";
        case Utf8Check::neon: return "neon";
    }
    // With no default in the switch, a compiler can warn of an enumerator left out; a value that
    // no case lists ends up here.
    return "unknown";
}

// Well-formed text of exactly `size` bytes: ASCII, or characters of two,
// three and four bytes padded with ASCII.
std::string prefix(std::size_t size, bool multibyte, std::mt19937& random) {
    // The ASCII form draws nothing from random, so only multi-byte prefixes move the generator on.
    if (!multibyte) return std::string(size, 'a');
    const char* const kCharacters[] = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "z"};
    std::string text;
    while (true) {
        const std::string next = kCharacters[random() % 4];
        // The first character that does not fit ends the loop, even if a shorter one still would.
        // For size 5, a three-byte draw and then a four-byte one (3 + 4 > 5) leave 3 bytes, and
        // two 'a' fill the rest. Size 0 breaks on the first draw.
        if (text.size() + next.size() > size) break;
        text += next;
    }
    text.append(size - text.size(), 'a');
    return text;
}

// A fault: its bytes, the offset of the bad sequence among them, and its
// length; 0 for a sequence that the end of the text cuts short.
struct Fault {
    const char* what;
    std::string bytes;
    // Not 0 where well-formed characters come first: in C3 A9 80 the first two bytes are a
    // character, and the stray 80 is at 2.
    std::size_t at;
    // Counts the bytes that could still begin a character. E2 82 41 gives 2, since 41 cannot
    // continue E2 82; ED A0 80 gives 1, since ED takes only 80 to 9F as its second byte.
    std::size_t length;
};

// Each fault that is not a cut carries the byte that settles it, so text added after it cannot
// change its length. A hex escape takes in every hex digit after it: z may follow one directly,
// but the letter A has to be written as \x41.
const Fault kFaults[] = {
    {"continuation 80 alone", "\x80", 0, 1},
    {"continuation BF alone", "\xBF", 0, 1},
    {"overlong lead C0", "\xC0\x80", 0, 1},
    {"overlong lead C1", "\xC1\xBF", 0, 1},
    {"lead F5", "\xF5\x80\x80\x80", 0, 1},
    {"byte FF", "\xFF", 0, 1},
    {"overlong E0 9F", "\xE0\x9F\xBF", 0, 1},
    {"surrogate ED A0", "\xED\xA0\x80", 0, 1},
    {"overlong F0 8F", "\xF0\x8F\xBF\xBF", 0, 1},
    {"above 10FFFF, F4 90", "\xF4\x90\x80\x80", 0, 1},
    {"two-byte lead before ASCII", "\xC3z", 0, 1},
    {"four-byte lead before a lead", "\xF0\xC3\xA9", 0, 1},
    {"third byte ASCII", "\xE2\x82\x41", 0, 2},
    {"third byte a lead", "\xE4\xB8\xC3\xA9", 0, 2},
    {"fourth byte ASCII", "\xF0\x9F\x98z", 0, 3},
    {"fourth byte a lead", "\xF1\x80\x80\xE4\xB8\xAD", 0, 3},
    {"continuation after two bytes", "\xC3\xA9\x80", 2, 1},
    {"continuation after three bytes", "\xE4\xB8\xAD\xBF", 3, 1},
    {"continuation after four bytes", "\xF0\x9F\x98\x80\x80", 4, 1},
    {"cut after a two-byte lead", "\xC3", 0, 0},
    {"cut after a three-byte lead", "\xE4", 0, 0},
    {"cut inside three bytes", "\xE4\xB8", 0, 0},
    {"cut after a four-byte lead", "\xF0", 0, 0},
    {"cut inside four bytes", "\xF0\x9F", 0, 0},
    {"cut before the last of four", "\xF4\x8F\xBF", 0, 0},
};

// Characters at the edges of what is allowed.
const char* const kEdgeCharacters[] = {"\x7F",
                                       "\xC2\x80",
                                       "\xDF\xBF",
                                       "\xE0\xA0\x80",
                                       "\xEC\xBF\xBF",
                                       "\xED\x80\x80",
                                       "\xED\x9F\xBF",
                                       "\xEE\x80\x80",
                                       "\xEF\xBF\xBF",
                                       "\xF0\x90\x80\x80",
                                       "\xF3\xBF\xBF\xBF",
                                       "\xF4\x80\x80\x80",
                                       "\xF4\x8F\xBF\xBF"};

class Utf8Implementation : public testing::TestWithParam<Utf8Check> {
protected:
    // A length of 0 stands for a cut sequence: the check must then report length 0 and set
    // incomplete, and for any other length leave incomplete false.
    void expect_problem(const std::string& text, std::size_t index, std::size_t length,
                        const std::string& what) {
        const auto found = tavik::find_invalid_utf8(text, GetParam());
        // Must be fatal, as the lines below dereference the result. It leaves only this helper, so
        // callers look at HasFailure() themselves.
        ASSERT_TRUE(found) << what;
        EXPECT_EQ(found->index, index) << what;
        EXPECT_EQ(found->length, length) << what;
        EXPECT_EQ(found->incomplete, length == 0) << what;
    }
};

TEST_P(Utf8Implementation, EachFaultAtEveryOffsetHasItsIndexAndLength) {
    // A fixed seed gives each implementation the same texts on every run.
    std::mt19937 random(3);
    for (const Fault& fault : kFaults) {
        const bool cut = fault.length == 0;
        for (const bool multibyte : {false, true}) {
            // Offsets up to 199 pass three 64-byte boundaries, so longer faults also lie across
            // them: at 63, E2 ends one block and 82 begins the next.
            for (std::size_t offset = 0; offset < 200; ++offset) {
                const std::string before = prefix(offset, multibyte, random);
                // A cut sequence must end the text; any other fault is
                // found also when more text, even more faults, follow.
                const std::vector<std::string> afters =
                    cut ? std::vector<std::string>{""}
                        : std::vector<std::string>{"", std::string(70, 'b'),
                                                   prefix(90, true, random) + "\xFF"};
                for (const std::string& after : afters) {
                    // The text before the fault is well-formed, so the first problem is the
                    // fault's own. For E4 B8 AD BF at offset 62 the character fills 62 to 64, and
                    // the index must be 62 + 3 = 65.
                    const std::string text = before + fault.bytes + after;
                    expect_problem(text, offset + fault.at, fault.length,
                                   std::string(fault.what) + " at " + std::to_string(offset) +
                                       (multibyte ? " after multi-byte text" : "") + ", " +
                                       std::to_string(after.size()) + " bytes after");
                    // Also true after a failed EXPECT, so the first mismatch ends the test instead
                    // of repeating through thousands of texts.
                    if (HasFailure()) return;
                }
            }
        }
    }
}

TEST_P(Utf8Implementation, EdgeCharactersAtEveryOffsetPass) {
    std::mt19937 random(4);
    for (const char* character : kEdgeCharacters) {
        for (const bool multibyte : {false, true}) {
            for (std::size_t offset = 0; offset < 200; ++offset) {
                // With 0 the character ends the text and must not be taken for a cut one; with 64
                // a whole block's length follows it.
                for (const std::size_t after : {0, 1, 64}) {
                    // The compiler may run either prefix call first, so the multi-byte texts can
                    // differ between builds; they are well-formed in any order.
                    const std::string text = prefix(offset, multibyte, random) + character +
                                             prefix(after, multibyte, random);
                    EXPECT_FALSE(tavik::find_invalid_utf8(text, GetParam()))
                        << "at " << offset << ", " << after << " bytes after";
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// Expects agreement rather than a given answer, since the random edits may or may not break a
// text. For the portable parameter both calls run the same check.
TEST_P(Utf8Implementation, AgreesWithThePortableCheckOnRandomTexts) {
    const unsigned char kBad[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED,
                                  0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x90, 0x8F};
    std::mt19937 random(5);
    for (int round = 0; round < 20000; ++round) {
        // At least one byte, because the size is a divisor below.
        std::string text = prefix(1 + random() % 400, true, random);
        const int faults = static_cast<int>(random() % 3);
        for (int f = 0; f < faults; ++f) {
            // May hit the same place twice, or write the value already there, such as 80 over the
            // last byte of F0 9F 98 80, which leaves the text well-formed.
            text[random() % text.size()] = static_cast<char>(kBad[random() % sizeof kBad]);
        }
        // One text in four is shortened to between 0 and its full size, which can split a
        // character or leave nothing.
        if (random() % 4 == 0) text.resize(random() % (text.size() + 1));
        const auto ours = tavik::find_invalid_utf8(text, GetParam());
        const auto portable = tavik::find_invalid_utf8(text, Utf8Check::portable);
        ASSERT_EQ(ours.has_value(), portable.has_value()) << "round " << round;
        // Both results are empty here; past this line both hold a value, as the assertion above
        // showed them equal in that.
        if (!ours) continue;
        EXPECT_EQ(ours->index, portable->index) << "round " << round;
        EXPECT_EQ(ours->length, portable->length) << "round " << round;
        EXPECT_EQ(ours->incomplete, portable->incomplete) << "round " << round;
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Available, Utf8Implementation,
                         testing::ValuesIn(tavik::available_utf8_checks().begin(),
                                           tavik::available_utf8_checks().end()),
                         [](const testing::TestParamInfo<Utf8Check>& info) {
                             return std::string(name_of(info.param));
                         });

TEST(Utf8Checks, ThePortableCheckComesFirstAndTheProcessorsOwnAreListed) {
    const auto checks = tavik::available_utf8_checks();
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.front(), Utf8Check::portable);
    const auto listed = [&](Utf8Check check) {
        return std::find(checks.begin(), checks.end(), check) != checks.end();
    };
#if defined(__x86_64__)
    __builtin_cpu_init();
    // Held both ways: a check listed without processor support fails as much as a supported one
    // left out. The builtin returns an int that need not be 1, hence the comparison with 0.
    EXPECT_EQ(listed(Utf8Check::avx2), __builtin_cpu_supports("avx2") != 0);
#else
    EXPECT_FALSE(listed(Utf8Check::avx2));
#endif
#if defined(__aarch64__)
    // NEON is a standard part of AArch64, so no processor query is needed.
    EXPECT_TRUE(listed(Utf8Check::neon));
#else
    EXPECT_FALSE(listed(Utf8Check::neon));
#endif
}

// The messages, with the offsets of the whole text, from short texts and from
// texts long enough for the vector checks.
struct Message {
    std::string text;
    const char* expected;
};

TEST(Utf8Messages, TellTheKindTheLengthAndTheIndex) {
    const std::string pad(64, 'a');
    const std::string chars = "\xE4\xB8\xAD\xC3\xA9";  // 5 bytes, 2 characters
    // Indexes count bytes, not characters: after pad and chars the fault is at 64 + 5 = 69, where
    // counting characters would give 66. Both texts with two pads give 64 + 64 + 5 = 133,
    // whichever side of chars the second pad is on.
    const Message kMessages[] = {
        {"0123456789\xFF", "invalid utf-8 sequence of 1 bytes from index 10"},
        {"\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"0123456\xE2\x82", "incomplete utf-8 byte sequence from index 7"},
        {pad + chars + "\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 69"},
        {pad + pad + chars + "\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 133"},
        {pad + chars + pad + "\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 133"},
        {pad + chars, ""},
    };
    for (const Message& message : kMessages) {
        // Not fatal, so one wrong message does not hide the others.
        EXPECT_EQ(tavik::describe_invalid_utf8(message.text), message.expected)
            << message.text.size() << " bytes";
    }
}

}  // namespace
