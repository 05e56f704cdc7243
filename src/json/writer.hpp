// The JSON writer: compact text (no white space) appended to a buffer. Every
// value model can be written, so writing cannot fail (short of memory).
#pragma once

#include <span>

#include "json/text_buffer.hpp"
#include "json/value.hpp"

namespace tavik::json {

void write_json(const Node& value, TextBuffer& buffer);
void write_json(const JsonValue& value, TextBuffer& buffer);
// The values as one array: "[", the values separated by ",", "]".
void write_json(std::span<const JsonValue> values, TextBuffer& buffer);

// The same array form, written one value at a time as the values arrive.
class SequenceWriter {
public:
    explicit SequenceWriter(TextBuffer& buffer) : buffer_(buffer) { buffer_.append('['); }
    void add(const Node& value) {
        if (!first_) buffer_.append(',');
        first_ = false;
        write_json(value, buffer_);
    }
    void finish() { buffer_.append(']'); }

private:
    TextBuffer& buffer_;
    bool first_ = true;
};

}  // namespace tavik::json
