// The JSON writer: compact text (no white space) appended to a buffer. Every
// value model can be written, so writing cannot fail (short of memory).
#pragma once

#include "json/value.hpp"
#include "support/byte_buffer.hpp"

namespace tavik::json {

void write_json(const Node& value, ByteBuffer& buffer);
void write_json(const JsonValue& value, ByteBuffer& buffer);

}  // namespace tavik::json
