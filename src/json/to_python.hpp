// Turning JSON values into Python objects through the json module's loads.
#pragma once

#include <span>
#include <vector>

#include "json/value.hpp"
#include "lib/error_record.hpp"

namespace tavik::json {

// Writes the value as compact JSON and hands the text to json.loads, looked
// up afresh on every call, so a replaced json.loads takes effect at once.
PyOutcome json_to_py(const Node& value);
PyOutcome json_to_py(const JsonValue& value);
// The values as one JSON array (a list with the stock json.loads).
PyOutcome json_to_py(std::span<const JsonValue> values);
// The same, but releases the values as soon as their text is written, so
// that a large event list and its text are not held next to the Python objects.
PyOutcome json_to_py(std::vector<JsonValue>&& values);

}  // namespace tavik::json
