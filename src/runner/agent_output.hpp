// Interpreting what a run printed: strict UTF-8, one JSON document per line,
// the last turn.result payload. Pure C++, so it can be fuzzed without Python.
#pragma once

#include <string>

#include "json/value.hpp"
#include "support/byte_buffer.hpp"
#include "support/expected.hpp"

namespace tavik::runner {

struct AgentOutput {
    // Every line that parsed, in order, written as one compact JSON array
    // (only when events are kept). Each event is written as soon as its line
    // is read, so the parsed documents never pile up.
    ByteBuffer events_text{0};
    // The document of the last turn.result event that has a "result" member,
    // and that member.
    json::JsonValue payload_document;
    const json::Node* payload = nullptr;
};

// Reads the collected output, taking it over; fails with the full message of
// the RuntimeError to raise. The events text is written into the output's
// own memory, behind the line being read (its pages are in place already,
// fresh ones would have to be zeroed first), and moves to a buffer of its own
// only if it ever catches up with the lines still to read.
Expected<AgentOutput, std::string> read_agent_output(ByteBuffer&& bytes, bool keep_events);

}  // namespace tavik::runner
