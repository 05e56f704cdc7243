// Interpreting what a run printed: strict UTF-8, one JSON document per line,
// the last turn.result payload. Pure C++, so it can be fuzzed without Python.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "support/expected.hpp"

namespace tavik {

struct AgentOutput {
    // Every line that parsed, in order (only when events are kept).
    std::vector<json::JsonValue> events;
    // Holds the document of the last turn.result event when events are not kept.
    json::JsonValue payload_document;
    // The "result" member of the last turn.result event that has one; it
    // points into `events` or `payload_document`, whose arenas do not move.
    const json::Node* payload = nullptr;
};

// Fails with the full message of the RuntimeError to raise.
Expected<AgentOutput, std::string> read_agent_output(std::string_view bytes, bool keep_events);

// "invalid utf-8 sequence of N bytes from index M" or
// "incomplete utf-8 byte sequence from index M", or nothing when valid.
std::string describe_invalid_utf8(std::string_view bytes);

}  // namespace tavik
