// Fuzz target for the reading of an agent's output: any bytes as the whole
// standard output of a run, read once keeping the events and once not.
//
// Held against a model built here from the documented rules (its own UTF-8
// validator and line splitter; the JSON reader, fuzzed on its own, reads the
// lines): invalid UTF-8 gives exactly the "invalid UTF-8 output: " message
// with the offset and length of the first bad sequence; otherwise the events
// are the lines that read, in order, never more than there are lines; the
// call succeeds exactly when some object with "type" "turn.result" has a
// "result", and then the payload is the "result" member of the last such
// event, held in the document the output keeps for it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "runner/agent_output.hpp"

using tavik::json::JsonValue;
using tavik::json::Node;

namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 output: ";
constexpr std::string_view kMissingPayload = "codex output missing turn.result payload";

std::vector<std::string_view> split_lines(std::string_view text) {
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

const Node* turn_result_payload(const Node& event) {
    if (!event.is_object()) return nullptr;
    const Node* type = tavik::json::get_member(event, "type");
    if (!type || !type->is_string() || type->as_string() != "turn.result") return nullptr;
    return tavik::json::get_member(event, "result");
}

struct ModelOutput {
    std::vector<JsonValue> events;
    std::size_t lines = 0;
    long payload_event = -1;  // index into events of the last turn.result with a result
};

ModelOutput model(std::string_view text) {
    ModelOutput expected;
    const std::vector<std::string_view> lines = split_lines(text);
    expected.lines = lines.size();
    for (std::string_view line : lines) {
        auto parsed = tavik::json::parse_json(line);
        if (!parsed) continue;
        if (turn_result_payload(parsed->root())) {
            expected.payload_event = static_cast<long>(expected.events.size());
        }
        expected.events.push_back(std::move(*parsed));
    }
    return expected;
}

std::size_t count_lf(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

void check_read(std::string_view text, bool keep_events) {
    const auto output = tavik::runner::read_agent_output(text, keep_events);

    if (const auto fault = fuzz::first_utf8_fault(text)) {
        const std::string detail =
            fault->incomplete
                ? "incomplete utf-8 byte sequence from index " + std::to_string(fault->index)
                : "invalid utf-8 sequence of " + std::to_string(fault->length) +
                      " bytes from index " + std::to_string(fault->index);
        const std::string message = std::string(kInvalidUtf8) + detail;
        FUZZ_CHECK(!output.has_value(), "output with invalid UTF-8 was read (%s)", detail.c_str());
        FUZZ_CHECK(output.error() == message, "message \"%s\", expected \"%s\"",
                   output.error().c_str(), message.c_str());
        return;
    }
    if (!output) {
        FUZZ_CHECK(output.error().substr(0, kInvalidUtf8.size()) != kInvalidUtf8,
                   "valid UTF-8 refused: %s", output.error().c_str());
    }

    const ModelOutput expected = model(text);
    if (expected.payload_event < 0) {
        FUZZ_CHECK(!output.has_value(), "a payload found where no turn.result event has one");
        FUZZ_CHECK(output.error() == kMissingPayload, "message \"%s\"", output.error().c_str());
        return;
    }
    FUZZ_CHECK(output.has_value(), "no payload, but event %ld carries one: %s",
               expected.payload_event, output.error().c_str());
    FUZZ_CHECK(output->payload != nullptr, "a read output without a payload");
    const Node& expected_payload = *turn_result_payload(
        expected.events[static_cast<std::size_t>(expected.payload_event)].root());
    FUZZ_CHECK(*output->payload == expected_payload,
               "the payload is not that of the last turn.result");

    FUZZ_CHECK(turn_result_payload(output->payload_document.root()) == output->payload,
               "the payload is not the result member of the document kept for it");
    if (!keep_events) {
        FUZZ_CHECK(output->events_text.size() == 0,
                   "%zu bytes of events kept when none were asked for", output->events_text.size());
        return;
    }
    FUZZ_CHECK(expected.events.size() <= count_lf(text) + 1, "%zu events from %zu line feeds",
               expected.events.size(), count_lf(text));
    // The events arrive as the text of one array: exactly the model's
    // events written in order.
    tavik::json::TextBuffer written;
    tavik::json::write_json(expected.events, written);
    FUZZ_CHECK(output->events_text.view() == written.view(),
               "the events text differs from the model's");
}

// Reading the output in its own memory (as run() does) gives exactly what
// reading a view of it gives.
void check_in_place(std::string_view text, bool keep_events) {
    const auto expected = tavik::runner::read_agent_output(text, keep_events);
    tavik::ByteBuffer bytes(0);
    bytes.append(text);
    const auto output = tavik::runner::read_agent_output(std::move(bytes), keep_events);
    FUZZ_CHECK(output.has_value() == expected.has_value(), "read in place: %s",
               output ? "succeeds where the view fails" : output.error().c_str());
    if (!output) {
        FUZZ_CHECK(output.error() == expected.error(), "in place \"%s\", view \"%s\"",
                   output.error().c_str(), expected.error().c_str());
        return;
    }
    FUZZ_CHECK(*output->payload == *expected->payload, "in place, another payload");
    FUZZ_CHECK(output->events_text.view() == expected->events_text.view(),
               "in place, another events text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_read(text, true);
    check_read(text, false);
    check_in_place(text, true);
    check_in_place(text, false);
    return 0;
}
