// The JSON reader: one complete text in, one document or one error out.
#pragma once

#include <cstdint>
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
    Expected<JsonValue, JsonError> parse(std::string_view text);
    // The same, but reads into `document`, reusing its memory; on failure
    // the document is left null.
    Expected<void, JsonError> parse_into(std::string_view text, JsonValue& document);

    // A remembered key order: an object read with these keys in this order
    // (the events of one stream share a few layouts) takes its sorted order
    // from here instead of sorting. Only short keys are remembered, so the
    // key itself is kept: its size and its bytes as three words.
    struct KeyOrder {
        static constexpr std::size_t kKeys = 16;
        static constexpr std::size_t kKeyBytes = 24;
        std::uint64_t signature = 0;
        std::size_t count = 0;  // 0: the slot is empty
        std::uint8_t sizes[kKeys];
        std::uint8_t order[kKeys];       // position read of each member, in sorted order
        std::uint64_t words[3 * kKeys];  // bytes 0-7, 8-15 and 16-23 of each key, in the order read
    };

private:
    std::vector<Node> nodes_;           // elements and members of the open containers
    std::vector<char> unescaped_;       // the string being unescaped
    std::vector<KeyOrder> key_orders_;  // a small hash table, allocated when first needed
};

// Reads `text`, which must hold exactly one JSON value, optionally surrounded
// by white space (space, tab, LF, CR).
Expected<JsonValue, JsonError> parse_json(std::string_view text);

}  // namespace tavik::json
