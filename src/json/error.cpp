/*
 * Turns the code and byte offset of a failed read into the words and position that users see.
 * Nothing is cached: line() and column() each scan the source up to the offset on every call, and
 * text() calls both.
 */
#include "json/error.hpp"

#include <algorithm>

namespace tavik::json {

// The one table of the reader's messages: a code added without its text
// fails the build (-Wswitch).
std::string_view message_of(JsonErrorCode code) noexcept {
    switch (code) {
        case JsonErrorCode::EofValue: return "EOF while parsing a value";
        case JsonErrorCode::EofList: return "EOF while parsing a list";
        case JsonErrorCode::EofObject: return "EOF while parsing an object";
        case JsonErrorCode::EofString: return "EOF while parsing a string";
        case JsonErrorCode::ExpectedColon: return "expected `:`";
        case JsonErrorCode::ExpectedCommaBracket: return "expected `,` or `]`";
        case JsonErrorCode::ExpectedCommaBrace: return "expected `,` or `}`";
        case JsonErrorCode::ExpectedIdent: return "expected ident";
        case JsonErrorCode::ExpectedValue: return "expected value";
        case JsonErrorCode::InvalidEscape: return "invalid escape";
        case JsonErrorCode::InvalidNumber: return "invalid number";
        case JsonErrorCode::OutOfRange: return "number out of range";
        case JsonErrorCode::ControlCharacter:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case JsonErrorCode::KeyMustBeString: return "key must be a string";
        case JsonErrorCode::LoneSurrogate: return "lone leading surrogate in hex escape";
        case JsonErrorCode::TrailingComma: return "trailing comma";
        case JsonErrorCode::TrailingCharacters: return "trailing characters";
        case JsonErrorCode::HexEscapeEnd: return "unexpected end of hex escape";
        case JsonErrorCode::RecursionLimit: return "recursion limit exceeded";
    }
    // Reached only by a value that matches no enumerator; a default label in its place would
    // silence -Wswitch.
    return "unknown error";
}

std::uint64_t JsonError::line() const noexcept {
    // An offset equal to the size is valid and takes the whole text; a larger one would make
    // substr throw, which ends the program under noexcept.
    const std::string_view before = source.substr(0, offset);
    return 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
}

std::uint64_t JsonError::column() const noexcept {
    const std::string_view before = source.substr(0, offset);
    const std::size_t last = before.rfind('\n');
    // The extra 1 leaves out the line feed itself: in "[1\n2]" the reader fails on the 2 with
    // offset 4, the line feed is at 2, so the column is 4 - 2 - 1 = 1.
    return last == std::string_view::npos ? before.size() : before.size() - last - 1;
}

// The result owns its bytes, so it can be kept after the source is gone.
std::string JsonError::text() const {
    std::string out(message());
    out += " at line ";
    out += std::to_string(line());
    out += " column ";
    out += std::to_string(column());
    return out;
}

}  // namespace tavik::json
