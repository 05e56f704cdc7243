// Tables for the JSON writer: exact texts for scalars, the
// six float layout rules on both sides of each boundary, the escape table,
// containers, deep documents on a small stack, the sequence form, and float
// round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "deep_documents.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "json_test_support.hpp"
#include "models/sequence_writer.hpp"
#include "models/writer_model.hpp"
#include "support/byte_buffer.hpp"

namespace tavik::json::test {
namespace {

// ---------------------------------------------------------------------------
// Floats, built with Node::floating so that the reader plays no part
// ---------------------------------------------------------------------------

struct FloatCase {
    // Passed as a double rather than parsed from text, so a failing row points at the writer. -0.0
    // and 0.0 compare equal as doubles, so only the expected text keeps those two rows apart.
    double value;
    std::string_view text;
};

// max() is the largest finite double. min() is the smallest positive normal value, not the most
// negative one, and denorm_min() is the smallest positive value of all, written as 5e-324.
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();

// D is the run of shortest round-trip digits, n their count, k the power of ten that scales D, and
// q = n + k the position of the decimal point. For 1.5e15, D = 15, n = 2, k = 14 and q = 16, so
// the text is 15, fourteen zeros and ".0". For 1e16, n = 1, k = 16 and q = 17, so it becomes 1e16,
// the exponent being q - 1. For 1e-5, k = -5 and q = -4, giving "0.", four zeros and the digit 1.
// A change to a limit should move rows on both sides of it.
const FloatCase kFloatCases[] = {
    // 1. zero
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    // 2. k >= 0 and q <= 16: D, k zeros, ".0"
    {1.0, "1.0"},
    {-1.0, "-1.0"},
    {2.0, "2.0"},
    {10.0, "10.0"},
    {100.0, "100.0"},
    {123.0, "123.0"},
    {1e15, "1000000000000000.0"},
    {-1e15, "-1000000000000000.0"},
    {1.5e15, "1500000000000000.0"},
    {9007199254740992.0, "9007199254740992.0"},  // n = 16, q = 16
    {9007199254740994.0, "9007199254740994.0"},
    {9999999999999998.0, "9999999999999998.0"},
    {-9999999999999998.0, "-9999999999999998.0"},
    // ... q = 17 goes to the exponent form (rule 5 for n = 1, rule 6 for n > 1)
    {1e16, "1e16"},
    {-1e16, "-1e16"},
    {2e16, "2e16"},
    {4e16, "4e16"},
    {2.5e16, "2.5e16"},
    {-2.5e16, "-2.5e16"},
    {12345678901234568.0, "1.2345678901234568e16"},
    {1e17, "1e17"},
    {1e21, "1e21"},
    {1e22, "1e22"},
    {1e23, "1e23"},
    {123e18, "1.23e20"},
    {18446744073709551616.0, "1.8446744073709552e19"},
    {1.2345678901234568e29, "1.2345678901234568e29"},
    {1e100, "1e100"},
    {1e308, "1e308"},
    {kMax, "1.7976931348623157e308"},
    {-kMax, "-1.7976931348623157e308"},
    // 3. 0 < q <= 16 with a fraction: first q digits, ".", the rest
    {1.5, "1.5"},
    {-1.5, "-1.5"},
    {0.5 + 1.0, "1.5"},
    {123.456, "123.456"},
    {-123.456, "-123.456"},
    {3.141592653589793, "3.141592653589793"},
    {1000000000000000.2, "1000000000000000.2"},  // q = 16
    {1234567890123456.7, "1234567890123456.8"},  // q = 16, 17 digits
    {123456789012345.6, "123456789012345.6"},
    {99999999999999.99, "99999999999999.98"},
    {9.5, "9.5"},
    {1.0000000000000002, "1.0000000000000002"},
    // 4. -5 < q <= 0: "0.", -q zeros, D
    {0.1, "0.1"},  // q = 0
    {-0.1, "-0.1"},
    {0.5, "0.5"},
    {0.3, "0.3"},
    {0.9999999999999999, "0.9999999999999999"},
    {0.123456789, "0.123456789"},
    {0.001, "0.001"},  // q = -2
    {-0.001, "-0.001"},
    {0.0001, "0.0001"},
    {0.00012345, "0.00012345"},
    {1e-5, "0.00001"},  // q = -4
    {-1e-5, "-0.00001"},
    {1.5e-5, "0.000015"},
    {3e-5, "0.00003"},
    {9.999999999999999e-5, "0.00009999999999999999"},
    {1.2345678e-5, "0.000012345678"},
    // 5. otherwise with n = 1: digit, "e", q - 1  (q = -5 and below)
    {1e-6, "1e-6"},
    {-1e-6, "-1e-6"},
    {9e-7, "9e-7"},
    {1e-7, "1e-7"},
    {1e-100, "1e-100"},
    {1e-308, "1e-308"},
    {kDenormMin, "5e-324"},
    {-kDenormMin, "-5e-324"},
    // 6. otherwise: d.ddd e q-1
    {1.5e-6, "1.5e-6"},
    {1.5e-7, "1.5e-7"},
    {-1.5e-7, "-1.5e-7"},
    {1.2345678e-6, "1.2345678e-6"},
    {kMinNormal, "2.2250738585072014e-308"},
    {3 * kDenormMin, "1.5e-323"},
    {2.718281828459045e-10, "2.718281828459045e-10"},
    {1.0000000000000001e-23, "1.0000000000000001e-23"},
};

TEST(jsonWriterFloats, Table) {
    for (const FloatCase& c : kFloatCases) {
        SCOPED_TRACE("value: " + float_text(c.value));
        // EXPECT rather than ASSERT, so one run reports all the failing rows, and the trace above
        // names the value of each.
        EXPECT_EQ(written(Node::floating(c.value)), c.text);
    }
}

TEST(jsonWriterFloats, NonFiniteIsNull) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(written(Node::floating(nan)), "null");
    // Negating a NaN flips its sign bit, and the sign must not leak into the text as "-null".
    EXPECT_EQ(written(Node::floating(-nan)), "null");
    EXPECT_EQ(written(Node::floating(inf)), "null");
    EXPECT_EQ(written(Node::floating(-inf)), "null");
    // double_of builds the value from its bit pattern: exponent bits all ones, a nonzero fraction
    // and the top fraction bit clear. The next pattern sets the sign bit and carries a payload of
    // 0x123, so the writer has to recognise NaN as a class, not one particular bit pattern.
    EXPECT_EQ(written(Node::floating(double_of(0x7ff0000000000001ULL))), "null");  // signalling NaN
    EXPECT_EQ(written(Node::floating(double_of(0xfff8000000000123ULL))), "null");
    // The same rule inside an array: a non-finite element still takes its place as null, so the
    // element count and the commas stay right.
    const Node elements[] = {Node::floating(nan), Node::unsigned_integer(1), Node::floating(-inf)};
    EXPECT_EQ(written(Node::array(elements, 3)), "[null,1,null]");
}

// The model's layout (the shortest digits that std::to_chars gives, laid out
// by the six rules) against the hand-written table: a check of the oracle itself.
TEST(jsonWriterFloats, ReferenceLayoutAgreesWithTheTable) {
    // check_round_trip below trusts model_float for thousands of values that have no hand-written
    // text, so the model has to match this table before its answers mean anything.
    for (const FloatCase& c : kFloatCases) EXPECT_EQ(models::model_float(c.value), c.text);
}

// Checks one finite value in two independent ways: the text must equal the model's layout, and
// parsing the text must give back the same bits. Callers filter out infinities and NaN first,
// because those are written as null and would fail here. The function returns void because the
// ASSERT macros need it, and a failed ASSERT leaves only this helper, not the calling test.
void check_round_trip(double v) {
    const std::string text = written(Node::floating(v));
    SCOPED_TRACE("value: " + float_text(v) + " written: " + text);
    EXPECT_EQ(text, models::model_float(v));
    // A float must keep a point or an exponent, or it would read back as an integer: 1.0 is
    // written "1.0", never "1". The next check rules out an explicit plus sign, an upper-case E
    // and spaces.
    EXPECT_NE(text.find_first_of(".e"), std::string::npos);
    EXPECT_EQ(text.find_first_of("+E "), std::string::npos);
    double back = 0;
    // from_chars does not depend on the locale and stops at the first character it can't use, so
    // the check on ptr is what proves that the whole text is one number.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ec, std::errc());
    ASSERT_EQ(result.ptr, text.data() + text.size());
    // Bits are compared instead of values because -0.0 == 0.0 is true, and a lost sign would go
    // unnoticed.
    EXPECT_EQ(bits_of(back), bits_of(v));
}

TEST(jsonWriterFloats, RandomBitPatternsRoundTrip) {
    // A fixed seed gives the same sequence on each run, so a failure can be repeated. Adding or
    // removing a draw shifts all the values after it.
    std::mt19937_64 rng(0x5eed);
    int checked = 0;
    // Only finite values count towards the 5000. Patterns with all eleven exponent bits set, one
    // in 2048, are infinities or NaN and are skipped.
    while (checked < 5000) {
        const double v = double_of(rng());
        if (!std::isfinite(v)) continue;
        check_round_trip(v);
        ++checked;
    }
    // Values near the layout boundaries: small random decimals at every exponent.
    for (int exponent = -324; exponent <= 308; ++exponent) {
        // Four integers from 1 to 999999 are tried at each exponent, giving one to six significant
        // digits on top of the power of ten.
        for (int i = 0; i < 4; ++i) {
            const std::string text =
                std::to_string(1 + rng() % 999999) + "e" + std::to_string(exponent);
            // The text has no decimal point, so the locale can't affect strtod. At the top of the
            // range the result may overflow to infinity, as 999999e308 does, and is skipped. At
            // the bottom it may round to zero, which is still a valid case and also checks -0.0.
            const double v = std::strtod(text.c_str(), nullptr);
            if (!std::isfinite(v)) continue;
            check_round_trip(v);
            check_round_trip(-v);
        }
    }
    // Subnormals, integers as doubles, and neighbours of powers of ten.
    for (int i = 0; i < 500; ++i) {
        // The modulus is 2^52, so only fraction bits survive and the exponent field is zero: the
        // result is a subnormal, or zero.
        check_round_trip(double_of(rng() % 0x0010000000000000ULL));
        // The shift of 0 to 63 spreads the integers over all magnitudes, and it has to stay below
        // 64, where shifting a 64-bit value is undefined. Integers too wide for a double are
        // rounded by the cast before the check begins.
        check_round_trip(static_cast<double>(rng() >> (rng() % 64)));
    }
    // The range spans both switches between plain and exponent form, 1e-5 to 1e-6 and 1e15 to
    // 1e16.
    for (int p = -20; p <= 25; ++p) {
        const double power = std::pow(10.0, p);
        check_round_trip(power);
        // The neighbours of a power of ten have many digits where the power has one, and may fall
        // under another rule. The double just below 1e16 is 9999999999999998, with n = 16 and q =
        // 16, so it stays in plain form while 1e16 does not.
        check_round_trip(std::nextafter(power, 0.0));
        check_round_trip(std::nextafter(power, 1e300));
    }
}

// ---------------------------------------------------------------------------
// Integers, literals
// ---------------------------------------------------------------------------

TEST(jsonWriterScalars, Table) {
    struct Case {
        Node node;
        std::string_view text;
    };
    // The rows sit where integer code tends to break: a change in digit count (9 to 10), 2^53 + 1,
    // which no double can hold, 2^63, which is one past the signed range, and the largest unsigned
    // value. The smallest int64 has no positive counterpart in its own type, so a writer that
    // simply negates it would overflow. Integers carry no ".0", which is what separates 1 from the
    // float 1.0.
    const Case cases[] = {
        {Node::null(), "null"},
        {Node::boolean(true), "true"},
        {Node::boolean(false), "false"},
        {Node::unsigned_integer(0), "0"},
        {Node::unsigned_integer(1), "1"},
        {Node::unsigned_integer(9), "9"},
        {Node::unsigned_integer(10), "10"},
        {Node::unsigned_integer(100), "100"},
        {Node::unsigned_integer(1234567890), "1234567890"},
        {Node::unsigned_integer(9007199254740993ULL), "9007199254740993"},
        {Node::unsigned_integer(9223372036854775808ULL), "9223372036854775808"},
        {Node::unsigned_integer(10000000000000000000ULL), "10000000000000000000"},
        {Node::unsigned_integer(18446744073709551615ULL), "18446744073709551615"},
        {Node::negative_integer(-1), "-1"},
        {Node::negative_integer(-9), "-9"},
        {Node::negative_integer(-10), "-10"},
        {Node::negative_integer(-1234567890), "-1234567890"},
        {Node::negative_integer(-9223372036854775807LL), "-9223372036854775807"},
        {Node::negative_integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(dump(c.node));
        EXPECT_EQ(written(c.node), c.text);
    }
}

// ---------------------------------------------------------------------------
// Strings: the escape table, byte by byte
// ---------------------------------------------------------------------------

struct EscapeCase {
    // The sv suffix takes the length from the literal, so a NUL byte counts as content. Some
    // literals in the table are split, as in "a\x00" "b", because a hex escape swallows all the
    // hex digits that follow it and would otherwise take in the b.
    std::string_view bytes;
    std::string_view text;  // between the quotation marks
};

// clang-format off
const EscapeCase kEscapeCases[] = {
    {"\x00"sv, "\\u0000"sv},
    {"\x01"sv, "\\u0001"sv},
    {"\x02"sv, "\\u0002"sv},
    {"\x03"sv, "\\u0003"sv},
    {"\x04"sv, "\\u0004"sv},
    {"\x05"sv, "\\u0005"sv},
    {"\x06"sv, "\\u0006"sv},
    {"\x07"sv, "\\u0007"sv},
    {"\x08"sv, "\\b"sv},
    {"\x09"sv, "\\t"sv},
    {"\x0a"sv, "\\n"sv},
    {"\x0b"sv, "\\u000b"sv},
    {"\x0c"sv, "\\f"sv},
    {"\x0d"sv, "\\r"sv},
    {"\x0e"sv, "\\u000e"sv},
    {"\x0f"sv, "\\u000f"sv},
    {"\x10"sv, "\\u0010"sv},
    {"\x11"sv, "\\u0011"sv},
    {"\x12"sv, "\\u0012"sv},
    {"\x13"sv, "\\u0013"sv},
    {"\x14"sv, "\\u0014"sv},
    {"\x15"sv, "\\u0015"sv},
    {"\x16"sv, "\\u0016"sv},
    {"\x17"sv, "\\u0017"sv},
    {"\x18"sv, "\\u0018"sv},
    {"\x19"sv, "\\u0019"sv},
    {"\x1a"sv, "\\u001a"sv},
    {"\x1b"sv, "\\u001b"sv},
    {"\x1c"sv, "\\u001c"sv},
    {"\x1d"sv, "\\u001d"sv},
    {"\x1e"sv, "\\u001e"sv},
    {"\x1f"sv, "\\u001f"sv},
    {"\x22"sv, "\\\""sv},
    {"\x5c"sv, "\\\\"sv},
    {"\x2f"sv, "/"sv},
    {"\x7f"sv, "\x7f"sv},
    {"\x20"sv, " "sv},
    {"\x7e"sv, "~"sv},
    {"'"sv, "'"sv},
    {"\xc3\xa9"sv, "\xc3\xa9"sv},
    {"\xe2\x82\xac"sv, "\xe2\x82\xac"sv},
    {"\xf0\x9f\x98\x80"sv, "\xf0\x9f\x98\x80"sv},
    {"\xef\xbf\xbf"sv, "\xef\xbf\xbf"sv},
    {"\xc2\x80"sv, "\xc2\x80"sv},
    {""sv, ""sv},
    {"abc"sv, "abc"sv},
    // Quote, backslash, solidus, LF, U+0001, U+007F, é.
    {"\"\\/\n\x01\x7f\xc3\xa9"sv, "\\\"\\\\/\\n\\u0001\x7f\xc3\xa9"sv},
    {"a\x00" "b"sv, "a\\u0000b"sv},
    {"\r\n\t"sv, "\\r\\n\\t"sv},
    {"x\x1fy\x1a" "z"sv, "x\\u001fy\\u001az"sv},
    {"\\u0041"sv, "\\\\u0041"sv},
};
// clang-format on

std::string quoted(std::string_view text) {
    // Adds the quotation marks and nothing else, so the text passed in must already be escaped.
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

TEST(jsonWriterStrings, EscapeTable) {
    for (const EscapeCase& c : kEscapeCases) {
        SCOPED_TRACE("bytes: " + printable(c.bytes));
        // The node is built from a pointer and a size, so the NUL rows keep their length. The copy
        // is a named local that lives until the comparison below is done.
        const std::string storage(c.bytes);
        EXPECT_EQ(printable(written(Node::string(storage.data(), storage.size()))),
                  printable(quoted(c.text)));
    }
}

// Every byte from 00 to FF on its own, in the middle of other text: only
// 00-1F, 22 and 5C change.
TEST(jsonWriterStrings, EveryByteInContext) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int byte = 0; byte < 256; ++byte) {
        // The brackets put plain text on both sides of the byte, so a writer that loses or repeats
        // the run before or after an escape is caught. Bytes from 0x80 up are not valid UTF-8 on
        // their own, yet they are expected to come out unchanged.
        const std::string storage = "<" + std::string(1, static_cast<char>(byte)) + ">";
        std::string want;
        switch (byte) {
            case 0x22: want = "\\\""; break;
            case 0x5c: want = "\\\\"; break;
            case 0x08: want = "\\b"; break;
            case 0x09: want = "\\t"; break;
            case 0x0a: want = "\\n"; break;
            case 0x0c: want = "\\f"; break;
            case 0x0d: want = "\\r"; break;
            default:
                if (byte < 0x20) {
                    const char hex[] = "0123456789abcdef";
                    want = std::string("\\u00") + hex[byte >> 4] + hex[byte & 15];
                } else {
                    want = std::string(1, static_cast<char>(byte));
                }
        }
        SCOPED_TRACE(byte);
        EXPECT_EQ(written(Node::string(storage.data(), storage.size())), "\"<" + want + ">\"");
    }
}

TEST(jsonWriterStrings, LongStringsGrowTheBuffer) {
    // 5000 control bytes become 30000 text bytes; a buffer that starts tiny must grow.
    const std::string controls(5000, '\x01');
    ByteBuffer buffer(1);
    write_json(Node::string(controls.data(), controls.size()), buffer);
    std::string want = "\"";
    for (int i = 0; i < 5000; ++i) want += "\\u0001";
    want += "\"";
    EXPECT_EQ(buffer.view(), want);
    // Mixed escapes and plain runs of all lengths.
    std::string mixed;
    std::string mixed_want = "\"";
    for (int i = 0; i < 3000; ++i) {
        mixed += std::string(static_cast<std::size_t>(i % 37), 'a');
        mixed_want += std::string(static_cast<std::size_t>(i % 37), 'a');
        mixed += "\"\n\x1f\xc3\xa9";
        mixed_want += "\\\"\\n\\u001f\xc3\xa9";
    }
    mixed_want += "\"";
    ByteBuffer small(1);
    write_json(Node::string(mixed.data(), mixed.size()), small);
    EXPECT_EQ(small.view(), mixed_want);
}

// ---------------------------------------------------------------------------
// Containers and values read by the reader
// ---------------------------------------------------------------------------

struct TextCase {
    // Input and output differ wherever reading normalises. Objects come back sorted by key bytes,
    // so "B" precedes "a" and "é" comes last; of two equal keys the later one wins; and "-0"
    // becomes a float because an integer can't hold the sign. Integers outside the 64-bit ranges
    // turn into floats: 18446744073709551615 stays exact, while one more gives
    // 1.8446744073709552e19.
    std::string_view input;
    std::string_view output;
};

// Read with parse_json, written back. The number cases are the writer's edge
// cases; the rest are shapes.
const TextCase kTextCases[] = {
    {"-0"sv, "-0.0"sv},
    {"-0.0"sv, "-0.0"sv},
    {"0"sv, "0"sv},
    {"1.0"sv, "1.0"sv},
    {"1E2"sv, "100.0"sv},
    {"1e0"sv, "1.0"sv},
    {"18446744073709551615"sv, "18446744073709551615"sv},
    {"18446744073709551616"sv, "1.8446744073709552e19"sv},
    {"-9223372036854775808"sv, "-9223372036854775808"sv},
    {"-9223372036854775809"sv, "-9.223372036854776e18"sv},
    {"123456789012345678901234567890"sv, "1.2345678901234568e29"sv},
    {"9007199254740993.0"sv, "9007199254740994.0"sv},
    {"9007199254740993"sv, "9007199254740993"sv},
    {"1e-400"sv, "0.0"sv},
    {"-0e2147483648"sv, "-0.0"sv},
    {"1e15"sv, "1000000000000000.0"sv},
    {"1e16"sv, "1e16"sv},
    {"1e-5"sv, "0.00001"sv},
    {"1e-6"sv, "1e-6"sv},
    {"1.5e-7"sv, "1.5e-7"sv},
    {"2.5e16"sv, "2.5e16"sv},
    {"5e-324"sv, "5e-324"sv},
    {"-1.5"sv, "-1.5"sv},
    {"null"sv, "null"sv},
    {"true"sv, "true"sv},
    {"false"sv, "false"sv},
    {"[]"sv, "[]"sv},
    {"{}"sv, "{}"sv},
    {" [ 1 , 2 ] "sv, "[1,2]"sv},
    {"[[],{},[[]],{\"a\":{}}]"sv, "[[],{},[[]],{\"a\":{}}]"sv},
    {"[1,-1,1.5,\"x\",null,true,false]"sv, "[1,-1,1.5,\"x\",null,true,false]"sv},
    {"{\"b\":1,\"a\":[true,null]}"sv, "{\"a\":[true,null],\"b\":1}"sv},
    {"{\"b\":1,\"a\":2,\"B\":3,\"\xc3\xa9\":4}"sv, "{\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4}"sv},
    {"{\"a\":1,\"a\":2}"sv, "{\"a\":2}"sv},
    {"{ \"k\" : [ { \"x\" : 1 } ] }"sv, "{\"k\":[{\"x\":1}]}"sv},
    {"\"\\u00e9\\uD83D\\uDE00\""sv, "\"\xc3\xa9\xf0\x9f\x98\x80\""sv},
    {"\"\\/\""sv, "\"/\""sv},
    {"\"\\u0000\\u001F\\u007f\""sv, "\"\\u0000\\u001f\x7f\""sv},
    {"\"\\b\\f\\n\\r\\t\\\"\\\\\""sv, "\"\\b\\f\\n\\r\\t\\\"\\\\\""sv},
    {"{\"\\n\\u0001\\\"\":\"\\t\"}"sv, "{\"\\n\\u0001\\\"\":\"\\t\"}"sv},
    {"{\"z\":{\"y\":[1,{\"b\":0,\"a\":1}]},\"a\":-0.0}"sv,
     "{\"a\":-0.0,\"z\":{\"y\":[1,{\"a\":1,\"b\":0}]}}"sv},
};

TEST(jsonWriterTexts, Table) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE("input: " + printable(c.input));
        const auto value = parse_json(c.input);
        // Must be an ASSERT, since the lines below dereference the result.
        ASSERT_TRUE(value.has_value()) << value.error().text();
        ByteBuffer buffer;
        write_json(*value, buffer);
        EXPECT_EQ(printable(buffer.view()), printable(c.output));
        // Both forms that take one value agree.
        EXPECT_EQ(written(value->root()), std::string(buffer.view()));
    }
}

// Writing then reading gives back an equal value (for texts whose floats
// read back exactly), and writing again gives the same text.
TEST(jsonWriterTexts, WrittenTextReadsBack) {
    const std::string_view inputs[] = {
        "{\"type\":\"turn.result\",\"result\":{\"ok\":true,\"n\":[1,-2,3.5,-0.0,1e300,5e-324]}}"sv,
        "[\"\\u0000\\u001f\\\"\\\\\\/\xc3\xa9\",{\"\\u0001\":[[],{}]}]"sv,
        "[18446744073709551615,-9223372036854775808,0,0.0,1e-7,123.456]"sv,
    };
    for (const std::string_view input : inputs) {
        SCOPED_TRACE(printable(input));
        const auto value = parse_json(input);
        ASSERT_TRUE(value.has_value());
        ByteBuffer buffer;
        write_json(*value, buffer);
        // The second read uses a view into the buffer, so the rewrite goes to a separate buffer
        // and this text stays intact for the last comparison.
        const auto again = parse_json(buffer.view());
        ASSERT_TRUE(again.has_value()) << again.error().text();
        // Comparing dumps checks the values themselves. Comparing only the texts would miss a
        // change that both writes make in the same way.
        EXPECT_EQ(dump(*again), dump(*value));
        ByteBuffer second;
        write_json(*again, second);
        EXPECT_EQ(second.view(), buffer.view());
    }
}

// Strings and keys the reader read, of every length around the writer's
// block sizes, plain and with an escape at each place: a string read without
// an escape is copied without looking, one with an escape is looked at again.
TEST(jsonWriterTexts, ReadStringsOfEveryLengthWriteBack) {
    // Holds 67 characters, enough for the longest substring of 66. The quotation mark and
    // backslash are left out so that plain needs no escaping, and so is "~", which the text below
    // uses as a key.
    const std::string letters =
        "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&";
    for (std::size_t length = 0; length <= 66; ++length) {
        const std::string plain = letters.substr(0, length);
        std::vector<std::pair<std::string, std::string>> cases;  // read, written
        cases.emplace_back(plain, plain);
        // The escape moves through the string in steps of 5, starting before the first character
        // and reaching the very end when the length is a multiple of 5.
        for (std::size_t at = 0; at <= length; at += 5) {
            const std::string before = plain.substr(0, at);
            const std::string after = plain.substr(at);
            cases.emplace_back(before + "\\n" + after, before + "\\n" + after);
            // This string is read through an escape but holds only plain characters afterwards, so
            // the writer must produce "A" and not the escape that was in the input.
            cases.emplace_back(before + "\\u0041" + after, before + "A" + after);
            cases.emplace_back(before + "\\\"" + after, before + "\\\"" + after);
        }
        for (const auto& [read, want] : cases) {
            SCOPED_TRACE(read);
            // The same string is used as a key, an array element and a member value. "~" sorts
            // after anything the first key can start with, so the two members keep their order and
            // the expected text needs no sorting.
            const std::string text = "{\"" + read + "\":[\"" + read + "\"],\"~\":\"" + read + "\"}";
            const auto value = parse_json(text);
            ASSERT_TRUE(value.has_value()) << value.error().text();
            const std::string expected =
                "{\"" + want + "\":[\"" + want + "\"],\"~\":\"" + want + "\"}";
            EXPECT_EQ(written(value->root()), expected);
            // A deep copy writes the same text.
            EXPECT_EQ(written(JsonValue::copy_of(value->root()).root()), expected);
        }
    }
}

// Containers built by hand (objects already sorted, as Node::object requires).
TEST(jsonWriterTexts, BuiltContainers) {
    const std::string a = "a";
    const std::string b = "b";
    // Built from a count and a character, because a string made from the literal "\0" would be
    // empty.
    const std::string nul(1, '\0');
    const Node inner[] = {Node::boolean(true), Node::null()};
    // The keys are in byte order, 00, 61, 62, as the writer emits members in the order it finds
    // them.
    const Member members[] = {
        {Node::string(nul.data(), nul.size()), Node::floating(-0.0)},
        {Node::string(a.data(), a.size()), Node::array(inner, 2)},
        {Node::string(b.data(), b.size()), Node::unsigned_integer(1)},
    };
    EXPECT_EQ(written(Node::object(members, 3)), "{\"\\u0000\":-0.0,\"a\":[true,null],\"b\":1}");
    // An empty container may have a null pointer, so the writer must go by the count and not read
    // through the pointer.
    EXPECT_EQ(written(Node::object(nullptr, 0)), "{}");
    EXPECT_EQ(written(Node::array(nullptr, 0)), "[]");
    // members + 2 with a count of 1 makes an object out of the last member alone, so a container
    // can be a slice of a larger array.
    const Node nested[] = {Node::array(nullptr, 0), Node::object(nullptr, 0),
                           Node::object(members + 2, 1), Node::negative_integer(-5)};
    EXPECT_EQ(written(Node::array(nested, 4)), "[[],{},{\"b\":1},-5]");
}

// Deep and wide values (deeper than the reader's budget, too: the writer has none to enforce).
TEST(jsonWriterTexts, DeepAndWide) {
    // Sized once and never grown, because each node points at the one before it and a reallocation
    // would leave those pointers dangling.
    std::vector<Node> chain(500);
    chain[0] = Node::array(nullptr, 0);
    for (std::size_t i = 1; i < chain.size(); ++i) chain[i] = Node::array(&chain[i - 1], 1);
    EXPECT_EQ(written(chain.back()), std::string(500, '[') + std::string(500, ']'));

    std::vector<Node> wide;
    std::string want = "[";
    for (int i = 0; i < 20000; ++i) {
        // Odd indexes give integers and even ones floats, so neighbouring elements switch format:
        // the text starts [0.25,1,2.25,3. A quarter is exact in binary, so the expected text can
        // be built with to_string and a fixed ".25".
        wide.push_back(i % 2 ? Node::unsigned_integer(static_cast<std::uint64_t>(i))
                             : Node::floating(i + 0.25));
        if (i) want += ',';
        want += i % 2 ? std::to_string(i) : std::to_string(i) + ".25";
    }
    want += ']';
    ByteBuffer buffer(1);
    write_json(Node::array(wide.data(), wide.size()), buffer);
    EXPECT_EQ(buffer.view(), want);
}

// ---------------------------------------------------------------------------
// Deep documents, written on a thread with a 32 KiB stack
// ---------------------------------------------------------------------------

struct NestCase {
    char pattern;  // '[' arrays, '{' objects, '*' the two in turn
    // Counts only the levels made by the pattern. What the reader sees is this number plus the
    // levels inside the leaf.
    std::size_t depth;
    std::string_view leaf;  // containers in the leaf add their levels
};

// In each row the pattern and the leaf together add up to kReaderDepth: "[]" adds one level,
// {"k":[...]} adds two and a scalar none. The leaves are spelled exactly as the writer spells
// them, so the tests below can compare the output with the input itself. A new row has to keep
// both properties.
const NestCase kNestCases[] = {
    {'[', kReaderDepth - 1, "[]"sv},
    {'{', kReaderDepth - 1, "{}"sv},
    {'*', kReaderDepth, "\"leaf\\n\\u0001\xc3\xa9\""sv},
    {'*', kReaderDepth - 2, "{\"k\":[-0.0,1.5e-7]}"sv},
    {'[', kReaderDepth, "18446744073709551615"sv},
    {'{', kReaderDepth, "null"sv},
};

std::string nest_case_text(const NestCase& c) {
    return nest_text(kinds_of(c.pattern, c.depth), c.leaf);
}

// The nests above are the deepest the reader accepts: one more level fails.
TEST(jsonWriterDeep, NestsAreTheDeepestTheReaderAccepts) {
    for (const NestCase& c : kNestCases) {
        const std::string text = nest_case_text(c);
        SCOPED_TRACE(printable(text, 60));
        const auto value = parse_json(text);
        ASSERT_TRUE(value.has_value()) << value.error().text();
        // One extra array around the text is enough to pass the limit, which proves that the rows
        // sit exactly on it.
        const auto deeper = parse_json("[" + text + "]");
        ASSERT_FALSE(deeper.has_value());
        EXPECT_EQ(deeper.error().code, RecursionLimit);
    }
}

TEST(jsonWriterDeep, DeepestReadDocumentsWriteOnASmallStack) {
    for (const NestCase& c : kNestCases) {
        const std::string text = nest_case_text(c);
        SCOPED_TRACE(printable(text, 60));
        const auto value = parse_json(text);
        ASSERT_TRUE(value.has_value()) << value.error().text();
        std::string out;
        // Only the write runs on the small stack; the document was read before, on the test's own
        // thread. The buffer dies with the lambda, so the text is copied to out for the comparison
        // afterwards.
        ASSERT_TRUE(run_on_small_stack([&] {
            ByteBuffer buffer(1);  // grows in the middle of the walk, many times
            write_json(*value, buffer);
            out = buffer.view();
        }));
        EXPECT_EQ(out, text);
    }
}

// Whatever the depth, a write takes the stack of a shallow one.
TEST(jsonWriterDeep, StackUseDoesNotGrowWithDepth) {
    // Measures the write alone. The values are parsed by the caller, so the reader's stack use is
    // not counted.
    const auto stack_to_write = [](const JsonValue& value) {
        return stack_used_by([&] {
            ByteBuffer buffer(1);
            write_json(value, buffer);
        });
    };
    for (const char pattern : {'[', '{', '*'}) {
        SCOPED_TRACE(pattern);
        const auto shallow = parse_json(nest_text(kinds_of(pattern, 1), "\"x\""));
        const auto deepest = parse_json(nest_text(kinds_of(pattern, kReaderDepth), "\"x\""));
        ASSERT_TRUE(shallow.has_value() && deepest.has_value());
        const std::size_t flat = stack_to_write(*shallow);
        // A reading of zero would mean that nothing was measured, and the comparison below would
        // have no meaning.
        ASSERT_GT(flat, 0u);
        // The allowance is added once and not multiplied by the depth, so a writer that uses a
        // stack frame per level would exceed it as nesting grows.
        EXPECT_LE(stack_to_write(*deepest), flat + kDeepStackAllowance);
    }
}

// Built by hand, a document can nest deeper than the reader allows; the
// writer has no limit of its own.
TEST(jsonWriterDeep, HandBuiltNestsDeeperThanTheReaderAllows) {
    // A named string that outlives the node and the nest built on it, since the node is made from
    // a pointer to these bytes.
    const std::string leaf_bytes = "x\n\"";
    const Node leaf = Node::string(leaf_bytes.data(), leaf_bytes.size());
    for (const char pattern : {'[', '{', '*'}) {
        SCOPED_TRACE(pattern);
        const std::string kinds = kinds_of(pattern, 100000);
        // Built directly from nodes because parse_json would reject 100000 levels. The expected
        // text comes from nest_text with the same kinds, with the leaf given in its escaped form.
        const BuiltNest nest(kinds, leaf);
        std::string out;
        ASSERT_TRUE(run_on_small_stack([&] {
            ByteBuffer buffer(1);
            write_json(nest.root(), buffer);
            out = buffer.view();
        }));
        EXPECT_EQ(out, nest_text(kinds, "\"x\\n\\\"\""));
    }
}

// ---------------------------------------------------------------------------
// The sequence form, and appending
// ---------------------------------------------------------------------------

std::vector<JsonValue> read_all(std::initializer_list<std::string_view> texts) {
    std::vector<JsonValue> values;
    for (const std::string_view text : texts) {
        auto value = parse_json(text);
        // EXPECT because ASSERT can't be used in a function that returns a value. A text that
        // fails to parse is reported and left out, so the result is then shorter than the list.
        EXPECT_TRUE(value.has_value()) << printable(text);
        if (value) values.push_back(std::move(*value));
    }
    return values;
}

TEST(jsonWriterSequence, Table) {
    struct Case {
        std::vector<JsonValue> values;
        std::string_view text;
    };
    // Filled with push_back so that the cases can be moved in; the elements of an initializer list
    // are const and would have to be copied.
    std::vector<Case> cases;
    cases.push_back({{}, "[]"});
    cases.push_back({read_all({"1"}), "[1]"});
    cases.push_back({read_all({"[]"}), "[[]]"});
    cases.push_back({read_all({"1", "\"a\"", "{}"}), "[1,\"a\",{}]"});
    cases.push_back({read_all({"{\"type\":\"x\",\"a\":1}", "null", "-0", "[1,[2]]"}),
                     "[{\"a\":1,\"type\":\"x\"},null,-0.0,[1,[2]]]"});
    std::vector<JsonValue> defaults(3);  // default JsonValues hold null
    cases.push_back({std::move(defaults), "[null,null,null]"});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        ByteBuffer buffer;
        // The sequence form takes separate values and writes them as one array, so an empty span
        // gives "[]" and not an empty text.
        models::write_sequence(std::span<const JsonValue>(c.values), buffer);
        EXPECT_EQ(buffer.view(), c.text);
    }
}

TEST(jsonWriterSequence, ManyValues) {
    std::vector<JsonValue> values;
    std::string want = "[";
    for (int i = 0; i < 3000; ++i) {
        const std::string text = "{\"i\":" + std::to_string(i) + ",\"s\":\"\\n\"}";
        // The keys are already in sorted order and the text has no spaces, so the expected output
        // repeats it unchanged, with commas between the values.
        auto value = parse_json(text);
        ASSERT_TRUE(value.has_value());
        values.push_back(std::move(*value));
        if (i) want += ',';
        want += "{\"i\":" + std::to_string(i) + ",\"s\":\"\\n\"}";
    }
    want += ']';
    ByteBuffer buffer(1);
    models::write_sequence(std::span<const JsonValue>(values), buffer);
    EXPECT_EQ(buffer.view(), want);
}

TEST(jsonWriterSequence, AppendsToWhatIsInTheBuffer) {
    ByteBuffer buffer;
    buffer.append("prefix:");
    // Each call appends at the end and adds no separator. After "prefix:", the 1 and the 2.5 run
    // together as "12.5", then come the array and one more "x", which also shows that no call
    // clears the buffer.
    write_json(Node::unsigned_integer(1), buffer);
    write_json(Node::floating(2.5), buffer);
    const auto values = read_all({"true", "\"x\""});
    models::write_sequence(std::span<const JsonValue>(values), buffer);
    write_json(values[1], buffer);
    EXPECT_EQ(buffer.view(), "prefix:12.5[true,\"x\"]\"x\"");
}

// Writing does not change the value.
TEST(jsonWriterSequence, ValueUnchangedByWriting) {
    const auto value = parse_json("{\"b\":[1,2.5,\"\\n\"],\"a\":{\"c\":null}}");
    ASSERT_TRUE(value.has_value());
    const std::string before = dump(*value);
    ByteBuffer buffer;
    write_json(*value, buffer);
    // The second write must give the same text as the first, so the buffer holds it twice in a
    // row, and the dump taken beforehand must still match.
    write_json(*value, buffer);
    EXPECT_EQ(dump(*value), before);
    EXPECT_EQ(
        buffer.view(),
        "{\"a\":{\"c\":null},\"b\":[1,2.5,\"\\n\"]}{\"a\":{\"c\":null},\"b\":[1,2.5,\"\\n\"]}");
}

// ---------------------------------------------------------------------------
// Random trees against the model writer (tests/models/writer_model.hpp)
// ---------------------------------------------------------------------------

class TreeMaker {
public:
    // The seed alone decides the whole tree, so the seed printed by a failing test is enough to
    // rebuild it.
    explicit TreeMaker(std::uint64_t seed) : rng_(seed) {}

    // Builds one random node and, for containers, its children by recursion. The nodes refer to
    // storage held by this object, so the maker must outlive the tree.
    Node make(int depth) {
        // Kinds 6 and 7 are the containers. Below depth 4 the modulus drops from 8 to 6 and only
        // scalars remain, which ends the recursion: containers occur at depths 0 to 4 and the
        // deepest nodes are scalars at depth 5.
        const int kind = static_cast<int>(rng_() % (depth > 4 ? 6 : 8));
        switch (kind) {
            case 0: return Node::null();
            case 1: return Node::boolean(rng_() % 2);
            case 2: return Node::unsigned_integer(rng_() >> (rng_() % 64));
            case 3:
                // The shift of at least 1 keeps the drawn number below 2^63, so the cast is exact,
                // and -1 minus it runs from -1 down to the smallest int64 without overflow.
                return Node::negative_integer(
                    -1 - static_cast<std::int64_t>(rng_() >> (1 + rng_() % 63)));
            case 4: {
                double v;
                do {
                    v = double_of(rng_());
                } while (!std::isfinite(v));
                return Node::floating(v);
            }
            case 5: return text();
            case 6: {
                const std::size_t count = rng_() % 5;
                // The recursive calls below may add more vectors to arrays_ while this reference
                // is in use. A deque keeps references to its elements valid when it grows at the
                // end; a vector would not.
                auto& elements = arrays_.emplace_back();
                for (std::size_t i = 0; i < count; ++i) elements.push_back(make(depth + 1));
                // The pointer is taken only once the vector is complete, because push_back may
                // move the elements.
                return Node::array(elements.data(), elements.size());
            }
            default: {
                const std::size_t count = rng_() % 5;
                auto& members = objects_.emplace_back();
                for (std::size_t i = 0; i < count; ++i)
                    members.push_back({text(), make(depth + 1)});
                // Node::object wants sorted, unique keys.
                std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
                    return compare_keys(a.key.as_string(), b.key.as_string()) < 0;
                });
                // unique removes only neighbours, so it has to follow the sort. Which of two
                // members with equal keys survives doesn't matter, as the writer and the model are
                // given the same finished tree.
                members.erase(std::unique(members.begin(), members.end(),
                                          [](const Member& a, const Member& b) {
                                              return a.key.as_string() == b.key.as_string();
                                          }),
                              members.end());
                return Node::object(members.data(), members.size());
            }
        }
    }

private:
    Node text() {
        // Short strings usually keep their bytes inside the string object, so the object must not
        // move while a node points into it. The deque guarantees that.
        std::string& bytes = strings_.emplace_back();
        // Up to 11 pieces, each a whole character, so the bytes are valid UTF-8 with escapes and
        // multi-byte characters in random order. The NUL piece is given an explicit length, as it
        // would otherwise be empty.
        const std::size_t length = rng_() % 12;
        // clang-format off
        const std::string_view pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\x7f", "\xc3\xa9",
                                           "\xf0\x9f\x98\x80", "\n", "\x01", "\x1f", std::string_view("\0", 1),
                                           "\t", "\r", "\b", "\f", "u"};
        // clang-format on
        for (std::size_t i = 0; i < length; ++i) bytes += pieces[rng_() % std::size(pieces)];
        return Node::string(bytes.data(), bytes.size());
    }

    std::mt19937_64 rng_;
    std::deque<std::string> strings_;
    std::deque<std::vector<Node>> arrays_;
    std::deque<std::vector<Member>> objects_;
};

TEST(jsonWriterModel, RandomTreesMatchTheModel) {
    for (std::uint64_t seed = 1; seed <= 2000; ++seed) {
        TreeMaker maker(seed);
        const Node tree = maker.make(0);
        const std::string want = models::model_write(tree);
        // Starting sizes run from 1 to 64 with the seed, so the buffer has to grow at different
        // points of the output.
        ByteBuffer buffer(1 + seed % 64);
        write_json(tree, buffer);
        // Stops at the first tree that differs. The limit of 100000 passed to printable is far
        // above the 60 used for traces, so that long outputs are compared and not just their
        // beginnings.
        ASSERT_EQ(printable(buffer.view(), 100000), printable(want, 100000)) << "seed " << seed;
    }
}

}  // namespace
}  // namespace tavik::json::test
