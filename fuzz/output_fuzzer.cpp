// Fuzz target for the reading of an agent's output: any bytes as the whole
// standard output of a run, read once keeping the events and once not, each
// time in the output's own memory as run() reads it.
//
// Held against the model of tests/models/agent_output_model.hpp (its own
// UTF-8 validator and line splitter; the JSON reader, fuzzed on its own,
// reads the lines): the same message on failure, else the same payload,
// held in the document the output keeps for it, and with the events exactly
// the model's events written as one array.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "models/agent_output_model.hpp"
#include "runner/agent_output.hpp"

namespace {

void check_read(std::string_view text, const tavik::models::AgentOutputModel& model,
                bool keep_events) {
    tavik::ByteBuffer bytes(0);
    bytes.append(text);
    const auto output = tavik::runner::read_agent_output(std::move(bytes), keep_events);
    if (!model.error.empty()) {
        FUZZ_CHECK(!output.has_value(), "read where the model fails with \"%s\"",
                   model.error.c_str());
        FUZZ_CHECK(output.error() == model.error, "message \"%s\", expected \"%s\"",
                   output.error().c_str(), model.error.c_str());
        return;
    }
    FUZZ_CHECK(output.has_value(), "no payload, but event %zu carries one: %s", model.payload_event,
               output.error().c_str());
    FUZZ_CHECK(output->payload != nullptr, "a read output without a payload");
    FUZZ_CHECK(*output->payload == model.payload(),
               "the payload is not that of the last turn.result");
    FUZZ_CHECK(
        tavik::models::turn_result_payload(output->payload_document.root()) == output->payload,
        "the payload is not the result member of the document kept for it");
    if (!keep_events) {
        FUZZ_CHECK(output->events_text.size() == 0,
                   "%zu bytes of events kept when none were asked for", output->events_text.size());
        return;
    }
    FUZZ_CHECK(output->events_text.view() == model.events_text().view(),
               "the events text differs from the model's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto model = tavik::models::read_agent_output_model(text);
    check_read(text, model, true);
    check_read(text, model, false);
    return 0;
}
