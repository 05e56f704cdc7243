// Tables for the JSON reader: errors with their exact
// messages and positions, values with their kinds, number representations
// and exact bits, and the reuse of one Reader for many texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json_test_support.hpp"
#include "models/number_model.hpp"

namespace tavik::json::test {
namespace {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

struct ErrorCase {
    // Written with the sv suffix so that the length comes from the literal and not from a
    // terminator: the row holding "\0"sv is a text of one NUL byte, which a plain character
    // pointer would turn into an empty text with a different error.
    std::string_view text;
    std::string_view message;
    std::uint64_t line;
    // Counts bytes, not characters: the EOF row with a quote followed by the two bytes of U+00E9
    // expects column 3. It is 0 when nothing precedes the position on its line, as with the empty
    // text or when the offending byte is itself an LF.
    std::uint64_t column;
};

// Positions: EOF errors at the text
// length; every other error just after the offending byte (its 1-based
// column), an offending LF giving the next line, column 0; the three
// "further on" errors as stated there. Only LF starts a line; CR is an
// ordinary byte.
const ErrorCase kErrorCases[] = {
    // --- EOF while parsing a value: where a value must start ---
    {""sv, kEofValue, 1, 0},
    {"   "sv, kEofValue, 1, 3},
    {" \t \t"sv, kEofValue, 1, 4},
    {"\t"sv, kEofValue, 1, 1},
    {"\n"sv, kEofValue, 2, 0},
    {"\r"sv, kEofValue, 1, 1},
    {" \r"sv, kEofValue, 1, 2},
    {"\r\n"sv, kEofValue, 2, 0},
    {"\r\n\r\n  "sv, kEofValue, 3, 2},
    {"\n\r\r"sv, kEofValue, 2, 2},
    {"[1,"sv, kEofValue, 1, 3},
    {"[1, "sv, kEofValue, 1, 4},
    {"[1,\n"sv, kEofValue, 2, 0},
    {"{\"a\":"sv, kEofValue, 1, 5},
    {"{\"a\": \r\n"sv, kEofValue, 2, 0},
    {"{\"a\":1,"sv, kEofValue, 1, 7},
    {"{\"a\":1, "sv, kEofValue, 1, 8},
    {"{\"a\":1,\"b\":"sv, kEofValue, 1, 11},
    {"[[[["sv, kEofList, 1, 4},
    // ... inside a literal
    {"t"sv, kEofValue, 1, 1},
    {"tr"sv, kEofValue, 1, 2},
    {"tru"sv, kEofValue, 1, 3},
    {"n"sv, kEofValue, 1, 1},
    {"nul"sv, kEofValue, 1, 3},
    {"f"sv, kEofValue, 1, 1},
    {"fals"sv, kEofValue, 1, 4},
    {"[tru"sv, kEofValue, 1, 4},
    {"{\"a\":fal"sv, kEofValue, 1, 8},
    // ... after a leading '-', a decimal point, an exponent letter or its sign
    {"-"sv, kEofValue, 1, 1},
    {"[-"sv, kEofValue, 1, 2},
    {"\n-"sv, kEofValue, 2, 1},
    {"1."sv, kEofValue, 1, 2},
    {"-1."sv, kEofValue, 1, 3},
    {"[0."sv, kEofValue, 1, 3},
    {"1e"sv, kEofValue, 1, 2},
    {"1E"sv, kEofValue, 1, 2},
    {"1e+"sv, kEofValue, 1, 3},
    {"1E-"sv, kEofValue, 1, 3},
    {"1.5e"sv, kEofValue, 1, 4},
    {"-0e-"sv, kEofValue, 1, 4},
    {"[1e"sv, kEofValue, 1, 3},

    // --- EOF while parsing a list ---
    {"["sv, kEofList, 1, 1},
    {"[1"sv, kEofList, 1, 2},
    {"[ "sv, kEofList, 1, 2},
    {"[1 "sv, kEofList, 1, 3},
    {"[\n1\r\n"sv, kEofList, 3, 0},
    {"[[]"sv, kEofList, 1, 3},
    {"[\"a\""sv, kEofList, 1, 4},
    {"[1.5"sv, kEofList, 1, 4},
    {"[-0"sv, kEofList, 1, 3},
    {"[1e5"sv, kEofList, 1, 4},
    {"[true"sv, kEofList, 1, 5},
    {"[1,2"sv, kEofList, 1, 4},
    {"[{}"sv, kEofList, 1, 3},

    // --- EOF while parsing an object ---
    {"{"sv, kEofObject, 1, 1},
    {"{ "sv, kEofObject, 1, 2},
    {"{\r\n"sv, kEofObject, 2, 0},
    {"{\"a\""sv, kEofObject, 1, 4},
    {"{ \"a\" "sv, kEofObject, 1, 6},
    {"{\"a\":1"sv, kEofObject, 1, 6},
    {"{\"a\":1 "sv, kEofObject, 1, 7},
    {"{\"a\":{}"sv, kEofObject, 1, 7},
    {"{\"a\":1,\"b\""sv, kEofObject, 1, 10},
    {"{\"a\":[]"sv, kEofObject, 1, 7},

    // --- EOF while parsing a string ---
    {"\""sv, kEofString, 1, 1},
    {"\"abc"sv, kEofString, 1, 4},
    {"\"\xc3\xa9"sv, kEofString, 1, 3},
    {"\"\xe2\x82\xac\xf0\x9f\x98\x80"sv, kEofString, 1, 8},
    {"\n\"abc"sv, kEofString, 2, 4},
    {"\"\\"sv, kEofString, 1, 2},
    {"\"abc\\"sv, kEofString, 1, 5},
    {"\"\\u"sv, kEofString, 1, 3},
    {"\"\\u1"sv, kEofString, 1, 4},
    {"\"\\u12"sv, kEofString, 1, 5},
    {"\"\\u123"sv, kEofString, 1, 6},
    {"\"\\u12\n"sv, kEofString, 2, 0},  // 3 bytes left: EOF at the end, not "invalid escape"
    {"\"\\uD800"sv, kEofString, 1, 7},
    {"\"\\uD800\\"sv, kEofString, 1, 8},
    {"\"\\uD800\\u"sv, kEofString, 1, 9},
    {"\"\\uD800\\uDC"sv, kEofString, 1, 11},
    {"\"\\uD800\\uDC0"sv, kEofString, 1, 12},
    {"\"\\u0041"sv, kEofString, 1, 7},
    {"\"\\n"sv, kEofString, 1, 3},
    {"{\"ab"sv, kEofString, 1, 4},
    {"{\"a\\u00"sv, kEofString, 1, 7},
    {"[\"a\\n"sv, kEofString, 1, 5},
    {"{\"a\":\"b"sv, kEofString, 1, 7},

    // --- expected `:` ---
    {"{\"a\" 1}"sv, kExpectedColon, 1, 6},
    {"{\"a\"}"sv, kExpectedColon, 1, 5},
    {"{\"a\",1}"sv, kExpectedColon, 1, 5},
    {"{\"a\"=1}"sv, kExpectedColon, 1, 5},
    {"{\"a\"\n\n x"sv, kExpectedColon, 3, 2},
    {"{\"a\":1,\"b\"\"c\"}"sv, kExpectedColon, 1, 11},
    {"{\"a\"\n:1,\"b\"\r\n\r2}"sv, kExpectedColon, 3, 2},

    // --- expected `,` or `]` ---
    {"[1 2]"sv, kExpectedCommaBracket, 1, 4},
    {"[1x]"sv, kExpectedCommaBracket, 1, 3},
    {"[nullx]"sv, kExpectedCommaBracket, 1, 6},
    {"[1:2]"sv, kExpectedCommaBracket, 1, 3},
    {"[1}"sv, kExpectedCommaBracket, 1, 3},
    {"[\"a\"\"b\"]"sv, kExpectedCommaBracket, 1, 5},
    {"[0x10]"sv, kExpectedCommaBracket, 1, 3},
    {"[1.5.3]"sv, kExpectedCommaBracket, 1, 5},
    {"[1\n\r2]"sv, kExpectedCommaBracket, 2, 2},
    {"[[] []]"sv, kExpectedCommaBracket, 1, 5},
    {"[1;2]"sv, kExpectedCommaBracket, 1, 3},
    {"[1\n\n"
     "\xc3\xa9]"sv,
     kExpectedCommaBracket, 3, 1},

    // --- expected `,` or `}` ---
    {"{\"a\":1 \"b\":2}"sv, kExpectedCommaBrace, 1, 8},
    {"{\"a\":1]"sv, kExpectedCommaBrace, 1, 7},
    {"{\"a\":1:"sv, kExpectedCommaBrace, 1, 7},
    {"{\"a\":1x}"sv, kExpectedCommaBrace, 1, 7},
    {"{\"a\":1;\"b\":2}"sv, kExpectedCommaBrace, 1, 7},
    {"{\"a\":{}\r\n{}"sv, kExpectedCommaBrace, 2, 1},

    // --- expected ident ---
    {"trux"sv, kExpectedIdent, 1, 4},
    {"nulL"sv, kExpectedIdent, 1, 4},
    {"fxlse"sv, kExpectedIdent, 1, 2},
    {"falsy"sv, kExpectedIdent, 1, 5},
    {"[tRue]"sv, kExpectedIdent, 1, 3},
    {"nil"sv, kExpectedIdent, 1, 2},
    {"t\n"sv, kExpectedIdent, 2, 0},     // the offending byte is the LF
    {"nul\n"sv, kExpectedIdent, 2, 0},   // idem, after three letters
    {"tr ue"sv, kExpectedIdent, 1, 3},
    {"\r\ntrue\r\nfalse"sv, kTrailingChars, 3, 1},
    {"{\"a\":nuLL}"sv, kExpectedIdent, 1, 8},

    // --- expected value ---
    {"NaN"sv, kExpectedValue, 1, 1},
    {"Infinity"sv, kExpectedValue, 1, 1},
    {"+1"sv, kExpectedValue, 1, 1},
    {".5"sv, kExpectedValue, 1, 1},
    {"'a'"sv, kExpectedValue, 1, 1},
    {"// comment\n1"sv, kExpectedValue, 1, 1},
    {"/* c */ 1"sv, kExpectedValue, 1, 1},
    {"\xef\xbb\xbf" "1"sv, kExpectedValue, 1, 1},   // byte-order mark
    {"\f1"sv, kExpectedValue, 1, 1},                // form feed is no white space
    {"\v1"sv, kExpectedValue, 1, 1},
    {"\xc2\xa0" "1"sv, kExpectedValue, 1, 1},       // no-break space
    {"\x80"sv, kExpectedValue, 1, 1},
    {"\0"sv, kExpectedValue, 1, 1},
    {"Null"sv, kExpectedValue, 1, 1},
    {"True"sv, kExpectedValue, 1, 1},
    {"]"sv, kExpectedValue, 1, 1},
    {"}"sv, kExpectedValue, 1, 1},
    {":"sv, kExpectedValue, 1, 1},
    {","sv, kExpectedValue, 1, 1},
    {"[,1]"sv, kExpectedValue, 1, 2},
    {"[1,,2]"sv, kExpectedValue, 1, 4},
    {"{\"a\":}"sv, kExpectedValue, 1, 6},
    {"{\"a\":,}"sv, kExpectedValue, 1, 6},
    {"{\n  \"a\": x\n}"sv, kExpectedValue, 2, 8},
    {"\r\n]"sv, kExpectedValue, 2, 1},
    {"\r x"sv, kExpectedValue, 1, 3},
    {"\r\r\n\rx"sv, kExpectedValue, 2, 2},
    {"\r\r\r\rx"sv, kExpectedValue, 1, 5},
    {"[1,\n\n\n   ?]"sv, kExpectedValue, 4, 4},

    // --- invalid escape ---
    {"\"\\x\""sv, kInvalidEscape, 1, 3},
    {"\"\\a\""sv, kInvalidEscape, 1, 3},
    {"\"\\'\""sv, kInvalidEscape, 1, 3},
    {"\"\\0\""sv, kInvalidEscape, 1, 3},
    {"\"\\U0041\""sv, kInvalidEscape, 1, 3},
    {"\"\\N\""sv, kInvalidEscape, 1, 3},
    {"\"\\\xc3\xa9\""sv, kInvalidEscape, 1, 3},
    {"\"abc\\ \""sv, kInvalidEscape, 1, 6},
    {"\"\\\n\""sv, kInvalidEscape, 2, 0},       // the byte after the backslash is an LF
    {"{\"\\q\":1}"sv, kInvalidEscape, 1, 4},   // in a key
    // ... a non-hex byte in a Unicode escape: reported after the fourth digit
    {"\"\\uZZZZ\""sv, kInvalidEscape, 1, 7},
    {"\"\\uG234\""sv, kInvalidEscape, 1, 7},
    {"\"\\u12G4\""sv, kInvalidEscape, 1, 7},
    {"\"\\u123G\""sv, kInvalidEscape, 1, 7},
    {"\"\\u123\""sv, kInvalidEscape, 1, 7},     // 4 bytes left, the 4th a quote
    {"\"\\u 123\""sv, kInvalidEscape, 1, 7},
    {"\"\\u-123\""sv, kInvalidEscape, 1, 7},
    {"\"\\u12\n\""sv, kInvalidEscape, 2, 1},    // the LF is the 3rd digit; p is after the quote
    {"\"\\u\n\n\n\n\""sv, kInvalidEscape, 5, 0},
    {"\"\\uD800\\uZZZZ\""sv, kInvalidEscape, 1, 13},
    {"\"\\uD800\\uDCZZ\""sv, kInvalidEscape, 1, 13},
    {"\"\\uD800\\uDC0\""sv, kInvalidEscape, 1, 13},
    {"\"ab\\uD800\\u\n\n\n\n\""sv, kInvalidEscape, 5, 0},
    {"[\"\\u00g0\"]"sv, kInvalidEscape, 1, 8},

    // --- invalid number ---
    {"-a"sv, kInvalidNumber, 1, 2},
    {"--1"sv, kInvalidNumber, 1, 2},
    {"- 1"sv, kInvalidNumber, 1, 2},
    {"-.5"sv, kInvalidNumber, 1, 2},
    {"-Infinity"sv, kInvalidNumber, 1, 2},
    {"-\n"sv, kInvalidNumber, 2, 0},
    {"01"sv, kInvalidNumber, 1, 2},
    {"00"sv, kInvalidNumber, 1, 2},
    {"0123"sv, kInvalidNumber, 1, 2},
    {"-01"sv, kInvalidNumber, 1, 3},
    {"-00.5"sv, kInvalidNumber, 1, 3},
    {"[01]"sv, kInvalidNumber, 1, 3},
    {"1.x"sv, kInvalidNumber, 1, 3},
    {"1.e5"sv, kInvalidNumber, 1, 3},
    {"1..5"sv, kInvalidNumber, 1, 3},
    {"1. 5"sv, kInvalidNumber, 1, 3},
    {"1.\n"sv, kInvalidNumber, 2, 0},
    {"[1.]"sv, kInvalidNumber, 1, 4},
    {"1ex"sv, kInvalidNumber, 1, 3},
    {"1e+x"sv, kInvalidNumber, 1, 4},
    {"1e+-1"sv, kInvalidNumber, 1, 4},
    {"1e-+1"sv, kInvalidNumber, 1, 4},
    {"1e 1"sv, kInvalidNumber, 1, 3},
    {"1ee1"sv, kInvalidNumber, 1, 3},
    {"1e\n1"sv, kInvalidNumber, 2, 0},
    {"1.5e+ 3"sv, kInvalidNumber, 1, 6},
    {"[1e]"sv, kInvalidNumber, 1, 4},
    {"{\"a\":-}"sv, kInvalidNumber, 1, 7},
    {"\n\n  -x"sv, kInvalidNumber, 3, 4},

    // --- number out of range: after the last byte of the number ---
    {"1e400"sv, kOutOfRange, 1, 5},
    {"2e308"sv, kOutOfRange, 1, 5},
    {"1e309"sv, kOutOfRange, 1, 5},
    {"-1e400"sv, kOutOfRange, 1, 6},
    {"1.8e308"sv, kOutOfRange, 1, 7},
    {"1E+400"sv, kOutOfRange, 1, 6},
    {"[1e400]"sv, kOutOfRange, 1, 6},
    {"[1e400 ]"sv, kOutOfRange, 1, 6},
    {"1e400\n"sv, kOutOfRange, 1, 5},
    {"\n\n1e400"sv, kOutOfRange, 3, 5},
    {"{\"a\":1e999}"sv, kOutOfRange, 1, 10},
    {"1e2147483647"sv, kOutOfRange, 1, 12},   // exponent fits in 32 bits, value overflows
    {"123456789012345678901e300"sv, kOutOfRange, 1, 25},  // long significand
    {"12345678901234567890123e2147483647"sv, kOutOfRange, 1, 34},  // e saturates at 2147483647
    {"0.5e309"sv, kOutOfRange, 1, 7},
    // ... when the exponent overflows 32 bits: after the digit at which it overflowed
    {"-1e2147483648"sv, kOutOfRange, 1, 13},
    {"1e2147483648"sv, kOutOfRange, 1, 12},
    {"1e21474836480"sv, kOutOfRange, 1, 12},
    {"1e+21474836489999"sv, kOutOfRange, 1, 13},
    {"1e99999999999999"sv, kOutOfRange, 1, 12},
    {"[1e99999999999999]"sv, kOutOfRange, 1, 13},
    {"0.1e2147483648"sv, kOutOfRange, 1, 14},
    {"1e000000000000002147483648"sv, kOutOfRange, 1, 26},

    // --- control character in a string ---
    {"\"a\tb\""sv, kControl, 1, 3},
    {"\"\n\""sv, kControl, 2, 0},
    {"\"abc\n"sv, kControl, 2, 0},       // raw LF at the end of the first line
    {"\"abc\ndef\""sv, kControl, 2, 0},
    {"\"\0\""sv, kControl, 1, 2},
    {"\"\x01\""sv, kControl, 1, 2},
    {"\"\x1f\""sv, kControl, 1, 2},
    {"\"\r\""sv, kControl, 1, 2},          // CR inside a string is a control character
    {"\"\x08\""sv, kControl, 1, 2},
    {"\"\x0c\""sv, kControl, 1, 2},
    {"{\"a\x01\":1}"sv, kControl, 1, 4},  // in a key
    {"[\"ok\",\"\x7f\t\"]"sv, kControl, 1, 9},
    {"\"\xc3\xa9\t\""sv, kControl, 1, 4},
    {"\n\n\"\r"sv, kControl, 3, 2},

    // --- key must be a string ---
    {"{1:2}"sv, kKeyString, 1, 2},
    {"{a:1}"sv, kKeyString, 1, 2},
    {"{'a':1}"sv, kKeyString, 1, 2},
    {"{,}"sv, kKeyString, 1, 2},
    {"{]"sv, kKeyString, 1, 2},
    {"{null:1}"sv, kKeyString, 1, 2},
    {"{ \n x"sv, kKeyString, 2, 2},
    {"{\"a\":1,2:3}"sv, kKeyString, 1, 8},
    {"{\"a\":1, x}"sv, kKeyString, 1, 9},
    {"{\"a\":1,,}"sv, kKeyString, 1, 8},
    {"{\"a\":1,\n]"sv, kKeyString, 2, 1},

    // --- lone leading surrogate in hex escape: after the fourth digit ---
    {"\"\\uDC00\""sv, kLoneSurrogate, 1, 7},
    {"\"\\uDFFF\""sv, kLoneSurrogate, 1, 7},
    {"\"\\udc00\""sv, kLoneSurrogate, 1, 7},
    {"\"ab\\uDE00cd\""sv, kLoneSurrogate, 1, 9},
    {"\"\\uD800\\u0041\""sv, kLoneSurrogate, 1, 13},
    {"\"\\uD800\\uD800\""sv, kLoneSurrogate, 1, 13},
    {"\"\\uDBFF\\uDBFF\""sv, kLoneSurrogate, 1, 13},
    {"\"\\uDBFF\\uE000\""sv, kLoneSurrogate, 1, 13},
    {"\"\\uD800\\uDBFF\""sv, kLoneSurrogate, 1, 13},
    {"\"\\uD800\\u0000\""sv, kLoneSurrogate, 1, 13},
    {"{\"\\uDC00\":1}"sv, kLoneSurrogate, 1, 8},
    {"\"\\uDC00"sv, kLoneSurrogate, 1, 7},   // decided before the end of the text matters

    // --- trailing comma ---
    {"[1,]"sv, kTrailingComma, 1, 4},
    {"{\"a\":1,}"sv, kTrailingComma, 1, 8},
    {"[1, \n ]"sv, kTrailingComma, 2, 2},
    {"[1,\n]"sv, kTrailingComma, 2, 1},
    {"[[],]"sv, kTrailingComma, 1, 5},
    {"{\"a\":1,\r\n}"sv, kTrailingComma, 2, 1},
    {"{\"a\":{\"b\":[1,\t]}}"sv, kTrailingComma, 1, 15},

    // --- trailing characters ---
    {"1 2"sv, kTrailingChars, 1, 3},
    {"[1]]"sv, kTrailingChars, 1, 4},
    {"{\"a\":1}x"sv, kTrailingChars, 1, 8},
    {"nullx"sv, kTrailingChars, 1, 5},
    {"truefalse"sv, kTrailingChars, 1, 5},
    {"true false"sv, kTrailingChars, 1, 6},
    {"1x"sv, kTrailingChars, 1, 2},
    {"0x10"sv, kTrailingChars, 1, 2},
    {"1.5.3"sv, kTrailingChars, 1, 4},
    {"-0-"sv, kTrailingChars, 1, 3},
    {"1e5e5"sv, kTrailingChars, 1, 4},
    {"1e5.0"sv, kTrailingChars, 1, 4},
    {"0 1"sv, kTrailingChars, 1, 3},
    {"0\n1"sv, kTrailingChars, 2, 1},
    {"\"a\"\"b\""sv, kTrailingChars, 1, 4},
    {"{}{}"sv, kTrailingChars, 1, 3},
    {"[],"sv, kTrailingChars, 1, 3},
    {"1\n\n2"sv, kTrailingChars, 3, 1},
    {"1\r\n\r2"sv, kTrailingChars, 2, 2},
    {"1\0"sv, kTrailingChars, 1, 2},
    {"1 \f"sv, kTrailingChars, 1, 3},
    {"[]\xef\xbb\xbf"sv, kTrailingChars, 1, 3},
    {"\"\xc3\xa9\"\xc3\xa9"sv, kTrailingChars, 1, 5},
    {"1}"sv, kTrailingChars, 1, 2},

    // --- unexpected end of hex escape ---
    {"\"\\uD800\""sv, kHexEnd, 1, 8},
    {"\"\\uD800x\""sv, kHexEnd, 1, 8},
    {"\"\\uDBFFabc\""sv, kHexEnd, 1, 8},
    {"\"\\uD800\\n\""sv, kHexEnd, 1, 9},
    {"\"\\uDBFF\\U0041\""sv, kHexEnd, 1, 9},
    {"\"\\uD800\\\\\""sv, kHexEnd, 1, 9},
    {"\"\\uD800\n\""sv, kHexEnd, 2, 0},   // the offending byte is an LF
    {"\"\\uD800\\\n\""sv, kHexEnd, 2, 0},
    {"{\"\\uD83D\":1}"sv, kHexEnd, 1, 9},
};

// Reads each row with parse_json and checks the three error fields on their own before the
// formatted sentence, so a failure shows whether the reader or the formatting differs. The first
// row that is wrongly accepted ends the test, since its result has no error to look at.
TEST(jsonReaderErrors, Table) {
    for (const ErrorCase& c : kErrorCases) {
        // The row has no name, so the trace carries its text in printable form; it is attached to
        // any expectation that fails before the end of this iteration.
        SCOPED_TRACE("text: " + printable(c.text));
        const auto result = parse_json(c.text);
        ASSERT_FALSE(result.has_value()) << "read as " << dump(*result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().line, c.line);
        EXPECT_EQ(result.error().column, c.column);
        // Rebuilds the sentence from the row instead of from the error, so text() is compared with
        // the expected numbers and not with its own fields.
        EXPECT_EQ(result.error().text(), std::string(c.message) + " at line " +
                                             std::to_string(c.line) + " column " +
                                             std::to_string(c.column));
    }
}

// Every message of the Failure handling table occurs in the table above.
TEST(jsonReaderErrors, TableCoversEveryMessage) {
    // The recursion message is absent here because no row of kErrorCases nests deep enough to
    // cause it; the depth tests below check kRecursion. A message added to the reader needs an
    // entry here as well as a row in the table.
    const std::string_view messages[] = {
        kEofValue,      kEofList,      kEofObject,         kEofString,
        kExpectedColon, kExpectedCommaBracket, kExpectedCommaBrace, kExpectedIdent,
        kExpectedValue, kInvalidEscape, kInvalidNumber,     kOutOfRange,
        kControl,       kKeyString,    kLoneSurrogate,     kTrailingComma,
        kTrailingChars, kHexEnd,
    };
    for (const std::string_view message : messages) {
        // Compares the message contents, as string_view equality does, so it does not matter
        // whether a row and this list refer to the same constant.
        const bool present = std::any_of(std::begin(kErrorCases), std::end(kErrorCases),
                                         [&](const ErrorCase& c) { return c.message == message; });
        EXPECT_TRUE(present) << message;
    }
}

// Pins the formatted sentence as literals, whereas the table test assembles it from the message
// constants and would follow a change in their wording.
TEST(jsonReaderErrors, TextForm) {
    EXPECT_EQ(parse_json("1 2").error().text(), "trailing characters at line 1 column 3");
    EXPECT_EQ(parse_json("").error().text(), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(parse_json("{\n  \"a\": x\n}").error().text(),
              "expected value at line 2 column 8");
    const JsonError writer_like{"output failed", 0, 0};
    EXPECT_EQ(writer_like.text(), "output failed");
    // Both numbers are beyond 32 bits, and the column is the largest 64-bit value, so a narrowing
    // or a signed conversion in text() would change the digits.
    const JsonError big{"trailing comma", 123456789012ULL, 18446744073709551615ULL};
    EXPECT_EQ(big.text(), "trailing comma at line 123456789012 column 18446744073709551615");
}

// Each EOF error of the table, with every proper prefix: the message of a
// prefix may differ, but every error reported at the end of a prefix must be
// an EOF one, and an EOF error is always at the end (line/column of the text length).
TEST(jsonReaderErrors, EofAlwaysAtTheEnd) {
    // Both texts have a container at the top level, closed by their last byte, so every proper
    // prefix is incomplete. Between them they can be cut inside escapes, a surrogate pair,
    // numbers, literals and CR LF line ends.
    const std::string_view texts[] = {
        "{\"a\":[1,{\"b\":\"x\\u00e9\\uD83D\\uDE00\"},-1.5e-3,true,null]}"sv,
        "[\n\"a\\n\",\r\n{\"k\" :\t12345678901234567890123}\n]"sv,
    };
    for (const std::string_view text : texts) {
        // The whole text has to be valid first; otherwise a prefix could fail for a syntax error
        // of its own and the EOF expectation below would not hold.
        ASSERT_TRUE(parse_json(text).has_value()) << printable(text);
        // Starts with the empty prefix and stops one byte short of the full text, which was read
        // above.
        for (std::size_t length = 0; length < text.size(); ++length) {
            const std::string_view prefix = text.substr(0, length);
            SCOPED_TRACE("prefix: " + printable(prefix));
            const auto result = parse_json(prefix);
            if (result) {
                // Only a prefix that ends right after a complete top-level number can be valid;
                // none of these texts has one.
                ADD_FAILURE() << "prefix read as " << dump(*result);
                // A result that holds a value has no error to inspect, so the loop goes on to the
                // next prefix after recording the failure.
                continue;
            }
            const JsonError& error = result.error();
            // The first 17 bytes are the words shared by the four EOF messages; which of value,
            // list, object or string follows depends on where the cut falls.
            ASSERT_EQ(error.message.substr(0, 17), "EOF while parsing") << error.message;
            // Works out the end position from the bytes alone. For the prefix made of a bracket,
            // an LF, a quote and the letter a, the size is 4 and the LF is at index 1, so the line
            // is 2 and the column 4 - 1 - 1 = 2. Without an LF the column is the whole size.
            const std::size_t last_lf = prefix.rfind('\n');
            const std::uint64_t line = 1 + std::count(prefix.begin(), prefix.end(), '\n');
            const std::uint64_t column =
                last_lf == std::string_view::npos ? prefix.size() : prefix.size() - last_lf - 1;
            EXPECT_EQ(error.line, line);
            EXPECT_EQ(error.column, column);
        }
    }
}

// ---------------------------------------------------------------------------
// Depth budget
// ---------------------------------------------------------------------------

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    // The final size is known, so one allocation is enough even for the texts with tens of
    // thousands of copies. A count of 0 gives an empty string.
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Counts containers on the deepest path: a scalar is 0, an empty array or object is 1, and an
// array holding an empty array is 2. It recurses once for each level, which stays small because it
// is applied to values the reader accepted within its depth limit.
std::size_t depth_of(const Node& node) {
    std::size_t deepest = 0;
    if (node.kind() == Kind::Array) {
        for (const Node& element : node.elements()) deepest = std::max(deepest, depth_of(element));
        return deepest + 1;
    }
    if (node.kind() == Kind::Object) {
        for (const Member& member : node.members()) deepest = std::max(deepest, depth_of(member.value));
        return deepest + 1;
    }
    return 0;
}

// Owns its strings, unlike the other case types, because the texts are assembled at run time by
// depth_cases(). The position is compared only for rows with ok set to false, so accepted rows
// leave it at 0.
struct DepthCase {
    std::string name;
    std::string text;
    bool ok;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
};

// Builds the rows around the limit of 127 open containers. In a rejected row the expected position
// is that of the 128th opening bracket, whatever comes after it, because the limit is checked when
// a container opens.
std::vector<DepthCase> depth_cases() {
    std::vector<DepthCase> cases;
    // Arrays: 127 nested read, 128 fail at the 128th bracket (column 128).
    cases.push_back({"arrays 127", repeat("[", 127) + repeat("]", 127), true});
    cases.push_back({"arrays 128", repeat("[", 128) + repeat("]", 128), false, 1, 128});
    // The same position as with the closing brackets: the limit is reached at the last byte,
    // before the reader can find that the text ends.
    cases.push_back({"arrays 128 unclosed", repeat("[", 128), false, 1, 128});
    cases.push_back({"arrays 200", repeat("[", 200) + repeat("]", 200), false, 1, 128});
    cases.push_back({"arrays 127 with a value", repeat("[", 127) + "1" + repeat("]", 127), true});
    // An empty container counts as a level like any other, and arrays and objects draw on the same
    // budget, so the brace in column 128 is one too many.
    cases.push_back({"arrays 127 and an empty object inside",
                     repeat("[", 127) + "{}" + repeat("]", 127), false, 1, 128});
    cases.push_back({"arrays 127 and an empty array inside",
                     repeat("[", 127) + "[]" + repeat("]", 127), false, 1, 128});
    // Objects nested through member values: {"a":{"a":...}}; each level is 5 bytes.
    cases.push_back({"objects 127", repeat("{\"a\":", 126) + "{}" + repeat("}", 126), true});
    // 127 openers with a scalar inside: the scalar opens nothing, so the depth stays at the limit
    // and the text is read.
    cases.push_back({"objects 127 with a value", repeat("{\"a\":", 127) + "1" + repeat("}", 127), true});
    // Each opener takes 5 bytes, so 127 of them fill 635 bytes and the inner brace, the 128th
    // container, is in column 636.
    cases.push_back({"objects 128", repeat("{\"a\":", 127) + "{}" + repeat("}", 127), false, 1,
                     127 * 5 + 1});
    // Here the 128th container is one of the repeated openers. It also starts after 635 bytes, so
    // the column is again 636, although the text goes on differently.
    cases.push_back({"objects 128 with a value", repeat("{\"a\":", 128) + "1" + repeat("}", 128),
                     false, 1, 127 * 5 + 1});
    // One bracket per line: the 128th '[' is on line 128, column 1.
    cases.push_back({"arrays 128 one per line", repeat("[\n", 128) + repeat("]", 128), false, 128, 1});
    // The CR belongs to the line that the LF ends, so it does not shift the next bracket: the
    // 128th one is still at column 1.
    cases.push_back({"arrays 128 with CR LF", repeat("[\r\n", 128), false, 128, 1});
    cases.push_back({"arrays 127 one per line", repeat("[\n", 127) + repeat("]\n", 127), true});
    // The budget is given back when a container closes: two sibling chains of 126 under one array.
    const std::string chain126 = repeat("[", 126) + repeat("]", 126);
    // The outer array is level 1 and each chain adds 126. The second chain fits only if closing
    // the first one returned all of its levels.
    cases.push_back({"siblings 127", "[" + chain126 + "," + chain126 + "]", true});
    // 125 openers around an empty object make 126 levels, so with the outer object added below
    // each branch reaches exactly 127.
    const std::string objchain126 = repeat("{\"k\":", 125) + "{}" + repeat("}", 125);
    cases.push_back({"object siblings 127", "{\"x\":" + objchain126 + ",\"y\":" + objchain126 + "}", true});
    // Many shallow containers in a row never exhaust the budget.
    cases.push_back({"1000 empty arrays", "[" + repeat("[],", 999) + "[]]", true});
    cases.push_back({"1000 empty objects", "[" + repeat("{},", 999) + "{}]", true});
    // 200 chains, each touching the limit from inside the outer array. If closing a container
    // failed to return even one level per chain, the second chain would already be rejected.
    cases.push_back({"200 sibling chains of 127", "[" + repeat(chain126 + ",", 199) + chain126 + "]", true});
    // Mixed: arrays and objects alternating; the budget is shared.
    for (const std::size_t total : {127u, 128u}) {
        std::string text;
        std::string closing;
        // After the loop this holds the offset of the last opener, the one that goes over the
        // limit when total is 128.
        std::size_t opener_at = 0;
        for (std::size_t i = 0; i < total; ++i) {
            opener_at = text.size();
            if (i % 2 == 0) {
                text += '[';
                // Closers are put in front because the container opened last must be closed first.
                closing.insert(closing.begin(), ']');
            } else {
                text += "{\"k\":";
                closing.insert(closing.begin(), '}');
            }
        }
        // The innermost: a value for an object member, nothing for an array.
        const std::string inner = (total % 2 == 0) ? "1" : "";
        DepthCase c{"mixed " + std::to_string(total), text + inner + closing, total == 127};
        if (total == 128) {
            c.line = 1;
            // The 127 openers before the last one are 64 brackets of 1 byte and 63 object openers
            // of 5 bytes, so the offset is 64 + 315 = 379 and the expected column is 380.
            c.column = opener_at + 1;
        }
        cases.push_back(c);
    }
    // Mixed the other way round, objects first, with white space in between.
    {
        std::string text;
        std::string closing;
        // Tracks the last opener as above. Before it come 85 object openers of 8 bytes and 42
        // array openers of 2 bytes, 680 + 84 = 764 bytes, so the failure is expected in column
        // 765.
        std::size_t opener_at = 0;
        for (std::size_t i = 0; i < 128; ++i) {
            opener_at = text.size();
            // Two objects are followed by one array, so the pattern has a period of 3 and puts
            // equal and different kinds of container next to each other.
            if (i % 3 != 2) {
                text += "{ \"k\" : ";
                closing.insert(0, " }");
            } else {
                text += "[ ";
                closing.insert(0, " ]");
            }
        }
        // The loop already opens 128 containers, so the limit is hit at the last of them and the
        // empty object inside is not reached.
        cases.push_back({"mixed 128 objects first", text + "{}" + closing, false, 1, opener_at + 1});
    }
    return cases;
}

// An accepted row must also give a tree no deeper than the limit, and a rejected one must carry
// the recursion message at the computed position and not some later syntax error.
TEST(jsonReaderDepth, Table) {
    for (const DepthCase& c : depth_cases()) {
        SCOPED_TRACE(c.name);
        const auto result = parse_json(c.text);
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_LE(depth_of(result->root()), 127u);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, kRecursion);
            EXPECT_EQ(result.error().line, c.line);
            EXPECT_EQ(result.error().column, c.column);
        }
    }
}

// The table only bounds the depth of the trees it accepts; here every depth from 1 to 127 must
// come back exactly, so a reader that dropped or merged levels would be noticed.
TEST(jsonReaderDepth, ExactDepths) {
    for (std::size_t depth = 1; depth <= 127; ++depth) {
        const auto result = parse_json(repeat("[", depth) + repeat("]", depth));
        ASSERT_TRUE(result.has_value()) << depth;
        EXPECT_EQ(depth_of(result->root()), depth);
    }
    // The same limit through member values, where the innermost value is a null and adds no level
    // of its own.
    const auto objects = parse_json(repeat("{\"a\":", 127) + "null" + repeat("}", 127));
    ASSERT_TRUE(objects.has_value()) << objects.error().text();
    EXPECT_EQ(depth_of(objects->root()), 127u);
}

// Errors other than the recursion limit inside a deep nest are still found.
TEST(jsonReaderDepth, OtherErrorsInsideADeepNest) {
    // All 127 levels are in use, but a byte that opens no container does not touch the budget, so
    // the x in column 128 gets the ordinary value error.
    const auto result = parse_json(repeat("[", 127) + "x" + repeat("]", 127));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, kExpectedValue);
    EXPECT_EQ(result.error().column, 128u);
    // At exactly 127 open arrays the text simply ends, so the error is the EOF of a list at column
    // 127 and not the recursion limit.
    const auto unclosed = parse_json(repeat("[", 127));
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_EQ(unclosed.error().message, kEofList);
    EXPECT_EQ(unclosed.error().column, 127u);
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

struct NumberCase {
    // One expected number. Only the value field selected by rep is compared; the two others stay
    // 0. Rows are built with U, N and F below, which fill in the matching field and representation
    // together.
    std::string_view text;
    NumberRep rep;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0.0;
};

// Builds a row for an integer held as an unsigned 64-bit value, the expected form of non-negative
// integers up to kUint64Max.
constexpr NumberCase U(std::string_view text, std::uint64_t value) {
    return {text, NumberRep::Unsigned, value, 0, 0.0};
}
// Builds a row for an integer below zero that fits in 64 bits. Minus zero does not belong here:
// its sign would be lost in an integer, so it goes into an F row.
constexpr NumberCase N(std::string_view text, std::int64_t value) {
    return {text, NumberRep::Negative, 0, value, 0.0};
}
// Builds a row for a double. The value is compared bit by bit, so an expected result that differs
// from the nearest double is given as a hexadecimal literal or as another exactly representable
// number.
constexpr NumberCase F(std::string_view text, double value) {
    return {text, NumberRep::Float, 0, 0, value};
}

// Taken from numeric_limits because the minimum cannot be written as one literal: in C++ the minus
// sign is an operator applied to 9223372036854775808, which does not fit in a signed 64-bit
// integer.
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();

// The floats pin the rounding steps of the conversion. For 9007199254740993.0 the digits form
// 90071992547409930, which as a double becomes 90071992547409936; divided by 10 that is
// 9007199254740993.6 and rounds to ...994, while rounding the text directly would give ...992.
// Replacing the conversion with a correctly rounding one would therefore break rows of this table.
const NumberCase kNumberCases[] = {
    // unsigned integers
    U("0", 0),
    U("1", 1),
    U(" \t\r\n1\r\n\t ", 1),
    U("9", 9),
    U("10", 10),
    U("1234567890", 1234567890),
    U("9223372036854775807", 9223372036854775807ULL),
    U("9223372036854775808", 9223372036854775808ULL),
    U("18446744073709551609", 18446744073709551609ULL),
    U("18446744073709551614", 18446744073709551614ULL),
    U("18446744073709551615", kUint64Max),
    U("9007199254740993", 9007199254740993ULL),  // stays exact as an integer
    // negative integers
    N("-1", -1),
    N("-10", -10),
    N("-9223372036854775807", -9223372036854775807LL),
    N("-9223372036854775808", kInt64Min),
    N("-9007199254740993", -9007199254740993LL),
    // -0 is a float
    F("-0", -0.0),
    F("-0.0", -0.0),
    F("-0e0", -0.0),
    F("-0.000e-5", -0.0),
    F("0.0", 0.0),
    F("0e0", 0.0),
    F("0E+0", 0.0),
    F("0.000", 0.0),
    // integers past the ranges become floats
    F("-9223372036854775809", -9223372036854775808.0),
    F("-18446744073709551615", -18446744073709551616.0),
    F("-18446744073709551616", -18446744073709551616.0),
    F("18446744073709551616", 18446744073709551616.0),
    F("18446744073709551617", 18446744073709551616.0),
    F("99999999999999999999", 1e20),
    F("123456789012345678901234567890", 0x1.8ee90ff6c373ep+96),
    F("12345678901234567890123", 0x1.4ea15b273b38ap+73),
    F("-123456789012345678901234567890", -0x1.8ee90ff6c373ep+96),
    // fraction and exponent make a float even when integral
    F("1.0", 1.0),
    F("1e0", 1.0),
    F("1E0", 1.0),
    F("1e-0", 1.0),
    F("1E2", 100.0),
    F("1e+2", 100.0),
    F("100e-2", 1.0),
    F("-1.0", -1.0),
    F("1.5", 1.5),
    F("-1.5", -1.5),
    F("0.5", 0.5),
    F("0.1", 0.1),
    F("-0.5", -0.5),
    F("123.456", 123.456),
    F("3.141592653589793", 3.141592653589793),
    F("2.718281828459045e-10", 2.718281828459045e-10),
    F("1e22", 1e22),
    F("1e23", 1e23),
    F("1e-22", 1e-22),
    F("1e308", 1e308),
    F("1.7976931348623157e308", 1.7976931348623157e308),
    F("-1.7976931348623157e308", -1.7976931348623157e308),
    F("8.98846567431158e307", 0x1p+1023),
    F("2.2250738585072014e-308", 2.2250738585072014e-308),
    F("1e-308", 0x0.730d67819e8d2p-1022),
    F("1e-320", 0x0.00000000007e8p-1022),
    F("5e-324", 0x0.0000000000001p-1022),
    F("4.9e-324", 0x0.0000000000001p-1022),
    F("1e-323", 0x0.0000000000002p-1022),
    F("1e-324", 0.0),
    F("1e0000000000000000000001", 10.0),  // leading zeros of the exponent
    F("1.5E+0003", 1500.0),
    // The reader's own conversion, not the correctly rounded one.
    F("9007199254740993.0", 9007199254740994.0),
    F("1e-23", 0x1.82db34012b252p-77),  // nearest double is 0x1.82db34012b251p-77
    // long significands: digits past 20 are counted in the exponent
    F("10000000000000000000000", 1e22),
    // fraction digits past the 64-bit range are ignored
    F("1.84467440737095516159999", 0x1.d83c94fb6d2acp+0),
    F("1.8446744073709551615", 0x1.d83c94fb6d2acp+0),
    F("1.84467440737095516169", 0x1.d83c94fb6d2adp+0),  // s stops at 19 digits
    F("0.000000000000000000000000001", 0x1.3ce9a36f23c10p-90),
    // exponent overflow both ways
    F("1e-400", 0.0),
    F("-1e-400", -0.0),
    F("0e400", 0.0),
    F("-0e400", -0.0),
    F("0.0e400", 0.0),
    F("0e2147483647", 0.0),
    F("0e2147483648", 0.0),
    F("0e99999999999999999999", 0.0),
    F("-0e2147483648", -0.0),
    F("1e-2147483647", 0.0),
    F("1e-2147483648", 0.0),
    F("-1e-2147483648", -0.0),
    F("1e-99999999999999999999", 0.0),
    F("0.01e-2147483647", 0.0),  // e saturates at -2147483648
    F("0.0e2147483647", 0.0),
    F("1.5e-999", 0.0),
};

// Checks kind, then representation, then value. The first two are asserted so that the accessor
// used in the switch matches what the node holds.
TEST(jsonReaderNumbers, Table) {
    for (const NumberCase& c : kNumberCases) {
        SCOPED_TRACE("text: " + printable(c.text));
        const auto result = parse_json(c.text);
        ASSERT_TRUE(result.has_value()) << result.error().text();
        const Node& node = result->root();
        ASSERT_EQ(node.kind(), Kind::Number) << dump(node);
        ASSERT_EQ(node.number_rep(), c.rep) << dump(node);
        switch (c.rep) {
            case NumberRep::Unsigned:
                EXPECT_EQ(node.as_unsigned(), c.unsigned_value);
                break;
            case NumberRep::Negative:
                EXPECT_EQ(node.as_negative(), c.negative_value);
                break;
            case NumberRep::Float:
                // Compares bits because operator== treats 0.0 and -0.0 as equal and would let a
                // lost sign pass. It also makes a difference of one unit in the last place a
                // failure.
                EXPECT_EQ(bits_of(node.as_float()), bits_of(c.float_value))
                    << "got " << float_text(node.as_float()) << " want " << float_text(c.float_value);
                break;
        }
    }
}

// Long digit strings, built rather than written out.
TEST(jsonReaderNumbers, VeryLongTexts) {
    // Far more digits than a 64-bit integer can hold, so these texts depend on how the surplus
    // digits are carried over into the exponent.
    const std::string zeros400(400, '0');
    // Owns its text, since the rows are concatenations whose temporaries would be gone if only a
    // view were stored.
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
    // Runs by index because rows 2 and 5 take their expected values from the constants computed
    // above. A row inserted before either of them has to be matched by new indexes in the two
    // lines that choose the value.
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
        // The constants are built from one multiplication or division of doubles, the same
        // rounding steps as the reader's, so exact bits can be demanded even where the result is
        // not the nearest double.
        EXPECT_EQ(bits_of(result->root().as_float()), bits_of(value))
            << float_text(result->root().as_float()) << " vs " << float_text(value);
    }
    // 1 followed by 400 zeros: e = 381 > 308 with f != 0: out of range after the last digit.
    const auto big = parse_json("1" + zeros400);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message, kOutOfRange);
    // One digit and 400 zeros: the position is after byte 401, the last digit, and not at the
    // digit where the significand became full.
    EXPECT_EQ(big.error().column, 401u);
    // The digits of DBL_MAX written out (309 digits): f = 17976931348623157000 x P[289]
    // overflows, although the correctly rounded value would be finite.
    const auto max_digits = parse_json("17976931348623157" + std::string(292, '0'));
    ASSERT_FALSE(max_digits.has_value());
    EXPECT_EQ(max_digits.error().message, kOutOfRange);
    // 17 digits followed by 292 zeros make 309 bytes.
    EXPECT_EQ(max_digits.error().column, 309u);
    // A 10000-digit integer is out of range; the same with a point in front is fine.
    const std::string many(10000, '7');
    EXPECT_EQ(parse_json(many).error().message, kOutOfRange);
    // 19 sevens fit in 64 bits, but a twentieth would give 77777777777777777777, above
    // 18446744073709551615. The remaining 9981 fraction digits are therefore dropped, and the
    // expected value is the 19-digit integer divided by 1e19.
    const auto small = parse_json("0." + many);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(bits_of(small->root().as_float()), bits_of(7777777777777777777.0 / 1e19));
}

// Makes one number that fits the JSON grammar, so the only error it can cause is the range error.
// Integer part, fraction and exponent are chosen separately to mix the three representations, long
// significands and large exponents.
std::string random_number_text(std::mt19937_64& rng) {
    // Gives 0 to n - 1 and needs n above 0. It takes the remainder of the raw generator output,
    // whose sequence the C++ standard fixes, whereas the standard distributions may differ between
    // libraries; the same seed thus gives the same texts everywhere.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    std::string t;
    if (pick(2)) t += '-';
    // Up to 20 digits in most cases and up to 30 in a quarter of them. 20 digits are just enough
    // to pass 18446744073709551615, so both sides of the switch from integer to float are met.
    const int int_digits = pick(4) == 0 ? 1 + pick(30) : 1 + pick(20);
    // A zero has to stand alone, because a further digit after it would be a syntax error; the
    // drawn digit count is ignored in this case. The other branch starts with 1 to 9 for the same
    // reason.
    if (pick(8) == 0) {
        t += '0';
    } else {
        t += static_cast<char>('1' + pick(9));
        for (int i = 1; i < int_digits; ++i) t += static_cast<char>('0' + pick(10));
    }
    const int form = pick(4);  // 0 integer, 1 fraction, 2 exponent, 3 both
    if (form == 1 || form == 3) {
        t += '.';
        // At least one digit, as the grammar requires after a decimal point. A third of the draws
        // allow up to 30 digits, enough to run past the 64-bit significand.
        const int frac_digits = 1 + pick(pick(3) == 0 ? 30 : 12);
        for (int i = 0; i < frac_digits; ++i) t += static_cast<char>('0' + pick(10));
    }
    if (form == 2 || form == 3) {
        t += pick(2) ? 'e' : 'E';
        const int sign = pick(3);
        if (sign == 1) t += '+';
        if (sign == 2) t += '-';
        // At most 699, which is large enough to overflow or underflow a double but has too few
        // digits to overflow a 32-bit exponent. The column check in the test that uses these texts
        // relies on that.
        int exponent = pick(5) == 0 ? pick(700) : pick(40);
        t += std::to_string(exponent);
    }
    return t;
}

TEST(jsonReaderNumbers, RandomTextsFollowTheSpecAlgorithm) {
    // A fixed seed, so a text that fails shows up again in the next run.
    std::mt19937_64 rng(20240601);
    int checked = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string text = random_number_text(rng);
        // The expected representation and value come from the separate model in number_model.hpp,
        // and not from strtod, because the reader's result may differ from the correctly rounded
        // one.
        const models::ModelNumber want = models::model_number(text);
        const auto result = parse_json(text);
        SCOPED_TRACE("text: " + text);
        if (!want.in_range) {
            ASSERT_FALSE(result.has_value()) << dump(*result);
            EXPECT_EQ(result.error().message, kOutOfRange);
            EXPECT_EQ(result.error().line, 1u);
            // No 32-bit exponent overflow in these texts: after the last byte.
            EXPECT_EQ(result.error().column, text.size());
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
        // Counts accepted numbers only, since the out-of-range branch has already moved on to the
        // next round.
        ++checked;
    }
    // Guards the generator: if a change to it made most texts overflow, the value comparisons
    // would hardly run and the test would pass without checking much.
    EXPECT_GT(checked, 15000);
}

// When s < 2^53 and |e| <= 22 the result is the nearest double: compare with strtod.
TEST(jsonReaderNumbers, ExactCasesAreCorrectlyRounded) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 5000; ++round) {
        // From 0 to 2^53 - 1, so the significand converts to a double without rounding.
        const std::uint64_t s = rng() % (std::uint64_t{1} << 53);
        // The remainder is 0 to 44, which gives exponents from -22 to 22. Powers of ten up to 1e22
        // are exact doubles, so the result comes from one multiplication or division of two exact
        // operands and is rounded just once.
        const int e = static_cast<int>(rng() % 45) - 22;
        // The exponent is written even when it is 0, which keeps the number a float; without it a
        // plain integer would be read as Unsigned.
        const std::string text = std::to_string(s) + "e" + std::to_string(e);
        SCOPED_TRACE(text);
        const auto result = parse_json(text);
        ASSERT_TRUE(result.has_value()) << result.error().text();
        ASSERT_EQ(result->root().number_rep(), NumberRep::Float);
        EXPECT_EQ(bits_of(result->root().as_float()), bits_of(std::strtod(text.c_str(), nullptr)));
    }
}

// ---------------------------------------------------------------------------
// Strings, arrays, objects: whole structures as a dump (see json_test_support.hpp)
// ---------------------------------------------------------------------------

struct ValueCase {
    // The JSON text as given to the reader, with raw bytes and embedded NULs kept by the sv
    // suffix.
    std::string_view text;
    // The expected dump in a readable form: numbers carry u, n or f for their representation,
    // members come in key order, and bytes such as quotes, control characters and UTF-8 sequences
    // appear as a backslash, an x and two hex digits. Those are four characters in the dump, not
    // one byte.
    std::string_view dump;
};

// The object rows fix the order of keys as that of their unsigned UTF-8 bytes. B (42) comes before
// a (61), and U+FFFF (EF BF BF) before U+1F600 (F0 9F 98 80); comparing UTF-16 units would swap
// the last two, since the second one starts with D83D.
const ValueCase kValueCases[] = {
    // literals
    {"null"sv, "null"sv},
    {"true"sv, "true"sv},
    {"false"sv, "false"sv},
    {" \n\r\ttrue \n\r\t"sv, "true"sv},
    // strings
    {"\"\""sv, "\"\""sv},
    {"\"abc\""sv, "\"abc\""sv},
    {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""sv, "\"\\x22\\x5c/\\x08\\x0c\\x0a\\x0d\\x09\""sv},
    {"\"a\\nb\\tc\""sv, "\"a\\x0ab\\x09c\""sv},
    {"\"\\u0041\\u00e9\\u00E9\\u20AC\\u20ac\""sv,
     "\"A\\xc3\\xa9\\xc3\\xa9\\xe2\\x82\\xac\\xe2\\x82\\xac\""sv},
    {"\"\\u0000\""sv, "\"\\x00\""sv},
    {"\"a\\u0000b\""sv, "\"a\\x00b\""sv},
    {"\"\\u0001\\u001f\\u0020\\u007f\""sv, "\"\\x01\\x1f \\x7f\""sv},
    {"\"\\u0080\\u07FF\\u0800\\uFFFF\""sv, "\"\\xc2\\x80\\xdf\\xbf\\xe0\\xa0\\x80\\xef\\xbf\\xbf\""sv},
    {"\"\\uD7FF\\uE000\\uFFFD\""sv, "\"\\xed\\x9f\\xbf\\xee\\x80\\x80\\xef\\xbf\\xbd\""sv},
    {"\"\\uD83D\\uDE00\""sv, "\"\\xf0\\x9f\\x98\\x80\""sv},
    {"\"\\ud83d\\ude00\""sv, "\"\\xf0\\x9f\\x98\\x80\""sv},
    {"\"\\uD800\\uDC00\""sv, "\"\\xf0\\x90\\x80\\x80\""sv},
    {"\"\\uDBFF\\uDFFF\""sv, "\"\\xf4\\x8f\\xbf\\xbf\""sv},
    {"\"x\\uD834\\uDD1Ey\""sv, "\"x\\xf0\\x9d\\x84\\x9ey\""sv},
    // raw UTF-8 and 7F are kept unchanged; so is the solidus
    {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f/\""sv,
     "\"\\xc3\\xa9\\xe2\\x82\\xac\\xf0\\x9f\\x98\\x80\\x7f/\""sv},
    {"\"\xc3\xa9\\n\xe2\x82\xac\""sv, "\"\\xc3\\xa9\\x0a\\xe2\\x82\\xac\""sv},
    {"\"'\""sv, "\"'\""sv},
    // arrays
    {"[]"sv, "[]"sv},
    {" [ ] "sv, "[]"sv},
    {"[1]"sv, "[u1]"sv},
    {"[1,\"a\",null,true,false,[],{}]"sv, "[u1,\"a\",null,true,false,[],{}]"sv},
    {"[ 1 , -1 , 1.5 , -0 ]"sv, "[u1,n-1,f1.5,f-0]"sv},
    {"[[[]],[[1]]]"sv, "[[[]],[[u1]]]"sv},
    {"[\"a\\nb\",\"c\\td\",\"plain\",\"\\u00e9\"]"sv,
     "[\"a\\x0ab\",\"c\\x09d\",\"plain\",\"\\xc3\\xa9\"]"sv},
    {"[\"\\n\",\"\"]"sv, "[\"\\x0a\",\"\"]"sv},
    // objects
    {"{}"sv, "{}"sv},
    {" { } "sv, "{}"sv},
    {"{\"a\":1}"sv, "{\"a\":u1}"sv},
    {"{ \"a\" : 1 }"sv, "{\"a\":u1}"sv},
    {"{\"a\":1,\"a\":2}"sv, "{\"a\":u2}"sv},
    {"{\"b\":1,\"a\":2,\"B\":3,\"\xc3\xa9\":4}"sv, "{\"B\":u3,\"a\":u2,\"b\":u1,\"\\xc3\\xa9\":u4}"sv},
    {"{\"ab\":1,\"a\":2,\"\":3}"sv, "{\"\":u3,\"a\":u2,\"ab\":u1}"sv},
    {"{\"a\":[1,2],\"b\":0,\"a\":{\"x\":1}}"sv, "{\"a\":{\"x\":u1},\"b\":u0}"sv},
    {"{\"a\":1,\"\\u0061\":2}"sv, "{\"a\":u2}"sv},     // equal after unescaping
    {"{\"a\\u0000\":1,\"a\":2}"sv, "{\"a\":u2,\"a\\x00\":u1}"sv},
    {"{\"~\":1,\"\\u007f\":2,\"\\u0080\":3,\"\xf0\x9f\x98\x80\":4,\"\\uFFFF\":5}"sv,
     "{\"~\":u1,\"\\x7f\":u2,\"\\xc2\\x80\":u3,\"\\xef\\xbf\\xbf\":u5,\"\\xf0\\x9f\\x98\\x80\":u4}"sv},
    {"{\"z\":1,\"y\":2,\"x\":3,\"y\":4,\"z\":5,\"w\":6}"sv, "{\"w\":u6,\"x\":u3,\"y\":u4,\"z\":u5}"sv},
    {"{\"k\":1,\"k\":2,\"k\":3,\"k\":[]}"sv, "{\"k\":[]}"sv},
    {"{\"b\":{\"d\":1,\"c\":2},\"a\":[{\"f\":1,\"e\":2}]}"sv,
     "{\"a\":[{\"e\":u2,\"f\":u1}],\"b\":{\"c\":u2,\"d\":u1}}"sv},
    {"{\"\\n\":\"\\u0001\"}"sv, "{\"\\x0a\":\"\\x01\"}"sv},
    {"{\"type\":\"turn.result\",\"result\":{\"ok\":true}}"sv,
     "{\"result\":{\"ok\":true},\"type\":\"turn.result\"}"sv},
};

// Compares one string for each row, which covers structure, member order, number representation
// and string bytes together.
TEST(jsonReaderValues, Table) {
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE("text: " + printable(c.text));
        const auto result = parse_json(c.text);
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(dump(*result), c.dump);
    }
}

// Sizes are those of the decoded content: bytes for a string, elements for an array, and distinct
// keys for an object.
TEST(jsonReaderValues, StringSizesCountBytes) {
    const auto nul = parse_json("\"\\u0000\"");
    ASSERT_TRUE(nul.has_value());
    EXPECT_EQ(nul->root().size(), 1u);
    // The expected side needs the sv suffix as well; a plain literal would be measured up to its
    // first NUL and compare as empty.
    EXPECT_EQ(nul->root().as_string(), "\0"sv);
    const auto emoji = parse_json("\"\\uD83D\\uDE00\"");
    ASSERT_TRUE(emoji.has_value());
    // The two escapes of a surrogate pair stand for one code point, which takes 4 bytes in UTF-8.
    EXPECT_EQ(emoji->root().size(), 4u);
    const auto mixed = parse_json("\"a\\u0000b\xc3\xa9\"");
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(mixed->root().as_string(), "a\0b\xc3\xa9"sv);
    const auto array = parse_json("[1,2,3]");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->root().size(), 3u);
    // Three members are written, but the key a occurs twice, so two remain.
    const auto object = parse_json("{\"a\":1,\"b\":2,\"a\":3}");
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->root().size(), 2u);
    EXPECT_EQ(object->root().members().size(), 2u);
}

// The value owns its content: nothing refers to the text it was read from.
TEST(jsonReaderValues, ValueOutlivesItsText) {
    // Held by pointer so that the text can be destroyed in the middle of the test. It has strings
    // with and without escapes and a key, because a reader could copy the decoded ones and merely
    // point to the plain ones.
    auto text = std::make_unique<std::string>(
        "{\"plain\":\"abcdefghijklmnopqrstuvwxyz\",\"esc\":\"a\\nb\",\"list\":[\"x\",\"y\"],"
        "\"key with spaces\":1}");
    auto result = parse_json(*text);
    ASSERT_TRUE(result.has_value());
    // Overwrites the bytes before freeing them: a view left in the value would then show # signs
    // even if the freed memory still happened to be readable.
    std::fill(text->begin(), text->end(), '#');
    text.reset();
    EXPECT_EQ(dump(*result),
              "{\"esc\":\"a\\x0ab\",\"key with spaces\":u1,\"list\":[\"x\",\"y\"],"
              "\"plain\":\"abcdefghijklmnopqrstuvwxyz\"}");
}

// Sizes far above those in the tables, so that buffers have to grow many times while strings,
// elements and members are collected.
TEST(jsonReaderValues, LargeInputs) {
    // A long string without escapes, and one made of escapes.
    std::string long_plain(100000, 'x');
    auto plain = parse_json("\"" + long_plain + "\"");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->root().as_string(), long_plain);
    // Each copy is 20 bytes of escapes that decode to 7 bytes: one for the LF, two for U+00E9 and
    // four for the emoji. The result is 140000 bytes long.
    auto escaped = parse_json("\"" + repeat("\\n\\u00e9\\uD83D\\uDE00", 20000) + "\"");
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped->root().as_string(), repeat("\n\xc3\xa9\xf0\x9f\x98\x80", 20000));
    // A long array of mixed values.
    std::string array = "[";
    for (int i = 0; i < 100000; ++i) {
        if (i) array += ',';
        array += std::to_string(i);
    }
    array += ']';
    auto numbers = parse_json(array);
    ASSERT_TRUE(numbers.has_value());
    // Asserted before the loop, which indexes up to 99999 and would run past the end of a shorter
    // array.
    ASSERT_EQ(numbers->root().elements().size(), 100000u);
    for (int i = 0; i < 100000; ++i) {
        ASSERT_EQ(numbers->root().elements()[i].as_unsigned(), static_cast<std::uint64_t>(i));
    }
    // An object with 5000 keys in descending order, each given twice: sorted, last wins.
    std::string object = "{";
    // The second pass repeats every key with 10000 added to its value, so a member that kept its
    // first value can be told from one that took the last.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 4999; i >= 0; --i) {
            // The text starts as a single brace, so a size above 1 means that a member has been
            // written and a comma is due.
            if (object.size() > 1) object += ',';
            char key[16];
            // The padding to five digits makes byte order the same as numeric order, which the
            // check below relies on. Without it k10 would sort before k9.
            std::snprintf(key, sizeof key, "k%05d", i);
            object += "\"" + std::string(key) + "\":" + std::to_string(i + pass * 10000);
        }
    }
    object += '}';
    auto members = parse_json(object);
    ASSERT_TRUE(members.has_value());
    ASSERT_EQ(members->root().members().size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%05d", i);
        const Member& member = members->root().members()[i];
        ASSERT_EQ(member.key.as_string(), key);
        // The value from the second pass is i + 10000; a plain i here would mean that the first
        // occurrence had won.
        ASSERT_EQ(member.value.as_unsigned(), static_cast<std::uint64_t>(i + 10000));
    }
}

// Objects with keys in random order and random duplicates: sorted by unsigned
// bytes, shorter prefix first, last value wins.
TEST(jsonReaderValues, RandomObjectsAreSortedAndDeduplicated) {
    std::mt19937_64 rng(99);
    // The pieces as they are written in the text, some raw and some as escapes. Each entry must
    // have its decoded form at the same index in the next array.
    const std::string alphabet[] = {"a", "b", "A", "~", "\\u007f", "\xc3\xa9", "\\u0000", " ", "\xf0\x9f\x98\x80"};
    // The NUL entry is built from a count and a character, because a std::string made from the
    // literal "\0" would be empty.
    const std::string decoded[] = {"a", "b", "A", "~", "\x7f", "\xc3\xa9", std::string(1, '\0'), " ", "\xf0\x9f\x98\x80"};
    for (int round = 0; round < 300; ++round) {
        std::vector<std::pair<std::string, std::uint64_t>> expected;
        std::string text = "{";
        const int count = static_cast<int>(rng() % 40);
        for (int i = 0; i < count; ++i) {
            std::string raw;
            std::string key;
            // Keys of 0 to 3 pieces from an alphabet of 9: short enough for duplicates, empty keys
            // and keys that are prefixes of others to turn up often among up to 39 members.
            const int length = static_cast<int>(rng() % 4);
            for (int j = 0; j < length; ++j) {
                // One index for both arrays, so that the written and the decoded key grow
                // together.
                const std::size_t which = rng() % std::size(alphabet);
                raw += alphabet[which];
                key += decoded[which];
            }
            if (i) text += ',';
            text += "\"" + raw + "\":" + std::to_string(i);
            // A linear search by decoded key, independent of any ordering. A repeated key gets its
            // value replaced in place, which is the last-wins rule the reader has to follow.
            auto found = std::find_if(expected.begin(), expected.end(),
                                      [&](const auto& entry) { return entry.first == key; });
            if (found != expected.end()) {
                found->second = static_cast<std::uint64_t>(i);
            } else {
                expected.emplace_back(key, static_cast<std::uint64_t>(i));
            }
        }
        text += '}';
        // Plain char may be signed, and then the bytes of U+00E9 would sort before ASCII.
        // Comparing as unsigned char gives the reader's order, and lexicographical_compare puts a
        // prefix before the longer key.
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return std::lexicographical_compare(
                a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
        });
        SCOPED_TRACE(printable(text));
        const auto result = parse_json(text);
        ASSERT_TRUE(result.has_value()) << result.error().text();
        const auto members = result->root().members();
        // Sizes must agree before the loop indexes both lists with the same i.
        ASSERT_EQ(members.size(), expected.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(members[i].key.as_string(), expected[i].first);
            EXPECT_EQ(members[i].value.as_unsigned(), expected[i].second);
        }
    }
}

// ---------------------------------------------------------------------------
// One Reader for many texts
// ---------------------------------------------------------------------------

std::vector<std::string> reuse_texts() {
    // Copies each text into a std::string with its full length, so that NUL bytes from the tables
    // survive and the list does not depend on the tables' views.
    std::vector<std::string> texts;
    for (const ErrorCase& c : kErrorCases) texts.emplace_back(c.text);
    for (const NumberCase& c : kNumberCases) texts.emplace_back(c.text);
    for (const ValueCase& c : kValueCases) texts.emplace_back(c.text);
    // Errors in the middle of escaped strings, arrays and objects, each
    // followed by texts that would show left-over scratch.
    const char* extra[] = {
        "\"abc\\n\\u00e9\\x",
        "\"\\n\"",
        "\"long string with \\t escapes \\uD83D\\uDE00 and then \\uD800 broken\"",
        "\"\\t\"",
        "[\"a\\n\",\"b\\n\",[1,2,[3,4,x",
        "[5]",
        "{\"a\":1,\"b\":[1,2,{\"c\":\"\\n\\",
        "{\"c\":3}",
        "{\"z\":1,\"y\":2,\"x\":{\"w\":[1,2,3],\"v\":",
        "{\"y\":0}",
        "[[[[[[[[[[1,2,3],4],5]",
        "[]",
        "{\"k\\u00e9\\n\":\"v\\u00e9\\n\",\"k2\":tru",
        "{\"k\":\"v\"}",
        "\"\"",
        "{}",
    };
    // These are plain character pointers measured up to their terminator, so an extra text cannot
    // contain a raw NUL byte; one that needs it belongs in a table with sv literals.
    for (const char* text : extra) texts.emplace_back(text);
    return texts;
}

TEST(jsonReaderReuse, SameResultsAsFreshCalls) {
    const std::vector<std::string> texts = reuse_texts();
    std::vector<std::string> fresh;
    // The reference answers come from parse_json, one call for each text, in the one-line form of
    // describe(), so successes and errors can be compared in the same way.
    for (const std::string& text : texts) fresh.push_back(describe(parse_json(text)));

    // Forwards, backwards and shuffled, with one Reader each time.
    std::vector<std::size_t> order(texts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Five sequences in the end: forwards, backwards and three shuffles. Each text therefore
    // follows different predecessors, and state left over from one of them has several chances to
    // show.
    std::vector<std::vector<std::size_t>> orders{order};
    orders.emplace_back(order.rbegin(), order.rend());
    std::mt19937_64 rng(5);
    for (int i = 0; i < 3; ++i) {
        std::shuffle(order.begin(), order.end(), rng);
        orders.push_back(order);
    }
    for (const auto& sequence : orders) {
        // Made anew for each sequence but shared by all texts in it, so whatever one read leaves
        // behind is present at the next.
        Reader reader;
        for (const std::size_t i : sequence) {
            SCOPED_TRACE("text: " + printable(texts[i]));
            // Each answer is looked up by text index, so the expectation does not depend on the
            // order, which std::shuffle may produce differently in different libraries.
            EXPECT_EQ(describe(reader.parse(texts[i])), fresh[i]);
        }
    }
}

// Spells out the expected answers, whereas the test above compares the reader with parse_json: an
// error shared by both ways of reading would pass there but not here.
TEST(jsonReaderReuse, ScratchDoesNotLeakAfterErrors) {
    Reader reader;
    struct Step {
        std::string_view text;
        std::string_view result;
    };
    // The order matters. Reads that stop with half a string, key or container are followed by
    // small valid texts that would expose any remainder. In the first step the x after the last
    // backslash is byte 14, which gives the position 1:14.
    const Step steps[] = {
        {"\"abc\\n\\u00e9\\x"sv, "error: invalid escape @1:14"sv},
        {"\"\\n\""sv, "ok: \"\\x0a\""sv},
        {"\"abc\\ndef"sv, "error: EOF while parsing a string @1:9"sv},
        {"\"x\\ty\""sv, "ok: \"x\\x09y\""sv},
        {"[\"a\\n\",\"b\\n\",[1,2,[3,4,x"sv, "error: expected value @1:24"sv},
        {"[5]"sv, "ok: [u5]"sv},
        {"{\"a\":1,\"b\":[1,2,{\"c\":\"\\n\\"sv, "error: EOF while parsing a string @1:25"sv},
        {"{\"c\":3}"sv, "ok: {\"c\":u3}"sv},
        {"{\"b\":1,\"a\":[{\"x\":1,\"x\":"sv, "error: EOF while parsing a value @1:23"sv},
        {"{\"x\":2}"sv, "ok: {\"x\":u2}"sv},
        {"[1,2,3"sv, "error: EOF while parsing a list @1:6"sv},
        {"[]"sv, "ok: []"sv},
        {"1"sv, "ok: u1"sv},
        {"{\"\\u00e9\\n\":1,\"\\u00e9\\n\":tru"sv, "error: EOF while parsing a value @1:28"sv},
        {"{\"\\n\":\"\\t\"}"sv, "ok: {\"\\x0a\":\"\\x09\"}"sv},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("text: " + printable(step.text));
        // The shared Reader carries its history from the steps before, while the next line reads
        // the same text without it; both have to give the written answer.
        EXPECT_EQ(describe(reader.parse(step.text)), step.result);
        EXPECT_EQ(describe(parse_json(step.text)), step.result);
    }
}

// Values read by one Reader stay valid while it reads more texts, and after it is gone.
TEST(jsonReaderReuse, ResultsOutliveLaterReadsAndTheReader) {
    // Declared outside the inner block so that the values live longer than the Reader, which is
    // destroyed at the closing brace.
    std::vector<JsonValue> kept;
    std::vector<std::string> expected;
    {
        auto reader = std::make_unique<Reader>();
        for (int i = 0; i < 200; ++i) {
            // The length of the string in the list runs from 0 to 49, so short and long strings
            // are kept, and the escapes in the others make the reader decode and not just copy.
            const std::string text = "{\"i\":" + std::to_string(i) + ",\"s\":\"v\\n" +
                                     std::to_string(i) + "\",\"a\":[\"" + std::string(i % 50, 'x') +
                                     "\",{\"k\":\"\\u00e9\"}]}";
            auto result = reader->parse(text);
            ASSERT_TRUE(result.has_value()) << result.error().text();
            // Moved out of the result before the reader is used again; from here on the value must
            // not depend on anything that the reader will overwrite.
            kept.push_back(std::move(*result));
            expected.push_back(dump(*parse_json(text)));
            // An error in between.
            ASSERT_FALSE(reader->parse("[\"\\n\\u00e9" + std::string(i % 7, 'y') + "\\q").has_value());
        }
    }
    // Runs after the reader is gone and after 200 further failed reads, so a value that still
    // pointed into its buffers would differ from the dump recorded at the time.
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(dump(kept[i]), expected[i]) << i;
}

// parse_into reuses one document for text after text: each read gives what a
// fresh parse gives, a failed read leaves null, and a document taken out by
// swap keeps its value while the other is reused.
TEST(jsonReaderReuse, ParseIntoOneDocumentMatchesFreshReads) {
    const std::vector<std::string> texts = reuse_texts();
    Reader reader;
    // Starts as a default value and is then overwritten by each read. What it held before, whether
    // a large tree, a null or a value swapped in from kept, must not influence the next result.
    JsonValue document;
    JsonValue kept;
    // Empty until the first swap. A dump has at least one character, so emptiness can serve as the
    // mark for nothing kept so far.
    std::string kept_dump;
    // From the second round on, every text meets a reader and a document that have already been
    // through the whole list.
    for (int round = 0; round < 3; ++round) {
        for (const std::string& text : texts) {
            SCOPED_TRACE("text: " + printable(text));
            const auto fresh = parse_json(text);
            const auto read = reader.parse_into(text, document);
            ASSERT_EQ(read.has_value(), fresh.has_value());
            if (!read) {
                EXPECT_EQ(read.error().text(), fresh.error().text());
                // Checked after each failed read, so neither the old content nor the part read
                // before the error may remain visible.
                EXPECT_EQ(document.root().kind(), Kind::Null);
                continue;
            }
            EXPECT_EQ(dump(document), dump(*fresh));
            // Picks some of the successful texts by their length, a choice that is the same in
            // every run, so documents are taken out at irregular intervals.
            if (text.size() % 3 == 0) {
                // The new value moves to kept, and the document gets the value that was kept
                // before, so the next parse_into has to replace a complete older tree.
                std::swap(kept, document);
                kept_dump = dump(*fresh);
            }
            // Looks at the kept value after each successful read, not only after a swap, so that
            // reuse of the other document cannot change it unnoticed. Before the first swap it
            // must still equal a default JsonValue.
            EXPECT_EQ(dump(kept), kept_dump.empty() ? dump(JsonValue()) : kept_dump);
        }
    }
}


// ---------------------------------------------------------------------------
// A model of the whole reader, written independently of it, and a
// differential test on mutated texts. The model answers in the form of
// describe(): "ok: <dump>" or "error: <message> @<line>:<column>".
// ---------------------------------------------------------------------------

class ModelReader {
public:
    // Keeps only a view, so the text has to outlive the model. An instance is good for one run(),
    // because the position is not reset.
    explicit ModelReader(std::string_view text) : t_(text) {}

    // Reads one value and then allows nothing but white space. The dump is built while reading, so
    // on an error the partly filled string is discarded and the text stored by fail() is returned.
    std::string run() {
        std::string out;
        if (!value(out)) return error_;
        skip_ws();
        if (i_ < t_.size()) {
            fail(kTrailingChars, i_ + 1);
            return error_;
        }
        return "ok: " + out;
    }

private:
    bool fail(std::string_view message, std::size_t p) {
        std::uint64_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t k = 0; k < p; ++k) {
            if (t_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        error_ = "error: " + std::string(message) + " @" + std::to_string(line) + ":" +
                 std::to_string(p - line_start);
        return false;
    }
    // All EOF errors point to the end of the text, even when the read position is earlier, as it
    // is with a Unicode escape that is cut short.
    bool eof(std::string_view message) { return fail(message, t_.size()); }
    bool at_end() const { return i_ >= t_.size(); }
    // Requires that at_end() is false; the callers test for the end first, because the end of the
    // text usually has a message of its own.
    char peek() const { return t_[i_]; }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    void skip_ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }

    // Reads one value after optional white space and appends its dump. The first byte decides the
    // kind, and a failure inside is passed up as false without any attempt to go on.
    bool value(std::string& out) {
        skip_ws();
        if (at_end()) return eof(kEofValue);
        const char c = peek();
        if (c == '[' || c == '{') {
            // Starting from 128, the 127th open container leaves 1 and the 128th reaches 0, so it
            // fails at its own bracket. The count is not restored on this path, since an error
            // ends the run.
            if (--budget_ == 0) return fail(kRecursion, i_ + 1);
            ++i_;
            const bool ok = c == '[' ? array(out) : object(out);
            // Gives the level back, so that a sibling container starts with the same budget as
            // this one did.
            ++budget_;
            return ok;
        }
        if (c == 'n' || c == 't' || c == 'f') {
            // The letters still due after the first one. Each is consumed before it is compared,
            // so i_ is already just behind the offending byte when the error is reported. What
            // follows a complete literal is left to the caller: nullx is a trailing character at
            // the top level and a missing comma in an array.
            const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
            ++i_;
            for (const char letter : rest) {
                if (at_end()) return eof(kEofValue);
                const char got = t_[i_++];
                if (got != letter) return fail(kExpectedIdent, i_);
            }
            out += c == 'n' ? "null" : c == 't' ? "true" : "false";
            return true;
        }
        if (c == '-' || is_digit(c)) return number(out);
        if (c == '"') {
            ++i_;
            // The decoded bytes are collected separately because dump_string has to quote and
            // escape them for the output.
            std::string bytes;
            if (!string(bytes)) return false;
            dump_string(bytes, out);
            return true;
        }
        return fail(kExpectedValue, i_ + 1);
    }

    // Entered with the opening bracket already consumed. Each pass handles either the closing
    // bracket or one element together with the comma before it, so the end of the text means
    // different things at different places.
    bool array(std::string& out) {
        out += '[';
        bool first = true;
        for (;;) {
            skip_ws();
            // The end before a comma or a closing bracket is the EOF of a list; after a comma, a
            // few lines below, it is the EOF of a value. So [1 and [1, give different messages.
            if (at_end()) return eof(kEofList);
            if (peek() == ']') {
                ++i_;
                out += ']';
                return true;
            }
            if (!first) {
                if (peek() != ',') return fail(kExpectedCommaBracket, i_ + 1);
                ++i_;
                skip_ws();
                if (at_end()) return eof(kEofValue);
                // Has to be caught here, before value() is called, which would report the bracket
                // as a missing value.
                if (peek() == ']') return fail(kTrailingComma, i_ + 1);
                out += ',';
            }
            first = false;
            if (!value(out)) return false;
        }
    }

    // Entered after the opening brace. Members are collected first and written at the end, because
    // their final order and which duplicate survives are known only once the closing brace is
    // reached.
    bool object(std::string& out) {
        std::map<std::string, std::string> members;  // std::string orders bytes as unsigned
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) return eof(kEofObject);
            if (peek() == '}') {
                ++i_;
                break;
            }
            if (first) {
                // Only the first key can directly follow the brace, so a comma at this place is
                // reported as a key that is not a string.
                if (peek() != '"') return fail(kKeyString, i_ + 1);
            } else {
                if (peek() != ',') return fail(kExpectedCommaBrace, i_ + 1);
                ++i_;
                skip_ws();
                // After a comma the end of the text counts as a missing value, not as an
                // unfinished object, although a key would come next.
                if (at_end()) return eof(kEofValue);
                if (peek() == '}') return fail(kTrailingComma, i_ + 1);
                if (peek() != '"') return fail(kKeyString, i_ + 1);
            }
            first = false;
            // Steps over the opening quote, since string() expects to start at the first byte of
            // the content.
            ++i_;
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            if (at_end()) return eof(kEofObject);
            if (peek() != ':') return fail(kExpectedColon, i_ + 1);
            ++i_;
            // Dumped into a string of its own, so that the text of a member replaced later by a
            // duplicate leaves nothing in the output.
            std::string member_value;
            if (!value(member_value)) return false;
            // Assignment replaces an earlier value under the same decoded key, so the last one
            // wins and keys that are equal only after unescaping are merged.
            members[key] = member_value;
        }
        out += '{';
        bool separate = false;
        for (const auto& [key, member_value] : members) {
            if (separate) out += ',';
            separate = true;
            dump_string(key, out);
            out += ':';
            out += member_value;
        }
        out += '}';
        return true;
    }

    // Gives 0 to 15, or -1 for a byte that is no hex digit; both letter cases are accepted.
    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads the four digits behind the u. It first needs four bytes of any kind to be left and
    // otherwise reports the EOF, even if one of the remaining bytes is no hex digit. The
    // subtraction cannot wrap, because i_ does not go past the size of the text.
    bool four_hex(unsigned& unit) {
        if (t_.size() - i_ < 4) return eof(kEofString);
        bool bad = false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(t_[i_++]);
            // Only noted here, so that all four bytes are consumed before the error. With ZZZZ as
            // the digits right at the start of a string the position is 1 quote + 2 escape bytes +
            // 4 digits = column 7.
            if (h < 0) bad = true;
            unit = unit * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
        }
        if (bad) return fail(kInvalidEscape, i_);
        return true;
    }

    // Appends one code point as 1 to 4 bytes. U+00E9 has 3 in its upper bits and 29 hex in the
    // lower six, which gives C3 A9. The callers sort out surrogates beforehand, so none is encoded
    // on its own.
    static void utf8(std::uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // Decodes up to and including the closing quote, starting behind the opening one, and is used
    // for values and keys alike. Bytes from 0x20 upwards are copied as they are, 7F and UTF-8
    // sequences included, without a check of the encoding.
    bool string(std::string& out) {
        for (;;) {
            if (at_end()) return eof(kEofString);
            // Made unsigned before the comparisons: where char is signed, the bytes of a UTF-8
            // sequence would be negative and count as control characters.
            const auto b = static_cast<unsigned char>(t_[i_]);
            if (b == '"') {
                ++i_;
                return true;
            }
            if (b < 0x20) {
                // Consumed first, so that a raw LF counts as passed and the error lands on the
                // next line at column 0.
                ++i_;
                return fail(kControl, i_);
            }
            if (b != '\\') {
                out += static_cast<char>(b);
                ++i_;
                continue;
            }
            ++i_;
            if (at_end()) return eof(kEofString);
            const char e = t_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned u = 0;
                    if (!four_hex(u)) return false;
                    // A low surrogate with no high one before it is rejected as soon as its digits
                    // are read, so the error is the same whether or not the text ends there.
                    if (u >= 0xdc00 && u <= 0xdfff) return fail(kLoneSurrogate, i_);
                    if (u < 0xd800 || u > 0xdbff) {
                        utf8(u, out);
                        break;
                    }
                    if (at_end()) return eof(kEofString);
                    // A high surrogate must be followed at once by another Unicode escape. The
                    // byte is consumed in the test itself, so the position includes it: a closing
                    // quote in its place is reported in column 8 when the string starts the text.
                    if (t_[i_++] != '\\') return fail(kHexEnd, i_);
                    if (at_end()) return eof(kEofString);
                    if (t_[i_++] != 'u') return fail(kHexEnd, i_);
                    unsigned v = 0;
                    if (!four_hex(v)) return false;
                    // The second unit is well formed but no low surrogate, so the position is
                    // after its fourth digit, 13 bytes into a text that starts with the pair.
                    if (v < 0xdc00 || v > 0xdfff) return fail(kLoneSurrogate, i_);
                    // Joins the ten low bits of each unit. For D83D and DE00 this is 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600, which utf8() writes as F0 9F 98 80.
                    utf8(0x10000 + ((u - 0xd800) << 10) + (v - 0xdc00), out);
                    break;
                }
                default:
                    // The byte after the backslash is already consumed, so the position is just
                    // behind it, or on the next line if it is an LF.
                    return fail(kInvalidEscape, i_);
            }
        }
    }

    // Checks the grammar byte by byte to find the exact position of an error, and leaves the
    // numeric value to model_number once the extent of the number is known. It stops at the first
    // byte that cannot belong to the number; the caller decides whether that byte may stand there.
    bool number(std::string& out) {
        const std::size_t start = i_;
        if (peek() == '-') ++i_;
        if (at_end()) return eof(kEofValue);
        const char first = t_[i_++];
        if (!is_digit(first)) return fail(kInvalidNumber, i_);
        // Stays true only while all digits of the significand are zero. It decides below whether a
        // huge positive exponent is an error, since zero times any power of ten is still zero.
        bool significand_zero = first == '0';
        if (first == '0') {
            // A zero may not be followed by another digit. The position includes that digit, so 01
            // fails in column 2 and -01 in column 3.
            if (!at_end() && is_digit(peek())) return fail(kInvalidNumber, i_ + 1);
        } else {
            while (!at_end() && is_digit(peek())) ++i_;
        }
        if (!at_end() && peek() == '.') {
            ++i_;
            if (at_end()) return eof(kEofValue);
            if (!is_digit(peek())) return fail(kInvalidNumber, i_ + 1);
            while (!at_end() && is_digit(peek())) {
                if (peek() != '0') significand_zero = false;
                ++i_;
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            bool minus = false;
            // The sign is optional. After it, or after the bare letter, a digit is required, and
            // the end of the text there is the EOF of a value.
            if (!at_end() && (peek() == '+' || peek() == '-')) minus = t_[i_++] == '-';
            if (at_end()) return eof(kEofValue);
            const char d0 = t_[i_++];
            if (!is_digit(d0)) return fail(kInvalidNumber, i_);
            std::int64_t x = d0 - '0';
            bool overflowed = false;
            while (!at_end() && is_digit(peek())) {
                const int d = t_[i_++] - '0';
                if (overflowed) continue;
                // Tests before multiplying whether x * 10 + d would exceed 2147483647. For
                // 1e2147483648 x is 214748364 when the final 8 arrives, so the overflow is found
                // at byte 12, and further digits would not change that position.
                if (x > 214748364 || (x == 214748364 && d > 7)) {
                    if (!significand_zero && !minus) return fail(kOutOfRange, i_);
                    // With a zero significand or a negative exponent the result is a zero, not an
                    // error. The remaining digits are still consumed, but no longer added up, so
                    // that the number ends at the right place.
                    overflowed = true;
                    continue;
                }
                x = x * 10 + d;
            }
        }
        // Passes exactly the bytes of the number, sign included and without the white space or
        // punctuation around it.
        const models::ModelNumber n = models::model_number(t_.substr(start, i_ - start));
        // The exponent fits in 32 bits here, but the value is too large for a double, so the error
        // comes after the last byte of the number.
        if (!n.in_range) return fail(kOutOfRange, i_);
        switch (n.rep) {
            // A char plus a std::string is a concatenation, so the letter goes in front of the
            // digits as the tag that the dump format uses.
            case NumberRep::Unsigned: out += 'u' + std::to_string(n.u); break;
            case NumberRep::Negative: out += 'n' + std::to_string(n.n); break;
            case NumberRep::Float: out += 'f' + float_text(n.f); break;
        }
        return true;
    }

    std::string_view t_;
    // Index of the next byte to read. It does not exceed the size of the text, and the methods
    // advance it past a byte before or while they report it.
    std::size_t i_ = 0;
    // One more than the number of containers that may be open at once, because the check fails
    // when the count reaches 0.
    int budget_ = 128;
    // Set by fail() alone. The first error is the final one, since every caller returns false at
    // once.
    std::string error_;
};

// The model agrees with every hand-written table (a check of the model itself).
TEST(jsonReaderModel, AgreesWithTheTables) {
    for (const ErrorCase& c : kErrorCases) {
        // Puts the row into the form that run() returns, so message, line and column are compared
        // in one string.
        EXPECT_EQ(ModelReader(c.text).run(), "error: " + std::string(c.message) + " @" +
                                                 std::to_string(c.line) + ":" + std::to_string(c.column))
            << printable(c.text);
    }
    for (const ValueCase& c : kValueCases) {
        EXPECT_EQ(ModelReader(c.text).run(), "ok: " + std::string(c.dump)) << printable(c.text);
    }
    for (const DepthCase& c : depth_cases()) {
        const std::string got = ModelReader(c.text).run();
        if (c.ok) {
            // Depth rows have no expected dump, so for an accepted text only the verdict is
            // compared.
            EXPECT_EQ(got.substr(0, 3), "ok:") << c.name;
        } else {
            EXPECT_EQ(got, "error: " + std::string(kRecursion) + " @" + std::to_string(c.line) + ":" +
                               std::to_string(c.column))
                << c.name;
        }
    }
}

// Mutated texts: random insertions, deletions and replacements of bytes that
// matter to the grammar, in valid seed texts. The reader (fresh and reused)
// answers exactly as the model does.
TEST(jsonReaderModel, MutatedTextsMatchTheModel) {
    // The seeds cover different parts of the grammar: nested objects, literals, surrogate pairs,
    // duplicate keys, white space, deep nesting, and numbers at the limits of 64 bits. A small
    // edit therefore lands near many different rules.
    const std::string_view seeds[] = {
        "{\"type\":\"turn.result\",\"result\":{\"text\":\"hi\\n\\u00e9\",\"n\":[1,-2,3.5e2,-0.0]}}"sv,
        "[null,true,false,\"\\uD83D\\uDE00\",{\"a\":[],\"b\":{}},12345678901234567890123,1e-7]"sv,
        "{\"b\":1,\"a\":2,\"B\":3,\"\xc3\xa9\":4,\"a\":[\"x\\\"y\\\\z\\/\"]}"sv,
        " [ 1 , 2.5 , -3e+2 , 0 , \"\\t\\r\\b\\f\" ] \r\n"sv,
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"sv,
        "\"\\uD800\\uDC00\\u0000\\uFFFF\""sv,
        "-1.8446744073709551615e-308"sv,
        "{\"k\":\n{\"k\":\r\n[18446744073709551615,-9223372036854775808]}}"sv,
    };
    // Besides single bytes there are fragments such as half a surrogate pair or an oversized
    // exponent, which random single bytes would rarely form. The NUL entry needs the sv suffix,
    // without which it would be an empty piece.
    const std::string_view pieces[] = {
        "[", "]", "{", "}", ":", ",", "\"", "\\", "u", "D8", "DC", "00", "0", "1", "9", ".", "e",
        "E", "+", "-", "t", "r", "n", "l", "f", "a", "x", " ", "\n", "\r", "\t", "\x01", "\xc3\xa9",
        "\\u", "\\uD800", "\\uDC00", "e400", "e-400", "e2147483648", "99999999999999999999",
        "true", "null", "\"a\":", "[[[[", "\x7f", "\0"sv,
    };
    std::mt19937_64 rng(424242);
    // One Reader for all rounds, so each text is also read after thousands of others, many of
    // which end in errors.
    Reader reader;
    int accepted = 0;
    int mismatches = 0;
    std::set<std::string> outcomes;
    for (int round = 0; round < 100000; ++round) {
        std::string text(seeds[rng() % std::size(seeds)]);
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < edits; ++k) {
            // May equal the size, which means the position behind the last byte, so pieces can be
            // appended too. An empty text is left with position 0.
            const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
            const int kind = static_cast<int>(rng() % 3);
            const std::string_view piece = pieces[rng() % std::size(pieces)];
            if (kind == 0) {
                text.insert(at, piece);
            } else if (kind == 1 && at < text.size()) {
                // Removes 1 to 3 bytes; erase stops at the end of the string, so the count may
                // reach beyond it.
                text.erase(at, 1 + rng() % 3);
            } else {
                // A replacement, or an append when the position is at the end. A deletion drawn
                // for the end position also comes here, so that round still changes the text.
                if (at < text.size()) text.erase(at, 1);
                text.insert(std::min(at, text.size()), piece);
            }
        }
        // In about one round of ten the text is cut to a random length, from 0 up to its full
        // size, which leads to EOF errors in the middle of edited constructs.
        if (rng() % 10 == 0) text.resize(rng() % (text.size() + 1));  // truncations
        const std::string want = ModelReader(text).run();
        const std::string fresh = describe(parse_json(text));
        const std::string reused = describe(reader.parse(text));
        // Both answers are compared with the model, so a difference seen only in the reused one
        // points to state kept between reads.
        if (fresh != want || reused != want) {
            ADD_FAILURE() << "text: " << printable(text) << "\n model: " << want << "\n parse_json: " << fresh
                          << "\n reused Reader: " << reused;
            // Stops after 20 differences, because one cause tends to affect many texts and would
            // flood the output.
            if (++mismatches == 20) break;
        }
        if (want.substr(0, 3) == "ok:") ++accepted;
        // Reduces the answer to its kind: an error loses its position, and a success is cut to the
        // two letters ok, so the set counts distinct messages and not distinct texts.
        outcomes.insert(want.substr(0, want.find(" @")).substr(0, want.substr(0, 3) == "ok:" ? 2 : std::string::npos));
    }
    // Shows that the edits leave enough valid texts; if nearly all were rejected, the dumps would
    // hardly be compared.
    EXPECT_GT(accepted, 1000);
    // The mutations reach (nearly) every message of the table.
    EXPECT_GE(outcomes.size(), 18u);
}

}  // namespace
}  // namespace tavik::json::test
