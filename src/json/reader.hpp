// The JSON reader: one complete text in, one document or one error out.
#pragma once

#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"
#include "support/expected.hpp"

namespace tavik::json {

// Holds the scratch space of a read, so that reading many texts in a row
// (one per output line) reuses it instead of allocating it again.
class Reader {
public:
    Reader() noexcept;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // A failure refers to `text` (see JsonError).
    Expected<JsonValue, JsonError> parse(std::string_view text);
    // The same, but reads into `document`, reusing its memory; on failure
    // the document is left null.
    Expected<void, JsonError> parse_into(std::string_view text, JsonValue& document);

private:
    std::vector<Node> nodes_;      // elements and members of the open containers
    std::vector<char> unescaped_;  // the string being unescaped
};

// Reads `text`, which must hold exactly one JSON value, optionally surrounded
// by white space (space, tab, LF, CR). A failure refers to `text`.
Expected<JsonValue, JsonError> parse_json(std::string_view text);

}  // namespace tavik::json
