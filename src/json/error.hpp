// The error record of the JSON reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::json {

// What went wrong in a read. Each code has one fixed message, which users
// see in the text of the error.
enum class JsonErrorCode : std::uint8_t {
    EofValue,
    EofList,
    EofObject,
    EofString,
    ExpectedColon,
    ExpectedCommaBracket,
    ExpectedCommaBrace,
    ExpectedIdent,
    ExpectedValue,
    InvalidEscape,
    InvalidNumber,
    OutOfRange,
    ControlCharacter,
    KeyMustBeString,
    LoneSurrogate,
    TrailingComma,
    TrailingCharacters,
    HexEscapeEnd,
    RecursionLimit,  // the last code: kJsonErrorCodes counts from here
};

inline constexpr std::size_t kJsonErrorCodes =
    static_cast<std::size_t>(JsonErrorCode::RecursionLimit) + 1;

// The message of a code (static storage).
std::string_view message_of(JsonErrorCode code) noexcept;

// A code and the byte offset where the read failed. Line and column are
// worked out from the text only when they are asked for, so a failed read
// costs no line counting; the record refers to the text it was read from and
// must not outlive it.
struct JsonError {
    JsonErrorCode code = JsonErrorCode::EofValue;
    std::size_t offset = 0;   // 0 to source.size()
    std::string_view source;  // the text that was read

    std::string_view message() const noexcept { return message_of(code); }
    // 1 plus the line feeds before the offset.
    std::uint64_t line() const noexcept;
    // Bytes between the last line feed before the offset and the offset.
    std::uint64_t column() const noexcept;
    // "{message} at line {line} column {column}".
    std::string text() const;
};

}  // namespace tavik::json
