// The reader's tables of cases. Each is checked by its own suite, and all
// of them are read again by the reuse suite (one Reader for every text) and
// by the model suite (the model must agree with each of them).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "json_test_support.hpp"

namespace tavik::json::test {

struct ErrorCase {
    std::string_view text;
    JsonErrorCode code;
    std::uint64_t line;
    std::uint64_t column;
};

// Positions: an EOF error at the text length; any other error just after
// the offending byte (its 1-based column), an offending LF giving the next
// line, column 0. Three are reported further on, as their sections say: a
// number out of range, a bad digit in a Unicode escape, a lone surrogate.
// Only LF starts a line; CR is an ordinary byte.
// clang-format off
inline const ErrorCase kErrorCases[] = {
    // --- EOF while parsing a value: where a value must start ---
    {""sv, EofValue, 1, 0},
    {"   "sv, EofValue, 1, 3},
    {" \t \t"sv, EofValue, 1, 4},
    {"\t"sv, EofValue, 1, 1},
    {"\n"sv, EofValue, 2, 0},
    {"\r"sv, EofValue, 1, 1},
    {" \r"sv, EofValue, 1, 2},
    {"\r\n"sv, EofValue, 2, 0},
    {"\r\n\r\n  "sv, EofValue, 3, 2},
    {"\n\r\r"sv, EofValue, 2, 2},
    {"[1,"sv, EofValue, 1, 3},
    {"[1, "sv, EofValue, 1, 4},
    {"[1,\n"sv, EofValue, 2, 0},
    {"{\"a\":"sv, EofValue, 1, 5},
    {"{\"a\": \r\n"sv, EofValue, 2, 0},
    {"{\"a\":1,"sv, EofValue, 1, 7},
    {"{\"a\":1, "sv, EofValue, 1, 8},
    {"{\"a\":1,\"b\":"sv, EofValue, 1, 11},
    {"[[[["sv, EofList, 1, 4},
    // ... inside a literal
    {"t"sv, EofValue, 1, 1},
    {"tr"sv, EofValue, 1, 2},
    {"tru"sv, EofValue, 1, 3},
    {"n"sv, EofValue, 1, 1},
    {"nul"sv, EofValue, 1, 3},
    {"f"sv, EofValue, 1, 1},
    {"fals"sv, EofValue, 1, 4},
    {"[tru"sv, EofValue, 1, 4},
    {"{\"a\":fal"sv, EofValue, 1, 8},
    // ... after a leading '-', a decimal point, an exponent letter or its sign
    {"-"sv, EofValue, 1, 1},
    {"[-"sv, EofValue, 1, 2},
    {"\n-"sv, EofValue, 2, 1},
    {"1."sv, EofValue, 1, 2},
    {"-1."sv, EofValue, 1, 3},
    {"[0."sv, EofValue, 1, 3},
    {"1e"sv, EofValue, 1, 2},
    {"1E"sv, EofValue, 1, 2},
    {"1e+"sv, EofValue, 1, 3},
    {"1E-"sv, EofValue, 1, 3},
    {"1.5e"sv, EofValue, 1, 4},
    {"-0e-"sv, EofValue, 1, 4},
    {"[1e"sv, EofValue, 1, 3},

    // --- EOF while parsing a list ---
    {"["sv, EofList, 1, 1},
    {"[1"sv, EofList, 1, 2},
    {"[ "sv, EofList, 1, 2},
    {"[1 "sv, EofList, 1, 3},
    {"[\n1\r\n"sv, EofList, 3, 0},
    {"[[]"sv, EofList, 1, 3},
    {"[\"a\""sv, EofList, 1, 4},
    {"[1.5"sv, EofList, 1, 4},
    {"[-0"sv, EofList, 1, 3},
    {"[1e5"sv, EofList, 1, 4},
    {"[true"sv, EofList, 1, 5},
    {"[1,2"sv, EofList, 1, 4},
    {"[{}"sv, EofList, 1, 3},

    // --- EOF while parsing an object ---
    {"{"sv, EofObject, 1, 1},
    {"{ "sv, EofObject, 1, 2},
    {"{\r\n"sv, EofObject, 2, 0},
    {"{\"a\""sv, EofObject, 1, 4},
    {"{ \"a\" "sv, EofObject, 1, 6},
    {"{\"a\":1"sv, EofObject, 1, 6},
    {"{\"a\":1 "sv, EofObject, 1, 7},
    {"{\"a\":{}"sv, EofObject, 1, 7},
    {"{\"a\":1,\"b\""sv, EofObject, 1, 10},
    {"{\"a\":[]"sv, EofObject, 1, 7},

    // --- EOF while parsing a string ---
    {"\""sv, EofString, 1, 1},
    {"\"abc"sv, EofString, 1, 4},
    {"\"\xc3\xa9"sv, EofString, 1, 3},
    {"\"\xe2\x82\xac\xf0\x9f\x98\x80"sv, EofString, 1, 8},
    {"\n\"abc"sv, EofString, 2, 4},
    {"\"\\"sv, EofString, 1, 2},
    {"\"abc\\"sv, EofString, 1, 5},
    {"\"\\u"sv, EofString, 1, 3},
    {"\"\\u1"sv, EofString, 1, 4},
    {"\"\\u12"sv, EofString, 1, 5},
    {"\"\\u123"sv, EofString, 1, 6},
    {"\"\\u12\n"sv, EofString, 2, 0},  // 3 bytes left: EOF at the end, not "invalid escape"
    {"\"\\uD800"sv, EofString, 1, 7},
    {"\"\\uD800\\"sv, EofString, 1, 8},
    {"\"\\uD800\\u"sv, EofString, 1, 9},
    {"\"\\uD800\\uDC"sv, EofString, 1, 11},
    {"\"\\uD800\\uDC0"sv, EofString, 1, 12},
    {"\"\\u0041"sv, EofString, 1, 7},
    {"\"\\n"sv, EofString, 1, 3},
    {"{\"ab"sv, EofString, 1, 4},
    {"{\"a\\u00"sv, EofString, 1, 7},
    {"[\"a\\n"sv, EofString, 1, 5},
    {"{\"a\":\"b"sv, EofString, 1, 7},

    // --- expected `:` ---
    {"{\"a\" 1}"sv, ExpectedColon, 1, 6},
    {"{\"a\"}"sv, ExpectedColon, 1, 5},
    {"{\"a\",1}"sv, ExpectedColon, 1, 5},
    {"{\"a\"=1}"sv, ExpectedColon, 1, 5},
    {"{\"a\"\n\n x"sv, ExpectedColon, 3, 2},
    {"{\"a\":1,\"b\"\"c\"}"sv, ExpectedColon, 1, 11},
    {"{\"a\"\n:1,\"b\"\r\n\r2}"sv, ExpectedColon, 3, 2},

    // --- expected `,` or `]` ---
    {"[1 2]"sv, ExpectedCommaBracket, 1, 4},
    {"[1x]"sv, ExpectedCommaBracket, 1, 3},
    {"[nullx]"sv, ExpectedCommaBracket, 1, 6},
    {"[1:2]"sv, ExpectedCommaBracket, 1, 3},
    {"[1}"sv, ExpectedCommaBracket, 1, 3},
    {"[\"a\"\"b\"]"sv, ExpectedCommaBracket, 1, 5},
    {"[0x10]"sv, ExpectedCommaBracket, 1, 3},
    {"[1.5.3]"sv, ExpectedCommaBracket, 1, 5},
    {"[1\n\r2]"sv, ExpectedCommaBracket, 2, 2},
    {"[[] []]"sv, ExpectedCommaBracket, 1, 5},
    {"[1;2]"sv, ExpectedCommaBracket, 1, 3},
    {"[1\n\n"
     "\xc3\xa9]"sv,
     ExpectedCommaBracket, 3, 1},

    // --- expected `,` or `}` ---
    {"{\"a\":1 \"b\":2}"sv, ExpectedCommaBrace, 1, 8},
    {"{\"a\":1]"sv, ExpectedCommaBrace, 1, 7},
    {"{\"a\":1:"sv, ExpectedCommaBrace, 1, 7},
    {"{\"a\":1x}"sv, ExpectedCommaBrace, 1, 7},
    {"{\"a\":1;\"b\":2}"sv, ExpectedCommaBrace, 1, 7},
    {"{\"a\":{}\r\n{}"sv, ExpectedCommaBrace, 2, 1},

    // --- expected ident ---
    {"trux"sv, ExpectedIdent, 1, 4},
    {"nulL"sv, ExpectedIdent, 1, 4},
    {"fxlse"sv, ExpectedIdent, 1, 2},
    {"falsy"sv, ExpectedIdent, 1, 5},
    {"[tRue]"sv, ExpectedIdent, 1, 3},
    {"nil"sv, ExpectedIdent, 1, 2},
    {"t\n"sv, ExpectedIdent, 2, 0},     // the offending byte is the LF
    {"nul\n"sv, ExpectedIdent, 2, 0},   // idem, after three letters
    {"tr ue"sv, ExpectedIdent, 1, 3},
    {"\r\ntrue\r\nfalse"sv, TrailingCharacters, 3, 1},
    {"{\"a\":nuLL}"sv, ExpectedIdent, 1, 8},

    // --- expected value ---
    {"NaN"sv, ExpectedValue, 1, 1},
    {"Infinity"sv, ExpectedValue, 1, 1},
    {"+1"sv, ExpectedValue, 1, 1},
    {".5"sv, ExpectedValue, 1, 1},
    {"'a'"sv, ExpectedValue, 1, 1},
    {"// comment\n1"sv, ExpectedValue, 1, 1},
    {"/* c */ 1"sv, ExpectedValue, 1, 1},
    {"\xef\xbb\xbf" "1"sv, ExpectedValue, 1, 1},   // byte-order mark
    {"\f1"sv, ExpectedValue, 1, 1},                // form feed is no white space
    {"\v1"sv, ExpectedValue, 1, 1},
    {"\xc2\xa0" "1"sv, ExpectedValue, 1, 1},       // no-break space
    {"\x80"sv, ExpectedValue, 1, 1},
    {"\0"sv, ExpectedValue, 1, 1},
    {"Null"sv, ExpectedValue, 1, 1},
    {"True"sv, ExpectedValue, 1, 1},
    {"]"sv, ExpectedValue, 1, 1},
    {"}"sv, ExpectedValue, 1, 1},
    {":"sv, ExpectedValue, 1, 1},
    {","sv, ExpectedValue, 1, 1},
    {"[,1]"sv, ExpectedValue, 1, 2},
    {"[1,,2]"sv, ExpectedValue, 1, 4},
    {"{\"a\":}"sv, ExpectedValue, 1, 6},
    {"{\"a\":,}"sv, ExpectedValue, 1, 6},
    {"{\n  \"a\": x\n}"sv, ExpectedValue, 2, 8},
    {"\r\n]"sv, ExpectedValue, 2, 1},
    {"\r x"sv, ExpectedValue, 1, 3},
    {"\r\r\n\rx"sv, ExpectedValue, 2, 2},
    {"\r\r\r\rx"sv, ExpectedValue, 1, 5},
    {"[1,\n\n\n   ?]"sv, ExpectedValue, 4, 4},

    // --- invalid escape ---
    {"\"\\x\""sv, InvalidEscape, 1, 3},
    {"\"\\a\""sv, InvalidEscape, 1, 3},
    {"\"\\'\""sv, InvalidEscape, 1, 3},
    {"\"\\0\""sv, InvalidEscape, 1, 3},
    {"\"\\U0041\""sv, InvalidEscape, 1, 3},
    {"\"\\N\""sv, InvalidEscape, 1, 3},
    {"\"\\\xc3\xa9\""sv, InvalidEscape, 1, 3},
    {"\"abc\\ \""sv, InvalidEscape, 1, 6},
    {"\"\\\n\""sv, InvalidEscape, 2, 0},       // the byte after the backslash is an LF
    {"{\"\\q\":1}"sv, InvalidEscape, 1, 4},   // in a key
    // ... a non-hex byte in a Unicode escape: reported after the fourth digit
    {"\"\\uZZZZ\""sv, InvalidEscape, 1, 7},
    {"\"\\uG234\""sv, InvalidEscape, 1, 7},
    {"\"\\u12G4\""sv, InvalidEscape, 1, 7},
    {"\"\\u123G\""sv, InvalidEscape, 1, 7},
    {"\"\\u123\""sv, InvalidEscape, 1, 7},     // 4 bytes left, the 4th a quote
    {"\"\\u 123\""sv, InvalidEscape, 1, 7},
    {"\"\\u-123\""sv, InvalidEscape, 1, 7},
    {"\"\\u12\n\""sv, InvalidEscape, 2, 1},    // the LF is the 3rd digit; p is after the quote
    {"\"\\u\n\n\n\n\""sv, InvalidEscape, 5, 0},
    {"\"\\uD800\\uZZZZ\""sv, InvalidEscape, 1, 13},
    {"\"\\uD800\\uDCZZ\""sv, InvalidEscape, 1, 13},
    {"\"\\uD800\\uDC0\""sv, InvalidEscape, 1, 13},
    {"\"ab\\uD800\\u\n\n\n\n\""sv, InvalidEscape, 5, 0},
    {"[\"\\u00g0\"]"sv, InvalidEscape, 1, 8},

    // --- invalid number ---
    {"-a"sv, InvalidNumber, 1, 2},
    {"--1"sv, InvalidNumber, 1, 2},
    {"- 1"sv, InvalidNumber, 1, 2},
    {"-.5"sv, InvalidNumber, 1, 2},
    {"-Infinity"sv, InvalidNumber, 1, 2},
    {"-\n"sv, InvalidNumber, 2, 0},
    {"01"sv, InvalidNumber, 1, 2},
    {"00"sv, InvalidNumber, 1, 2},
    {"0123"sv, InvalidNumber, 1, 2},
    {"-01"sv, InvalidNumber, 1, 3},
    {"-00.5"sv, InvalidNumber, 1, 3},
    {"[01]"sv, InvalidNumber, 1, 3},
    {"1.x"sv, InvalidNumber, 1, 3},
    {"1.e5"sv, InvalidNumber, 1, 3},
    {"1..5"sv, InvalidNumber, 1, 3},
    {"1. 5"sv, InvalidNumber, 1, 3},
    {"1.\n"sv, InvalidNumber, 2, 0},
    {"[1.]"sv, InvalidNumber, 1, 4},
    {"1ex"sv, InvalidNumber, 1, 3},
    {"1e+x"sv, InvalidNumber, 1, 4},
    {"1e+-1"sv, InvalidNumber, 1, 4},
    {"1e-+1"sv, InvalidNumber, 1, 4},
    {"1e 1"sv, InvalidNumber, 1, 3},
    {"1ee1"sv, InvalidNumber, 1, 3},
    {"1e\n1"sv, InvalidNumber, 2, 0},
    {"1.5e+ 3"sv, InvalidNumber, 1, 6},
    {"[1e]"sv, InvalidNumber, 1, 4},
    {"{\"a\":-}"sv, InvalidNumber, 1, 7},
    {"\n\n  -x"sv, InvalidNumber, 3, 4},

    // --- number out of range: after the last byte of the number ---
    {"1e400"sv, OutOfRange, 1, 5},
    {"2e308"sv, OutOfRange, 1, 5},
    {"1e309"sv, OutOfRange, 1, 5},
    {"-1e400"sv, OutOfRange, 1, 6},
    {"1.8e308"sv, OutOfRange, 1, 7},
    {"1E+400"sv, OutOfRange, 1, 6},
    {"[1e400]"sv, OutOfRange, 1, 6},
    {"[1e400 ]"sv, OutOfRange, 1, 6},
    {"1e400\n"sv, OutOfRange, 1, 5},
    {"\n\n1e400"sv, OutOfRange, 3, 5},
    {"{\"a\":1e999}"sv, OutOfRange, 1, 10},
    {"1e2147483647"sv, OutOfRange, 1, 12},   // exponent fits in 32 bits, value overflows
    {"123456789012345678901e300"sv, OutOfRange, 1, 25},  // long significand
    {"12345678901234567890123e2147483647"sv, OutOfRange, 1, 34},  // e saturates at 2147483647
    {"0.5e309"sv, OutOfRange, 1, 7},
    // ... when the exponent overflows 32 bits: after the digit at which it overflowed
    {"-1e2147483648"sv, OutOfRange, 1, 13},
    {"1e2147483648"sv, OutOfRange, 1, 12},
    {"1e21474836480"sv, OutOfRange, 1, 12},
    {"1e+21474836489999"sv, OutOfRange, 1, 13},
    {"1e99999999999999"sv, OutOfRange, 1, 12},
    {"[1e99999999999999]"sv, OutOfRange, 1, 13},
    {"0.1e2147483648"sv, OutOfRange, 1, 14},
    {"1e000000000000002147483648"sv, OutOfRange, 1, 26},

    // --- control character in a string ---
    {"\"a\tb\""sv, ControlCharacter, 1, 3},
    {"\"\n\""sv, ControlCharacter, 2, 0},
    {"\"abc\n"sv, ControlCharacter, 2, 0},       // raw LF at the end of the first line
    {"\"abc\ndef\""sv, ControlCharacter, 2, 0},
    {"\"\0\""sv, ControlCharacter, 1, 2},
    {"\"\x01\""sv, ControlCharacter, 1, 2},
    {"\"\x1f\""sv, ControlCharacter, 1, 2},
    {"\"\r\""sv, ControlCharacter, 1, 2},          // CR inside a string is a control character
    {"\"\x08\""sv, ControlCharacter, 1, 2},
    {"\"\x0c\""sv, ControlCharacter, 1, 2},
    {"{\"a\x01\":1}"sv, ControlCharacter, 1, 4},  // in a key
    {"[\"ok\",\"\x7f\t\"]"sv, ControlCharacter, 1, 9},
    {"\"\xc3\xa9\t\""sv, ControlCharacter, 1, 4},
    {"\n\n\"\r"sv, ControlCharacter, 3, 2},

    // --- key must be a string ---
    {"{1:2}"sv, KeyMustBeString, 1, 2},
    {"{a:1}"sv, KeyMustBeString, 1, 2},
    {"{'a':1}"sv, KeyMustBeString, 1, 2},
    {"{,}"sv, KeyMustBeString, 1, 2},
    {"{]"sv, KeyMustBeString, 1, 2},
    {"{null:1}"sv, KeyMustBeString, 1, 2},
    {"{ \n x"sv, KeyMustBeString, 2, 2},
    {"{\"a\":1,2:3}"sv, KeyMustBeString, 1, 8},
    {"{\"a\":1, x}"sv, KeyMustBeString, 1, 9},
    {"{\"a\":1,,}"sv, KeyMustBeString, 1, 8},
    {"{\"a\":1,\n]"sv, KeyMustBeString, 2, 1},

    // --- lone leading surrogate in hex escape: after the fourth digit ---
    {"\"\\uDC00\""sv, LoneSurrogate, 1, 7},
    {"\"\\uDFFF\""sv, LoneSurrogate, 1, 7},
    {"\"\\udc00\""sv, LoneSurrogate, 1, 7},
    {"\"ab\\uDE00cd\""sv, LoneSurrogate, 1, 9},
    {"\"\\uD800\\u0041\""sv, LoneSurrogate, 1, 13},
    {"\"\\uD800\\uD800\""sv, LoneSurrogate, 1, 13},
    {"\"\\uDBFF\\uDBFF\""sv, LoneSurrogate, 1, 13},
    {"\"\\uDBFF\\uE000\""sv, LoneSurrogate, 1, 13},
    {"\"\\uD800\\uDBFF\""sv, LoneSurrogate, 1, 13},
    {"\"\\uD800\\u0000\""sv, LoneSurrogate, 1, 13},
    {"{\"\\uDC00\":1}"sv, LoneSurrogate, 1, 8},
    {"\"\\uDC00"sv, LoneSurrogate, 1, 7},   // decided before the end of the text matters

    // --- trailing comma ---
    {"[1,]"sv, TrailingComma, 1, 4},
    {"{\"a\":1,}"sv, TrailingComma, 1, 8},
    {"[1, \n ]"sv, TrailingComma, 2, 2},
    {"[1,\n]"sv, TrailingComma, 2, 1},
    {"[[],]"sv, TrailingComma, 1, 5},
    {"{\"a\":1,\r\n}"sv, TrailingComma, 2, 1},
    {"{\"a\":{\"b\":[1,\t]}}"sv, TrailingComma, 1, 15},

    // --- trailing characters ---
    {"1 2"sv, TrailingCharacters, 1, 3},
    {"[1]]"sv, TrailingCharacters, 1, 4},
    {"{\"a\":1}x"sv, TrailingCharacters, 1, 8},
    {"nullx"sv, TrailingCharacters, 1, 5},
    {"truefalse"sv, TrailingCharacters, 1, 5},
    {"true false"sv, TrailingCharacters, 1, 6},
    {"1x"sv, TrailingCharacters, 1, 2},
    {"0x10"sv, TrailingCharacters, 1, 2},
    {"1.5.3"sv, TrailingCharacters, 1, 4},
    {"-0-"sv, TrailingCharacters, 1, 3},
    {"1e5e5"sv, TrailingCharacters, 1, 4},
    {"1e5.0"sv, TrailingCharacters, 1, 4},
    {"0 1"sv, TrailingCharacters, 1, 3},
    {"0\n1"sv, TrailingCharacters, 2, 1},
    {"\"a\"\"b\""sv, TrailingCharacters, 1, 4},
    {"{}{}"sv, TrailingCharacters, 1, 3},
    {"[],"sv, TrailingCharacters, 1, 3},
    {"1\n\n2"sv, TrailingCharacters, 3, 1},
    {"1\r\n\r2"sv, TrailingCharacters, 2, 2},
    {"1\0"sv, TrailingCharacters, 1, 2},
    {"1 \f"sv, TrailingCharacters, 1, 3},
    {"[]\xef\xbb\xbf"sv, TrailingCharacters, 1, 3},
    {"\"\xc3\xa9\"\xc3\xa9"sv, TrailingCharacters, 1, 5},
    {"1}"sv, TrailingCharacters, 1, 2},

    // --- unexpected end of hex escape ---
    {"\"\\uD800\""sv, HexEscapeEnd, 1, 8},
    {"\"\\uD800x\""sv, HexEscapeEnd, 1, 8},
    {"\"\\uDBFFabc\""sv, HexEscapeEnd, 1, 8},
    {"\"\\uD800\\n\""sv, HexEscapeEnd, 1, 9},
    {"\"\\uDBFF\\U0041\""sv, HexEscapeEnd, 1, 9},
    {"\"\\uD800\\\\\""sv, HexEscapeEnd, 1, 9},
    {"\"\\uD800\n\""sv, HexEscapeEnd, 2, 0},   // the offending byte is an LF
    {"\"\\uD800\\\n\""sv, HexEscapeEnd, 2, 0},
    {"{\"\\uD83D\":1}"sv, HexEscapeEnd, 1, 9},
};
// clang-format on

struct NumberCase {
    std::string_view text;
    NumberRep rep;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0.0;
};

constexpr NumberCase U(std::string_view text, std::uint64_t value) {
    return {text, NumberRep::Unsigned, value, 0, 0.0};
}
constexpr NumberCase N(std::string_view text, std::int64_t value) {
    return {text, NumberRep::Negative, 0, value, 0.0};
}
constexpr NumberCase F(std::string_view text, double value) {
    return {text, NumberRep::Float, 0, 0, value};
}

inline constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
inline constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();

inline const NumberCase kNumberCases[] = {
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

struct ValueCase {
    std::string_view text;
    std::string_view dump;
};

inline const ValueCase kValueCases[] = {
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
    {"\"\\u0080\\u07FF\\u0800\\uFFFF\""sv,
     "\"\\xc2\\x80\\xdf\\xbf\\xe0\\xa0\\x80\\xef\\xbf\\xbf\""sv},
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
    {"{\"b\":1,\"a\":2,\"B\":3,\"\xc3\xa9\":4}"sv,
     "{\"B\":u3,\"a\":u2,\"b\":u1,\"\\xc3\\xa9\":u4}"sv},
    {"{\"ab\":1,\"a\":2,\"\":3}"sv, "{\"\":u3,\"a\":u2,\"ab\":u1}"sv},
    {"{\"a\":[1,2],\"b\":0,\"a\":{\"x\":1}}"sv, "{\"a\":{\"x\":u1},\"b\":u0}"sv},
    {"{\"a\":1,\"\\u0061\":2}"sv, "{\"a\":u2}"sv},  // equal after unescaping
    {"{\"a\\u0000\":1,\"a\":2}"sv, "{\"a\":u2,\"a\\x00\":u1}"sv},
    {"{\"~\":1,\"\\u007f\":2,\"\\u0080\":3,\"\xf0\x9f\x98\x80\":4,\"\\uFFFF\":5}"sv,
     "{\"~\":u1,\"\\x7f\":u2,\"\\xc2\\x80\":u3,\"\\xef\\xbf\\xbf\":u5,\"\\xf0\\x9f\\x98\\x80\":u4}"sv},
    {"{\"z\":1,\"y\":2,\"x\":3,\"y\":4,\"z\":5,\"w\":6}"sv,
     "{\"w\":u6,\"x\":u3,\"y\":u4,\"z\":u5}"sv},
    {"{\"k\":1,\"k\":2,\"k\":3,\"k\":[]}"sv, "{\"k\":[]}"sv},
    {"{\"b\":{\"d\":1,\"c\":2},\"a\":[{\"f\":1,\"e\":2}]}"sv,
     "{\"a\":[{\"e\":u2,\"f\":u1}],\"b\":{\"c\":u2,\"d\":u1}}"sv},
    {"{\"\\n\":\"\\u0001\"}"sv, "{\"\\x0a\":\"\\x01\"}"sv},
    {"{\"type\":\"turn.result\",\"result\":{\"ok\":true}}"sv,
     "{\"result\":{\"ok\":true},\"type\":\"turn.result\"}"sv},
};

struct DepthCase {
    std::string name;
    std::string text;
    bool ok;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
};

inline std::vector<DepthCase> depth_cases() {
    std::vector<DepthCase> cases;
    // Arrays: 127 nested read, 128 fail at the 128th bracket (column 128).
    cases.push_back({"arrays 127", repeat("[", 127) + repeat("]", 127), true});
    cases.push_back({"arrays 128", repeat("[", 128) + repeat("]", 128), false, 1, 128});
    cases.push_back({"arrays 128 unclosed", repeat("[", 128), false, 1, 128});
    cases.push_back({"arrays 200", repeat("[", 200) + repeat("]", 200), false, 1, 128});
    cases.push_back({"arrays 127 with a value", repeat("[", 127) + "1" + repeat("]", 127), true});
    cases.push_back({"arrays 127 and an empty object inside",
                     repeat("[", 127) + "{}" + repeat("]", 127), false, 1, 128});
    cases.push_back({"arrays 127 and an empty array inside",
                     repeat("[", 127) + "[]" + repeat("]", 127), false, 1, 128});
    // Objects nested through member values: {"a":{"a":...}}; each level is 5 bytes.
    cases.push_back({"objects 127", repeat("{\"a\":", 126) + "{}" + repeat("}", 126), true});
    cases.push_back(
        {"objects 127 with a value", repeat("{\"a\":", 127) + "1" + repeat("}", 127), true});
    cases.push_back(
        {"objects 128", repeat("{\"a\":", 127) + "{}" + repeat("}", 127), false, 1, 127 * 5 + 1});
    cases.push_back({"objects 128 with a value", repeat("{\"a\":", 128) + "1" + repeat("}", 128),
                     false, 1, 127 * 5 + 1});
    // One bracket per line: the 128th '[' is on line 128, column 1.
    cases.push_back(
        {"arrays 128 one per line", repeat("[\n", 128) + repeat("]", 128), false, 128, 1});
    cases.push_back({"arrays 128 with CR LF", repeat("[\r\n", 128), false, 128, 1});
    cases.push_back({"arrays 127 one per line", repeat("[\n", 127) + repeat("]\n", 127), true});
    // The budget is given back when a container closes: two sibling chains of 126 under one array.
    const std::string chain126 = repeat("[", 126) + repeat("]", 126);
    cases.push_back({"siblings 127", "[" + chain126 + "," + chain126 + "]", true});
    const std::string objchain126 = repeat("{\"k\":", 125) + "{}" + repeat("}", 125);
    cases.push_back(
        {"object siblings 127", "{\"x\":" + objchain126 + ",\"y\":" + objchain126 + "}", true});
    // Many shallow containers in a row never exhaust the budget.
    cases.push_back({"1000 empty arrays", "[" + repeat("[],", 999) + "[]]", true});
    cases.push_back({"1000 empty objects", "[" + repeat("{},", 999) + "{}]", true});
    cases.push_back(
        {"200 sibling chains of 127", "[" + repeat(chain126 + ",", 199) + chain126 + "]", true});
    // Mixed: arrays and objects alternating; the budget is shared.
    for (const std::size_t total : {127u, 128u}) {
        std::string text;
        std::string closing;
        std::size_t opener_at = 0;
        for (std::size_t i = 0; i < total; ++i) {
            opener_at = text.size();
            if (i % 2 == 0) {
                text += '[';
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
            c.column = opener_at + 1;
        }
        cases.push_back(c);
    }
    // Mixed the other way round, objects first, with white space in between.
    {
        std::string text;
        std::string closing;
        std::size_t opener_at = 0;
        for (std::size_t i = 0; i < 128; ++i) {
            opener_at = text.size();
            if (i % 3 != 2) {
                text += "{ \"k\" : ";
                closing.insert(0, " }");
            } else {
                text += "[ ";
                closing.insert(0, " ]");
            }
        }
        cases.push_back(
            {"mixed 128 objects first", text + "{}" + closing, false, 1, opener_at + 1});
    }
    return cases;
}

}  // namespace tavik::json::test
