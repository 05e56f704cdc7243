// The reader's numbers: representations and exact bits for the table and
// for long texts, and random texts against the model of the number
// algorithm (tests/models/number_model.hpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json_reader_cases.hpp"
#include "json_test_support.hpp"
#include "models/number_model.hpp"

namespace tavik::json::test {
namespace {

TEST(jsonReaderNumbers, Table) {
    for (const NumberCase& c : kNumberCases) {
        SCOPED_TRACE("text: " + printable(c.text));
        const auto result = parse_json(c.text);
        ASSERT_TRUE(result.has_value()) << result.error().text();
        const Node& node = result->root();
        ASSERT_EQ(node.kind(), Kind::Number) << dump(node);
        ASSERT_EQ(node.number_rep(), c.rep) << dump(node);
        switch (c.rep) {
            case NumberRep::Unsigned: EXPECT_EQ(node.as_unsigned(), c.unsigned_value); break;
            case NumberRep::Negative: EXPECT_EQ(node.as_negative(), c.negative_value); break;
            case NumberRep::Float:
                EXPECT_EQ(bits_of(node.as_float()), bits_of(c.float_value))
                    << "got " << float_text(node.as_float()) << " want "
                    << float_text(c.float_value);
                break;
        }
    }
}

// Long digit strings, built rather than written out.
TEST(jsonReaderNumbers, VeryLongTexts) {
    const std::string zeros400(400, '0');
    struct Case {
        std::string text;
        double value;
    };
    const Case cases[] = {
        // s = 10^19 after 20 digits, then 381 digits counted in e; e - 400 = -19.
        {"1" + zeros400 + "e-400", 1.0},
        {"-1" + zeros400 + "e-400", -1.0},
        {"1" + std::string(300, '0'), 0.0},  // placeholder, replaced below
        {"0." + zeros400 + "1", 0.0},
        {"1." + zeros400 + "1", 1.0},
        {"1" + std::string(30, '1') + "e-30", 0.0},  // placeholder, replaced below
    };
    // 1 followed by 300 zeros: s = 10^19, e = 281.
    const double one_e300 = 1e19 * 1e281;
    // 31 ones: s = 11111111111111111111 (20 ones), e = 11, then e - 30 = -19.
    const double ones = 11111111111111111111.0 / 1e19;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string& text = cases[i].text;
        double value = cases[i].value;
        if (i == 2) value = one_e300;
        if (i == 5) value = ones;
        SCOPED_TRACE(printable(text));
        const auto result = parse_json(text);
        ASSERT_TRUE(result.has_value()) << result.error().text();
        ASSERT_EQ(result->root().kind(), Kind::Number);
        ASSERT_EQ(result->root().number_rep(), NumberRep::Float);
        EXPECT_EQ(bits_of(result->root().as_float()), bits_of(value))
            << float_text(result->root().as_float()) << " vs " << float_text(value);
    }
    // 1 followed by 400 zeros: e = 381 > 308 with f != 0: out of range after the last digit.
    // (The errors refer to the texts, which must outlive them.)
    const std::string big_text = "1" + zeros400;
    const auto big = parse_json(big_text);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().code, OutOfRange);
    EXPECT_EQ(big.error().column(), 401u);
    // The digits of DBL_MAX written out (309 digits): f = 17976931348623157000 x P[289]
    // overflows, although the correctly rounded value would be finite.
    const std::string max_digits_text = "17976931348623157" + std::string(292, '0');
    const auto max_digits = parse_json(max_digits_text);
    ASSERT_FALSE(max_digits.has_value());
    EXPECT_EQ(max_digits.error().code, OutOfRange);
    EXPECT_EQ(max_digits.error().column(), 309u);
    // A 10000-digit integer is out of range; the same with a point in front is fine.
    const std::string many(10000, '7');
    EXPECT_EQ(parse_json(many).error().code, OutOfRange);
    const auto small = parse_json("0." + many);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(bits_of(small->root().as_float()), bits_of(7777777777777777777.0 / 1e19));
}

std::string random_number_text(std::mt19937_64& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    std::string t;
    if (pick(2)) t += '-';
    const int int_digits = pick(4) == 0 ? 1 + pick(30) : 1 + pick(20);
    if (pick(8) == 0) {
        t += '0';
    } else {
        t += static_cast<char>('1' + pick(9));
        for (int i = 1; i < int_digits; ++i) t += static_cast<char>('0' + pick(10));
    }
    const int form = pick(4);  // 0 integer, 1 fraction, 2 exponent, 3 both
    if (form == 1 || form == 3) {
        t += '.';
        const int frac_digits = 1 + pick(pick(3) == 0 ? 30 : 12);
        for (int i = 0; i < frac_digits; ++i) t += static_cast<char>('0' + pick(10));
    }
    if (form == 2 || form == 3) {
        t += pick(2) ? 'e' : 'E';
        const int sign = pick(3);
        if (sign == 1) t += '+';
        if (sign == 2) t += '-';
        int exponent = pick(5) == 0 ? pick(700) : pick(40);
        t += std::to_string(exponent);
    }
    return t;
}

TEST(jsonReaderNumbers, RandomTextsFollowTheNumberModel) {
    std::mt19937_64 rng(20240601);
    int checked = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string text = random_number_text(rng);
        const models::ModelNumber want = models::model_number(text);
        const auto result = parse_json(text);
        SCOPED_TRACE("text: " + text);
        if (!want.in_range) {
            ASSERT_FALSE(result.has_value()) << dump(*result);
            EXPECT_EQ(result.error().code, OutOfRange);
            EXPECT_EQ(result.error().line(), 1u);
            // No 32-bit exponent overflow in these texts: after the last byte.
            EXPECT_EQ(result.error().column(), text.size());
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().text();
        const Node& node = result->root();
        ASSERT_EQ(node.kind(), Kind::Number);
        ASSERT_EQ(node.number_rep(), want.rep) << dump(node);
        if (want.rep == NumberRep::Unsigned) {
            EXPECT_EQ(node.as_unsigned(), want.u);
        } else if (want.rep == NumberRep::Negative) {
            EXPECT_EQ(node.as_negative(), want.n);
        } else {
            ASSERT_EQ(bits_of(node.as_float()), bits_of(want.f))
                << "got " << float_text(node.as_float()) << " want " << float_text(want.f);
        }
        ++checked;
    }
    EXPECT_GT(checked, 15000);
}

// When s < 2^53 and |e| <= 22 the result is the nearest double: compare with strtod.
TEST(jsonReaderNumbers, ExactCasesAreCorrectlyRounded) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 5000; ++round) {
        const std::uint64_t s = rng() % (std::uint64_t{1} << 53);
        const int e = static_cast<int>(rng() % 45) - 22;
        const std::string text = std::to_string(s) + "e" + std::to_string(e);
        SCOPED_TRACE(text);
        const auto result = parse_json(text);
        ASSERT_TRUE(result.has_value()) << result.error().text();
        ASSERT_EQ(result->root().number_rep(), NumberRep::Float);
        EXPECT_EQ(bits_of(result->root().as_float()), bits_of(std::strtod(text.c_str(), nullptr)));
    }
}

}  // namespace
}  // namespace tavik::json::test
