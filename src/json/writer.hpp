// The JSON writer: compact text (no white space) appended to a buffer.
#pragma once

#include <span>

#include "json/error.hpp"
#include "json/text_buffer.hpp"
#include "json/value.hpp"
#include "support/expected.hpp"

namespace tavik::json {

Expected<void, JsonError> write_json(const Node& value, TextBuffer& buffer);
Expected<void, JsonError> write_json(const JsonValue& value, TextBuffer& buffer);
// The values as one array: "[", the values separated by ",", "]".
Expected<void, JsonError> write_json(std::span<const JsonValue> values, TextBuffer& buffer);

}  // namespace tavik::json
