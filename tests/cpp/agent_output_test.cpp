// Reading a run's output as run() reads it, in the output's own memory: the
// exact messages of an unusable output, the exact events text, and every
// case held against the model of tests/models/agent_output_model.hpp, with
// and without the events. The events text is written behind the line being
// read and leaves that memory when it would catch up with lines not yet read.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "models/agent_output_model.hpp"
#include "runner/agent_output.hpp"
#include "support/byte_buffer.hpp"

namespace {

using tavik::ByteBuffer;
using tavik::runner::AgentOutput;

// Copies the text into a fresh buffer, because read_agent_output takes the buffer over and may
// write the events into it. The caller's text stays intact for a second read and for failure
// messages.
tavik::Expected<AgentOutput, std::string> read(std::string_view text, bool keep_events) {
    ByteBuffer bytes(0);
    bytes.append(text);
    return tavik::runner::read_agent_output(std::move(bytes), keep_events);
}

// Turns a value into its compact JSON, so that payloads from the reader and from the model are
// compared by content.
std::string written(const tavik::json::Node& value) {
    tavik::ByteBuffer text;
    tavik::json::write_json(value, text);
    return std::string(text.view());
}

// Runs the model once and holds both modes of read() to it. An ASSERT here leaves only this
// helper, so the calling test goes on with its next case.
void expect_as_model(const std::string& text) {
    const auto model = tavik::models::read_agent_output_model(text);
    const tavik::ByteBuffer events_text = model.events_text();
    for (const bool keep_events : {true, false}) {
        SCOPED_TRACE(keep_events ? "with the events" : "without the events");
        const auto output = read(text, keep_events);
        if (!model.error.empty()) {
            ASSERT_FALSE(output.has_value()) << text;
            EXPECT_EQ(output.error(), model.error);
            // A failed read has no payload or events text, so the comparisons below must not be
            // reached.
            continue;
        }
        ASSERT_TRUE(output.has_value()) << output.error();
        EXPECT_EQ(written(*output->payload), written(model.payload())) << text;
        EXPECT_EQ(output->events_text.view(), keep_events ? events_text.view() : "") << text;
    }
}

// Whether the events text took over the memory that held the output.
bool events_stay_in_place(const std::string& text) {
    ByteBuffer bytes(0);
    bytes.append(text);
    // The address has to be taken before the move, after which the buffer no longer owns that
    // memory. A failed read also answers false, so callers check the same text with
    // expect_as_model as well.
    const char* const memory = bytes.data();
    const auto output = tavik::runner::read_agent_output(std::move(bytes), true);
    return output && output->events_text.data() == memory;
}

// Its compact form drops four spaces, 37 bytes against 41, so this line alone never makes the
// events text outgrow its input.
const char kResult[] = "{\"type\": \"turn.result\", \"result\": [1, 2]}";

struct FailureCase {
    std::string_view output;
    std::string_view message;
};

// Invalid UTF-8 outranks a usable result: the first line of the first case is 33 bytes plus its
// LF, so the bad byte is at index 34. An incomplete sequence at the very end has its own wording.
// In the other cases no line both reads as JSON and is an object with the exact type and a result.
const FailureCase kFailures[] = {
    {"{\"type\":\"turn.result\",\"result\":1}\n\xFF",
     "invalid UTF-8 output: invalid utf-8 sequence of 1 bytes from index 34"},
    {"\xE2\x82\x41", "invalid UTF-8 output: invalid utf-8 sequence of 2 bytes from index 0"},
    {"abc\xF0\x9F\x98z", "invalid UTF-8 output: invalid utf-8 sequence of 3 bytes from index 3"},
    {"1234567\xE2\x82", "invalid UTF-8 output: incomplete utf-8 byte sequence from index 7"},
    {"not json \xC3(\n", "invalid UTF-8 output: invalid utf-8 sequence of 1 bytes from index 9"},
    {"", "codex output missing turn.result payload"},
    {"\n\n", "codex output missing turn.result payload"},
    {"banner\n[1]\n{\"type\": \"item\"}\n", "codex output missing turn.result payload"},
    {"{\"type\": \"turn.result\"}\n", "codex output missing turn.result payload"},
    {"{\"type\": \"Turn.result\", \"result\": 1}", "codex output missing turn.result payload"},
    {"{\"type\": \"turn.result \", \"result\": 1}", "codex output missing turn.result payload"},
    {"{\"type\": [\"turn.result\"], \"result\": 1}", "codex output missing turn.result payload"},
    {"{\"type\": \"turn.result\", \"result\": 1e400}", "codex output missing turn.result payload"},
    {"\xEF\xBB\xBF{\"type\": \"turn.result\", \"result\": 1}",
     "codex output missing turn.result payload"},
};

TEST(AgentOutput, UnusableOutputsFailWithTheirMessage) {
    for (const FailureCase& c : kFailures) {
        for (const bool keep_events : {true, false}) {
            const auto output = read(c.output, keep_events);
            ASSERT_FALSE(output.has_value()) << c.message;
            EXPECT_EQ(output.error(), c.message) << "events kept: " << keep_events;
        }
        // Holds the model to the same table, so that it cannot drift from the literal messages.
        expect_as_model(std::string(c.output));
    }
}

TEST(AgentOutput, EventsTextIsTheCompactArrayOfTheLinesThatRead) {
    // "banner", the blank line and "1 2" are left out. White space around a value, extra CRs
    // included, does not spoil a line.
    const std::string text =
        "banner\n{\"b\": 1, \"a\": [true, null]}\r\n\n  7\t\n1 2\n\"x\"\r\r\n"
        "{\"type\": \"turn.result\", \"result\": {\"x\": 1e5}}";
    const auto output = read(text, true);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->events_text.view(),
              "[{\"a\":[true,null],\"b\":1},7,\"x\",{\"result\":{\"x\":100000.0},\"type\":\"turn."
              "result\"}]");
    EXPECT_EQ(written(*output->payload), "{\"x\":100000.0}");
    const auto without = read(text, false);
    ASSERT_TRUE(without.has_value()) << without.error();
    EXPECT_EQ(without->events_text.size(), 0u);
    EXPECT_EQ(written(*without->payload), "{\"x\":100000.0}");
    expect_as_model(text);
}

TEST(AgentOutput, TheLastTurnResultWithAResultGivesThePayload) {
    // Only the first two lines qualify, and the later one wins. The others lack a result, hold a
    // number out of range, differ in case or wrap the object in an array.
    const std::string text =
        "{\"type\": \"turn.result\", \"result\": 1}\n"
        "{\"type\": \"turn.result\", \"result\": 2}\n"
        "{\"type\": \"turn.result\"}\n"
        "{\"type\": \"turn.result\", \"result\": 1e400}\n"
        "{\"type\": \"Turn.result\", \"result\": 3}\n"
        "[{\"type\": \"turn.result\", \"result\": 4}]\n";
    for (const bool keep_events : {true, false}) {
        const auto output = read(text, keep_events);
        ASSERT_TRUE(output.has_value()) << output.error();
        EXPECT_EQ(written(*output->payload), "2") << "events kept: " << keep_events;
    }
    // A null result is a payload, unlike a missing one.
    const auto null_result = read("{\"type\": \"turn.result\", \"result\": null}\nbanner", false);
    ASSERT_TRUE(null_result.has_value()) << null_result.error();
    EXPECT_TRUE(null_result->payload->is_null());
    expect_as_model(text);
}

TEST(AgentOutputInPlace, CompactTextStaysBehindTheLines) {
    const std::string text =
        std::string("banner\n{\"type\": \"a\", \"n\": 1}\r\n") + kResult + "\n";
    expect_as_model(text);
    EXPECT_TRUE(events_stay_in_place(text));
}

// The first line takes 10 bytes with its LF, but "[[100000.0,100000.0]" takes 20, which would
// overwrite the unread "[2e5]".
TEST(AgentOutputInPlace, TextLongerThanItsLineMovesOut) {
    // 1e5 is written 100000.0, and the first event also takes the "[".
    const std::string text = std::string("[1e5,1e5]\n[2e5]\n") + kResult;
    expect_as_model(text);
    EXPECT_FALSE(events_stay_in_place(text));
    // Here the growth comes on the last line, after the result.
    expect_as_model(std::string(kResult) + "\n1e9\n");
    // The spaces shift the border byte by byte: the first event ends at byte 17 while 12 + spaces
    // bytes are read, level at 5 spaces. After the second it is 32 against 22 + spaces, level at
    // 10.
    for (int spaces = 0; spaces < 12; ++spaces) {
        expect_as_model("{\"x\":[1e5]}" + std::string(spaces, ' ') + "\n{\"y\":1e5}\n" + kResult);
    }
}

// Each event sheds five spaces, so the gap to the unread lines widens with every line.
TEST(AgentOutputInPlace, ManyEventsAndLeadingBlankLines) {
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "{\"type\": \"item\", \"i\": " + std::to_string(i) + ", \"f\": 0.5}\n";
    expect_as_model(text + kResult + "\n");
    EXPECT_TRUE(events_stay_in_place(text + kResult + "\n"));
    expect_as_model("\n\n" + std::string(kResult));
}

}  // namespace
