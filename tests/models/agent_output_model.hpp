// What a run's standard output reads as, worked out again plainly, as the
// oracle of the C++ tests and of the output fuzzer: the whole output strict
// UTF-8 (the UTF-8 model), lines ended by LF with one CR before it dropped
// and a non-empty rest after the last LF a line of its own, each line read
// alone with parse_json, every line that reads an event, and the payload the
// "result" member of the last turn.result event that has one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "models/sequence_writer.hpp"
#include "models/utf8_model.hpp"
#include "support/byte_buffer.hpp"

namespace tavik::models {

inline std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        std::size_t end = i;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The "result" member of an object whose "type" is the string turn.result.
inline const json::Node* turn_result_payload(const json::Node& event) {
    if (!event.is_object()) return nullptr;
    const json::Node* type = json::get_member(event, "type");
    if (!type || !type->is_string() || type->as_string() != "turn.result") return nullptr;
    return json::get_member(event, "result");
}

struct AgentOutputModel {
    // The message of the RuntimeError that the output raises, or empty.
    std::string error;
    std::vector<json::JsonValue> events;
    std::size_t payload_event = 0;  // the event that holds the payload, when there is no error

    const json::Node& payload() const { return *turn_result_payload(events[payload_event].root()); }
    // The events as one array, as json.loads is given them.
    ByteBuffer events_text() const {
        ByteBuffer text;
        write_sequence(events, text);
        return text;
    }
};

inline AgentOutputModel read_agent_output_model(std::string_view bytes) {
    AgentOutputModel model;
    if (const auto fault = first_utf8_fault(bytes)) {
        model.error = "invalid UTF-8 output: ";
        if (fault->incomplete) {
            model.error +=
                "incomplete utf-8 byte sequence from index " + std::to_string(fault->index);
        } else {
            model.error += "invalid utf-8 sequence of " + std::to_string(fault->length) +
                           " bytes from index " + std::to_string(fault->index);
        }
        return model;
    }
    const std::vector<std::string_view> lines = output_lines(bytes);
    bool found = false;
    for (std::string_view line : lines) {
        auto parsed = json::parse_json(line);
        if (!parsed) continue;
        if (turn_result_payload(parsed->root())) {
            model.payload_event = model.events.size();
            found = true;
        }
        model.events.push_back(std::move(*parsed));
    }
    if (!found) model.error = "codex output missing turn.result payload";
    return model;
}

}  // namespace tavik::models
