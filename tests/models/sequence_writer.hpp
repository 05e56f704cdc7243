// Values written as one JSON array ("[", the values separated by ",", "]"),
// each by the module's writer: the form in which a run hands its events to
// json.loads, for the tests, the fuzzers and the benchmark to write it apart
// from the reading of an output.
#pragma once

#include <span>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "support/byte_buffer.hpp"

namespace tavik::models {

// The array written one value at a time as the values arrive.
class SequenceWriter {
public:
    explicit SequenceWriter(ByteBuffer& buffer) : buffer_(buffer) { buffer_.append('['); }
    void add(const json::Node& value) {
        if (!first_) buffer_.append(',');
        first_ = false;
        json::write_json(value, buffer_);
    }
    void finish() { buffer_.append(']'); }

private:
    ByteBuffer& buffer_;
    bool first_ = true;
};

inline void write_sequence(std::span<const json::JsonValue> values, ByteBuffer& buffer) {
    SequenceWriter sequence(buffer);
    for (const json::JsonValue& value : values) sequence.add(value.root());
    sequence.finish();
}

}  // namespace tavik::models
