// One Reader for many texts: the same answers as fresh reads, in any order,
// with no scratch left over from a failed read, and values that outlive
// later reads and the Reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json_reader_cases.hpp"
#include "json_test_support.hpp"

namespace tavik::json::test {
namespace {

std::vector<std::string> reuse_texts() {
    std::vector<std::string> texts;
    for (const ErrorCase& c : kErrorCases) texts.emplace_back(c.text);
    for (const NumberCase& c : kNumberCases) texts.emplace_back(c.text);
    for (const ValueCase& c : kValueCases) texts.emplace_back(c.text);
    // Errors in the middle of escaped strings, arrays and objects, each
    // followed by texts that would show left-over scratch.
    const char* extra[] = {
        "\"abc\\n\\u00e9\\x",
        "\"\\n\"",
        "\"long string with \\t escapes \\uD83D\\uDE00 and then \\uD800 broken\"",
        "\"\\t\"",
        "[\"a\\n\",\"b\\n\",[1,2,[3,4,x",
        "[5]",
        "{\"a\":1,\"b\":[1,2,{\"c\":\"\\n\\",
        "{\"c\":3}",
        "{\"z\":1,\"y\":2,\"x\":{\"w\":[1,2,3],\"v\":",
        "{\"y\":0}",
        "[[[[[[[[[[1,2,3],4],5]",
        "[]",
        "{\"k\\u00e9\\n\":\"v\\u00e9\\n\",\"k2\":tru",
        "{\"k\":\"v\"}",
        "\"\"",
        "{}",
    };
    for (const char* text : extra) texts.emplace_back(text);
    return texts;
}

TEST(jsonReaderReuse, SameResultsAsFreshCalls) {
    const std::vector<std::string> texts = reuse_texts();
    std::vector<std::string> fresh;
    for (const std::string& text : texts) fresh.push_back(describe(parse_json(text)));

    // Forwards, backwards and shuffled, with one Reader each time.
    std::vector<std::size_t> order(texts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::vector<std::size_t>> orders{order};
    orders.emplace_back(order.rbegin(), order.rend());
    std::mt19937_64 rng(5);
    for (int i = 0; i < 3; ++i) {
        std::shuffle(order.begin(), order.end(), rng);
        orders.push_back(order);
    }
    for (const auto& sequence : orders) {
        Reader reader;
        for (const std::size_t i : sequence) {
            SCOPED_TRACE("text: " + printable(texts[i]));
            EXPECT_EQ(describe(reader.parse(texts[i])), fresh[i]);
        }
    }
}

TEST(jsonReaderReuse, ScratchDoesNotLeakAfterErrors) {
    Reader reader;
    struct Step {
        std::string_view text;
        std::string_view result;
    };
    const Step steps[] = {
        {"\"abc\\n\\u00e9\\x"sv, "error: invalid escape @1:14"sv},
        {"\"\\n\""sv, "ok: \"\\x0a\""sv},
        {"\"abc\\ndef"sv, "error: EOF while parsing a string @1:9"sv},
        {"\"x\\ty\""sv, "ok: \"x\\x09y\""sv},
        {"[\"a\\n\",\"b\\n\",[1,2,[3,4,x"sv, "error: expected value @1:24"sv},
        {"[5]"sv, "ok: [u5]"sv},
        {"{\"a\":1,\"b\":[1,2,{\"c\":\"\\n\\"sv, "error: EOF while parsing a string @1:25"sv},
        {"{\"c\":3}"sv, "ok: {\"c\":u3}"sv},
        {"{\"b\":1,\"a\":[{\"x\":1,\"x\":"sv, "error: EOF while parsing a value @1:23"sv},
        {"{\"x\":2}"sv, "ok: {\"x\":u2}"sv},
        {"[1,2,3"sv, "error: EOF while parsing a list @1:6"sv},
        {"[]"sv, "ok: []"sv},
        {"1"sv, "ok: u1"sv},
        {"{\"\\u00e9\\n\":1,\"\\u00e9\\n\":tru"sv, "error: EOF while parsing a value @1:28"sv},
        {"{\"\\n\":\"\\t\"}"sv, "ok: {\"\\x0a\":\"\\x09\"}"sv},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("text: " + printable(step.text));
        EXPECT_EQ(describe(reader.parse(step.text)), step.result);
        EXPECT_EQ(describe(parse_json(step.text)), step.result);
    }
}

// Values read by one Reader stay valid while it reads more texts, and after it is gone.
TEST(jsonReaderReuse, ResultsOutliveLaterReadsAndTheReader) {
    std::vector<JsonValue> kept;
    std::vector<std::string> expected;
    {
        auto reader = std::make_unique<Reader>();
        for (int i = 0; i < 200; ++i) {
            const std::string text = "{\"i\":" + std::to_string(i) + ",\"s\":\"v\\n" +
                                     std::to_string(i) + "\",\"a\":[\"" + std::string(i % 50, 'x') +
                                     "\",{\"k\":\"\\u00e9\"}]}";
            auto result = reader->parse(text);
            ASSERT_TRUE(result.has_value()) << result.error().text();
            kept.push_back(std::move(*result));
            expected.push_back(dump(*parse_json(text)));
            // An error in between.
            ASSERT_FALSE(
                reader->parse("[\"\\n\\u00e9" + std::string(i % 7, 'y') + "\\q").has_value());
        }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(dump(kept[i]), expected[i]) << i;
}

// parse_into reuses one document for text after text: each read gives what a
// fresh parse gives, a failed read leaves null, and a document taken out by
// swap keeps its value while the other is reused.
TEST(jsonReaderReuse, ParseIntoOneDocumentMatchesFreshReads) {
    const std::vector<std::string> texts = reuse_texts();
    Reader reader;
    JsonValue document;
    JsonValue kept;
    std::string kept_dump;
    for (int round = 0; round < 3; ++round) {
        for (const std::string& text : texts) {
            SCOPED_TRACE("text: " + printable(text));
            const auto fresh = parse_json(text);
            const auto read = reader.parse_into(text, document);
            ASSERT_EQ(read.has_value(), fresh.has_value());
            if (!read) {
                EXPECT_EQ(read.error().text(), fresh.error().text());
                EXPECT_EQ(document.root().kind(), Kind::Null);
                continue;
            }
            EXPECT_EQ(dump(document), dump(*fresh));
            if (text.size() % 3 == 0) {
                std::swap(kept, document);
                kept_dump = dump(*fresh);
            }
            EXPECT_EQ(dump(kept), kept_dump.empty() ? dump(JsonValue()) : kept_dump);
        }
    }
}

// One reader reads objects of many layouts in a row: the same keys in other
// orders, keys that agree in their first 8 or 16 bytes, repeated keys and
// more than 16 keys must all come out sorted, with the last value of a
// repeated key.
TEST(JsonReaderReuseTest, ObjectsOfManyLayoutsComeOutSorted) {
    const std::vector<std::string> keys = {"type",
                                           "id",
                                           "item",
                                           "a",
                                           "",
                                           "status",
                                           "aggregated_output",
                                           "aggregated_outpuT",
                                           "abcdefgh",
                                           "abcdefghi",
                                           "abcdefgh1",
                                           "abcdefghijklmnop",
                                           "abcdefghijklmnopq",
                                           "abcdefghijklmnopqrstuvwx",
                                           "abcdefghijklmnopqrstuvwy",
                                           "abcdefghijklmnopqrstuvwxy"};
    std::mt19937 random(7);
    Reader reader;
    JsonValue document;
    for (int round = 0; round < 5000; ++round) {
        const std::size_t count = 1 + random() % 20;
        std::string text = "{";
        std::map<std::string, int> expected;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& key = keys[random() % (round % 3 == 0 ? 4 : keys.size())];
            if (i) text += ", ";
            text += "\"" + key + "\": " + std::to_string(i);
            expected[key] = static_cast<int>(i);
        }
        text += "}";
        ASSERT_TRUE(reader.parse_into(text, document)) << text;
        const auto members = document.root().members();
        ASSERT_EQ(members.size(), expected.size()) << text;
        std::size_t j = 0;
        for (const auto& [key, value] : expected) {
            EXPECT_EQ(members[j].key.as_string(), key) << text;
            EXPECT_EQ(members[j].value.as_unsigned(), static_cast<std::uint64_t>(value)) << text;
            ++j;
        }
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace tavik::json::test
