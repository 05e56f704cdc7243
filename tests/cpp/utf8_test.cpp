// The UTF-8 check against an independent validator, on texts long enough for
// the vector check (chosen at run time) and with faults at every offset of
// its 64-byte blocks.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "models/utf8_model.hpp"
#include "support/utf8.hpp"

namespace {

// The model's verdict is the expected one, so callers need not know whether a text is valid. A
// failed ASSERT_EQ leaves only this helper, not the test that called it.
void expect_same_verdict(const std::string& text) {
    const auto ours = tavik::find_invalid_utf8(text);
    const auto model = tavik::models::first_utf8_fault(text);
    ASSERT_EQ(ours.has_value(), model.has_value()) << "size " << text.size();
    if (!ours) return;
    EXPECT_EQ(ours->index, model->index) << "size " << text.size();
    EXPECT_EQ(ours->incomplete, model->incomplete) << "at " << model->index;
    // The model sets length to 0 for an incomplete sequence, so lengths are compared only for
    // invalid ones.
    if (!model->incomplete) {
        EXPECT_EQ(ours->length, model->length) << "at " << model->index;
    }
}

const char* const kCharacters[] = {"a",
                                   " ",
                                   "\xC3\xA9",
                                   "\xE4\xB8\xAD",
                                   "\xF0\x9F\x98\x80",
                                   "\xEF\xBF\xBF",
                                   "\xF4\x8F\xBF\xBF",
                                   "\xED\x9F\xBF"};

// Whole characters are appended, so the result stays well formed but can exceed at_least by up to
// three bytes.
std::string random_text(std::mt19937& random, std::size_t at_least) {
    std::string text;
    while (text.size() < at_least) {
        // Picks 8 to 15 index the eight entries of kCharacters; the 16 must change with that
        // array.
        const unsigned pick = random() % 16;
        text += pick < 8 ? "x" : kCharacters[pick - 8];
    }
    return text;
}

TEST(Utf8Check, WellFormedTextsOfEveryLengthPass) {
    std::mt19937 random(1);
    for (std::size_t size = 0; size < 400; ++size) {
        const std::string text = random_text(random, size);
        EXPECT_FALSE(tavik::find_invalid_utf8(text)) << "size " << text.size();
    }
}

TEST(Utf8Check, EveryFaultIsFoundAtItsIndex) {
    const unsigned char kBad[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xE0, 0xED, 0xEF,
                                  0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x90, 0x8F};
    std::mt19937 random(2);
    for (int round = 0; round < 20000; ++round) {
        // At least one byte is needed, as the fault loop takes a remainder by text.size().
        std::string text = random_text(random, 1 + random() % 300);
        const int faults = 1 + static_cast<int>(random() % 3);
        for (int f = 0; f < faults; ++f) {
            // An overwrite can leave the text valid, such as 0xBF replacing the 0xA9 of
            // "\xC3\xA9".
            text[random() % text.size()] = static_cast<char>(kBad[random() % sizeof kBad]);
        }
        if (random() % 4 == 0) text.resize(random() % (text.size() + 1));
        expect_same_verdict(text);
        if (HasFailure()) return;
    }
}

TEST(Utf8Check, SequencesCutAtTheEndAreIncomplete) {
    // With size 63, "\xE4\xB8" straddles the first 64-byte boundary.
    for (std::size_t size = 60; size < 200; ++size) {
        for (const char* cut : {"\xC3", "\xE4\xB8", "\xF0\x9F\x98", "\xE4", "\xF0\x9F"}) {
            std::string text(size, 'a');
            text += cut;
            expect_same_verdict(text);
            // A following "b" makes the cut invalid instead of incomplete: "\xE4\xB8" then has
            // length 2.
            std::string inside = text + "b" + std::string(100, 'c');
            expect_same_verdict(inside);
        }
    }
}

}  // namespace
