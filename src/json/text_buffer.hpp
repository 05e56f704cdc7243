// The buffer the writer appends its text to: the shared growable byte buffer,
// which never zero-fills the space it is about to overwrite.
#pragma once

#include "support/byte_buffer.hpp"

namespace tavik::json {

using TextBuffer = tavik::ByteBuffer;

}  // namespace tavik::json
