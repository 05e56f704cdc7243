#include "lib/run.hpp"

#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "lib/agent_failure.hpp"
#include "lib/to_python.hpp"
#include "runner/agent_output.hpp"
#include "runner/run_command.hpp"
#include "support/utf8.hpp"

namespace tavik {
namespace {

PyOutcome pair_of(PyRef first, PyRef second) {
    PyRef tuple = PyRef::steal(PyTuple_New(2));
    if (!tuple) return fail_pending();
    if (PyTuple_SetItem(tuple.get(), 0, first.release()) < 0) return fail_pending();
    if (PyTuple_SetItem(tuple.get(), 1, second.release()) < 0) return fail_pending();
    return tuple;
}

// The canned text of TAVIK_FAKE_RESULT, or null when the variable is unset.
const char* fake_result_text() {
    const char* fake = std::getenv("TAVIK_FAKE_RESULT");
    return fake && is_valid_utf8(fake) ? fake : nullptr;
}

PyOutcome fake_result(std::string_view text) {
    Expected<json::JsonValue, json::JsonError> value = json::parse_json(text);
    if (!value) {
        return fail(ExceptionKind::RuntimeError,
                    "invalid TAVIK_FAKE_RESULT: " + value.error().text());
    }
    PyOutcome result = json_to_py(value.value());
    if (!result) return result;
    return pair_of(std::move(result).value(), PyRef::borrow(Py_None));
}

}  // namespace

PyOutcome run_operation(const std::string& prompt, Flag json_events, Flag json_result) {
    const bool events_on = json_events != Flag::False;
    const bool result_on = json_result != Flag::False;

    if (const char* fake = fake_result_text()) return fake_result(fake);

    Vector<std::string> arguments;
    arguments.reserve(3);
    if (events_on) arguments.emplace_back("--json-events");
    if (result_on) arguments.emplace_back("--json-result");
    arguments.push_back(prompt);

    // The interpreter lock stays held while the agent runs, on purpose: no
    // other Python thread runs until the agent has exited, so calls from
    // several threads are served one after another, and nothing can change
    // the environment between the reading of TAVIK_BIN and the start.
    auto command = runner::run_command(arguments);
    if (!command) return agent_failure(std::move(command).error());

    Expected<runner::AgentOutput, std::string> output = [&] {
        ByteBuffer bytes = std::move(command.value().stdout);
        return runner::read_agent_output(std::move(bytes), events_on);
    }();  // the raw output (what the events text did not take over) is released here
    if (!output) return fail(ExceptionKind::RuntimeError, std::move(output).error());

    PyOutcome result = json_to_py(*output->payload);
    if (!result) return result;
    if (!events_on) return pair_of(std::move(result).value(), PyRef::borrow(Py_None));

    PyOutcome events = json_text_to_py(std::move(output->events_text));
    if (!events) return events;
    return pair_of(std::move(result).value(), std::move(events).value());
}

}  // namespace tavik
