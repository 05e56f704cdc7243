// Reading the agent's output in its own memory: the events text is written
// behind the line being read, and leaves that memory when it would catch up
// with lines not yet read. Either way it is exactly the text of a view read.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runner/agent_output.hpp"
#include "support/byte_buffer.hpp"

namespace {

using tavik::ByteBuffer;
using tavik::runner::read_agent_output;

void expect_same_as_view(const std::string& text) {
    const auto expected = read_agent_output(std::string_view(text), true);
    ByteBuffer bytes(0);
    bytes.append(text);
    const auto output = read_agent_output(std::move(bytes), true);
    ASSERT_EQ(output.has_value(), expected.has_value()) << text;
    if (!output) {
        EXPECT_EQ(output.error(), expected.error());
        return;
    }
    EXPECT_EQ(output->events_text.view(), expected->events_text.view()) << text;
    EXPECT_TRUE(*output->payload == *expected->payload) << text;
}

const char kResult[] = "{\"type\": \"turn.result\", \"result\": [1, 2]}";

TEST(AgentOutputInPlace, CompactTextStaysBehindTheLines) {
    expect_same_as_view(std::string("banner\n{\"type\": \"a\", \"n\": 1}\r\n") + kResult + "\n");
}

TEST(AgentOutputInPlace, TextLongerThanItsLineMovesOut) {
    // 1e5 is written 100000.0, and the first event also takes the "[".
    expect_same_as_view(std::string("[1e5,1e5]\n[2e5]\n") + kResult);
    expect_same_as_view(std::string(kResult) + "\n1e9\n");
    for (int spaces = 0; spaces < 12; ++spaces) {
        expect_same_as_view("{\"x\":[1e5]}" + std::string(spaces, ' ') + "\n{\"y\":1e5}\n" +
                            kResult);
    }
}

TEST(AgentOutputInPlace, FailuresAreThoseOfAView) {
    expect_same_as_view("no json here\n");
    expect_same_as_view("{\"type\": \"turn.result\"}\n");
    expect_same_as_view(std::string(kResult) + "\n\xC3(\n");
}

TEST(AgentOutputInPlace, ManyLinesAndAnEmptyEventList) {
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "{\"type\": \"item\", \"i\": " + std::to_string(i) + ", \"f\": 0.5}\n";
    expect_same_as_view(text + kResult + "\n");
    expect_same_as_view("\n\n" + std::string(kResult));
}

}  // namespace
