// The reader's errors: the message of each code, the table of texts with
// their codes and positions, the text form of an error, and where runs of
// white space end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json_reader_cases.hpp"
#include "json_test_support.hpp"

namespace tavik::json::test {
namespace {

// The one place the messages are written again, on purpose: they are what
// users read (after "invalid TAVIK_FAKE_RESULT: "), so a changed text must
// fail here. Every code has its own text, and no value past the last code
// has one (a code added behind it without moving kJsonErrorCodes fails).
TEST(jsonReaderErrors, EveryCodeHasTheMessageUsersSee) {
    struct Case {
        JsonErrorCode code;
        std::string_view message;
    };
    const Case cases[] = {
        {EofValue, "EOF while parsing a value"},
        {EofList, "EOF while parsing a list"},
        {EofObject, "EOF while parsing an object"},
        {EofString, "EOF while parsing a string"},
        {ExpectedColon, "expected `:`"},
        {ExpectedCommaBracket, "expected `,` or `]`"},
        {ExpectedCommaBrace, "expected `,` or `}`"},
        {ExpectedIdent, "expected ident"},
        {ExpectedValue, "expected value"},
        {InvalidEscape, "invalid escape"},
        {InvalidNumber, "invalid number"},
        {OutOfRange, "number out of range"},
        {ControlCharacter, "control character (\\u0000-\\u001F) found while parsing a string"},
        {KeyMustBeString, "key must be a string"},
        {LoneSurrogate, "lone leading surrogate in hex escape"},
        {TrailingComma, "trailing comma"},
        {TrailingCharacters, "trailing characters"},
        {HexEscapeEnd, "unexpected end of hex escape"},
        {RecursionLimit, "recursion limit exceeded"},
    };
    ASSERT_EQ(std::size(cases), kJsonErrorCodes);
    for (std::size_t i = 0; i < kJsonErrorCodes; ++i) {
        EXPECT_EQ(cases[i].code, static_cast<JsonErrorCode>(i));
        EXPECT_EQ(message_of(cases[i].code), cases[i].message);
    }
    // Values past the last code all have the fallback text of the highest one.
    const std::string_view unknown = message_of(static_cast<JsonErrorCode>(0xff));
    for (std::size_t i = kJsonErrorCodes; i < 0xff; ++i) {
        EXPECT_EQ(message_of(static_cast<JsonErrorCode>(i)), unknown) << "value " << i;
    }
}

TEST(jsonReaderErrors, Table) {
    for (const ErrorCase& c : kErrorCases) {
        SCOPED_TRACE("text: " + printable(c.text));
        const auto result = parse_json(c.text);
        ASSERT_FALSE(result.has_value()) << "read as " << dump(*result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().line(), c.line);
        EXPECT_EQ(result.error().column(), c.column);
        EXPECT_EQ(result.error().text(), std::string(message_of(c.code)) + " at line " +
                                             std::to_string(c.line) + " column " +
                                             std::to_string(c.column));
    }
}

// Every code the reader has, bar the recursion limit (see the depth suite),
// occurs in the table.
TEST(jsonReaderErrors, TableCoversEveryCode) {
    for (std::size_t i = 0; i < kJsonErrorCodes; ++i) {
        const auto code = static_cast<JsonErrorCode>(i);
        if (code == RecursionLimit) continue;
        const bool present = std::any_of(std::begin(kErrorCases), std::end(kErrorCases),
                                         [&](const ErrorCase& c) { return c.code == code; });
        EXPECT_TRUE(present) << message_of(code);
    }
}

TEST(jsonReaderErrors, TextForm) {
    EXPECT_EQ(parse_json("1 2").error().text(), "trailing characters at line 1 column 3");
    EXPECT_EQ(parse_json("").error().text(), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(parse_json("{\n  \"a\": x\n}").error().text(), "expected value at line 2 column 8");
}

// Line and column come from the offset and the text the record refers to:
// an offset just after an LF is column 0 of the next line, CR is an ordinary
// byte, and the bytes after the offset do not count.
TEST(jsonReaderErrors, PositionFromTheOffset) {
    struct Case {
        std::string_view source;
        std::size_t offset;
        std::string_view text;
    };
    const Case cases[] = {
        {""sv, 0, "trailing comma at line 1 column 0"},
        {"ab\ncd\n"sv, 0, "trailing comma at line 1 column 0"},
        {"ab\ncd\n"sv, 2, "trailing comma at line 1 column 2"},
        {"ab\ncd\n"sv, 3, "trailing comma at line 2 column 0"},
        {"ab\ncd\n"sv, 5, "trailing comma at line 2 column 2"},
        {"ab\ncd\n"sv, 6, "trailing comma at line 3 column 0"},
        {"\r\n\r\nxy\nz"sv, 6, "trailing comma at line 3 column 2"},
        {"\n\n\n"sv, 2, "trailing comma at line 3 column 0"},
    };
    for (const Case& c : cases) {
        const JsonError error{TrailingComma, c.offset, c.source};
        EXPECT_EQ(error.text(), c.text) << printable(c.source) << " at " << c.offset;
    }
}

// Each EOF error of the table, with every proper prefix: the message of a
// prefix may differ, but every error reported at the end of a prefix must be
// an EOF one, and an EOF error is always at the end (line/column of the text length).
TEST(jsonReaderErrors, EofAlwaysAtTheEnd) {
    const std::string_view texts[] = {
        "{\"a\":[1,{\"b\":\"x\\u00e9\\uD83D\\uDE00\"},-1.5e-3,true,null]}"sv,
        "[\n\"a\\n\",\r\n{\"k\" :\t12345678901234567890123}\n]"sv,
    };
    for (const std::string_view text : texts) {
        ASSERT_TRUE(parse_json(text).has_value()) << printable(text);
        for (std::size_t length = 0; length < text.size(); ++length) {
            const std::string_view prefix = text.substr(0, length);
            SCOPED_TRACE("prefix: " + printable(prefix));
            const auto result = parse_json(prefix);
            if (result) {
                // Only a prefix that ends right after a complete top-level number can be valid;
                // none of these texts has one.
                ADD_FAILURE() << "prefix read as " << dump(*result);
                continue;
            }
            const JsonError& error = result.error();
            ASSERT_TRUE(error.code == EofValue || error.code == EofList ||
                        error.code == EofObject || error.code == EofString)
                << error.text();
            const std::size_t last_lf = prefix.rfind('\n');
            const std::uint64_t line = 1 + std::count(prefix.begin(), prefix.end(), '\n');
            const std::uint64_t column =
                last_lf == std::string_view::npos ? prefix.size() : prefix.size() - last_lf - 1;
            EXPECT_EQ(error.line(), line);
            EXPECT_EQ(error.column(), column);
        }
    }
}

// Runs of white space of every length up to past two blocks, the four bytes
// mixed, around every token: read as the same document as without them, and
// each run ends at its first other byte, also one that only looks like white
// space (form feed, vertical tab, a no-break space).
TEST(jsonReaderErrors, WhiteSpaceRunsEndAtTheirFirstOtherByte) {
    const char kBlanks[] = {' ', '\t', '\n', '\r'};
    const std::string_view kOthers[] = {"\f"sv, "\v"sv, "\xC2\xA0"sv, "x"sv};
    const std::string_view compact = "[1,{\"a\":[true,\"s\"]},null]"sv;
    const std::string expected = dump(*parse_json(compact));
    // "message at line L column C" for an error just after `text`.
    const auto at = [](std::string_view message, std::string_view text) {
        const std::size_t last_lf = text.rfind('\n');
        const std::size_t line = 1 + std::count(text.begin(), text.end(), '\n');
        const std::size_t column =
            last_lf == std::string_view::npos ? text.size() : text.size() - last_lf - 1;
        return std::string(message) + " at line " + std::to_string(line) + " column " +
               std::to_string(column);
    };
    std::mt19937 random(11);
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string run;
        for (std::size_t i = 0; i < length; ++i) run += kBlanks[random() % 4];
        SCOPED_TRACE("run: " + printable(run));
        std::string spaced = run;
        for (const char c : compact) {
            spaced += c;
            if (std::string_view("[{,:]}").find(c) != std::string_view::npos) spaced += run;
        }
        const auto whole = parse_json(spaced);
        ASSERT_TRUE(whole.has_value()) << whole.error().text();
        EXPECT_EQ(dump(*whole), expected);
        for (const std::string_view other : kOthers) {
            const std::string value = "[1," + run;   // a value must start here
            const std::string after = "true" + run;  // nothing may follow here
            const std::string first(other.substr(0, 1));
            EXPECT_EQ(parse_json(value + std::string(other) + "]").error().text(),
                      at(message_of(JsonErrorCode::ExpectedValue), value + first));
            EXPECT_EQ(parse_json(after + std::string(other)).error().text(),
                      at(message_of(JsonErrorCode::TrailingCharacters), after + first));
        }
    }
}

}  // namespace
}  // namespace tavik::json::test
