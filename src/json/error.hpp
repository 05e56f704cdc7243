// The error record of the JSON reader and writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::json {

struct JsonError {
    std::string_view message;  // one of the reader's fixed texts (static storage)
    std::uint64_t line = 0;    // 1-based; 0 for a writer error
    std::uint64_t column = 0;  // byte column on that line; 0 for a writer error

    // "{message} at line {line} column {column}", or the message alone when line is 0.
    std::string text() const;
};

}  // namespace tavik::json
