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

// The same array form, written one value at a time as the values arrive.
class SequenceWriter {
public:
    explicit SequenceWriter(TextBuffer& buffer) : buffer_(buffer) { buffer_.append('['); }
    Expected<void, JsonError> add(const Node& value) {
        if (count_++) buffer_.append(',');
        return write_json(value, buffer_);
    }
    void finish() { buffer_.append(']'); }
    std::size_t count() const noexcept { return count_; }

private:
    TextBuffer& buffer_;
    std::size_t count_ = 0;
};

}  // namespace tavik::json
