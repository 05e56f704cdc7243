// The error record of the JSON reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::json {

// A fixed message and the byte offset where the read failed. Line and column
// are worked out from the text only when they are asked for, so a failed read
// costs no line counting; the record refers to the text it was read from and
// must not outlive it.
struct JsonError {
    std::string_view message;  // one of the reader's fixed texts (static storage)
    std::size_t offset = 0;    // 0 to source.size()
    std::string_view source;   // the text that was read

    // 1 plus the line feeds before the offset.
    std::uint64_t line() const noexcept;
    // Bytes between the last line feed before the offset and the offset.
    std::uint64_t column() const noexcept;
    // "{message} at line {line} column {column}".
    std::string text() const;
};

}  // namespace tavik::json
