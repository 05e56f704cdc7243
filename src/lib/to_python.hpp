// Turning JSON values into Python objects through the json module's loads.
#pragma once

#include "json/value.hpp"
#include "lib/error_record.hpp"
#include "support/byte_buffer.hpp"

namespace tavik {

// Writes the value as compact JSON and hands the text to json.loads, looked
// up afresh on every call, so a replaced json.loads takes effect at once.
PyOutcome json_to_py(const json::Node& value);
PyOutcome json_to_py(const json::JsonValue& value);
// Hands text that the writer has already produced (a sequence of events,
// written as they were read) to json.loads in the same way.
PyOutcome json_text_to_py(ByteBuffer&& text);

}  // namespace tavik
