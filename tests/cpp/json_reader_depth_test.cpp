// The reader's depth budget: 127 nested containers read, the 128th fails
// with the recursion limit at its opening bracket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json_reader_cases.hpp"
#include "json_test_support.hpp"

namespace tavik::json::test {
namespace {

std::size_t depth_of(const Node& node) {
    std::size_t deepest = 0;
    if (node.kind() == Kind::Array) {
        for (const Node& element : node.elements()) deepest = std::max(deepest, depth_of(element));
        return deepest + 1;
    }
    if (node.kind() == Kind::Object) {
        for (const Member& member : node.members()) {
            deepest = std::max(deepest, depth_of(member.value));
        }
        return deepest + 1;
    }
    return 0;
}

TEST(jsonReaderDepth, Table) {
    for (const DepthCase& c : depth_cases()) {
        SCOPED_TRACE(c.name);
        const auto result = parse_json(c.text);
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_LE(depth_of(result->root()), 127u);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, kRecursion);
            EXPECT_EQ(result.error().line, c.line);
            EXPECT_EQ(result.error().column, c.column);
        }
    }
}

TEST(jsonReaderDepth, ExactDepths) {
    for (std::size_t depth = 1; depth <= 127; ++depth) {
        const auto result = parse_json(repeat("[", depth) + repeat("]", depth));
        ASSERT_TRUE(result.has_value()) << depth;
        EXPECT_EQ(depth_of(result->root()), depth);
    }
    const auto objects = parse_json(repeat("{\"a\":", 127) + "null" + repeat("}", 127));
    ASSERT_TRUE(objects.has_value()) << objects.error().text();
    EXPECT_EQ(depth_of(objects->root()), 127u);
}

// Errors other than the recursion limit inside a deep nest are still found.
TEST(jsonReaderDepth, OtherErrorsInsideADeepNest) {
    const auto result = parse_json(repeat("[", 127) + "x" + repeat("]", 127));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, kExpectedValue);
    EXPECT_EQ(result.error().column, 128u);
    const auto unclosed = parse_json(repeat("[", 127));
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_EQ(unclosed.error().message, kEofList);
    EXPECT_EQ(unclosed.error().column, 127u);
}

}  // namespace
}  // namespace tavik::json::test
