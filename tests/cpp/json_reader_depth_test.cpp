// The reader's depth budget: 127 nested containers read, the 128th fails
// with the recursion limit at its opening bracket; and the deepest document
// costs no more thread stack than Python's smallest (32 KiB) holds.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "deep_documents.hpp"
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
            EXPECT_EQ(result.error().code, RecursionLimit);
            EXPECT_EQ(result.error().line(), c.line);
            EXPECT_EQ(result.error().column(), c.column);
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
    // The errors refer to the texts, which must outlive them.
    const std::string text = repeat("[", 127) + "x" + repeat("]", 127);
    const auto result = parse_json(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ExpectedValue);
    EXPECT_EQ(result.error().column(), 128u);
    const std::string unclosed_text = repeat("[", 127);
    const auto unclosed = parse_json(unclosed_text);
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_EQ(unclosed.error().code, EofList);
    EXPECT_EQ(unclosed.error().column(), 127u);
}

// Reads `text` on a thread whose stack is 32 KiB, the least that Python's
// threading.stack_size accepts (or the C library's least, where more), and measures how much of
// that stack the read took; the document is handed back to be checked here.
struct SmallStackRead {
    std::optional<JsonValue> document;
    std::string error;           // the error's text, when the read failed
    std::size_t stack_used = 0;  // bytes of stack below the thread function's own frame
};

struct SmallStackJob {
    const std::string* text;
    SmallStackRead outcome;
};

[[gnu::noinline]] void read_job(SmallStackJob& job) {
    auto result = parse_json(*job.text);
    if (result) {
        job.outcome.document = std::move(result).value();
    } else {
        job.outcome.error = result.error().text();
    }
}

// The free stack below this frame is painted before the read; the lowest
// byte the read changed shows how deep it went.
[[gnu::noinline]] void* painted_read(void* argument) {
    constexpr unsigned char kPaint = 0xA5;
    auto& job = *static_cast<SmallStackJob*>(argument);
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return nullptr;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    auto* const bottom = static_cast<volatile unsigned char*>(low);
    // Well below this frame, which the painting loop itself uses.
    auto* const top = static_cast<volatile unsigned char*>(__builtin_frame_address(0)) - 1024;
    for (volatile unsigned char* byte = bottom; byte < top; ++byte) *byte = kPaint;
    read_job(job);
    volatile unsigned char* reached = bottom;
    while (reached < top && *reached == kPaint) ++reached;
    job.outcome.stack_used = static_cast<std::size_t>(top - reached);
    return nullptr;
}

SmallStackRead read_on_small_stack(const std::string& text) {
    SmallStackJob job{&text, {}};
    pthread_attr_t attributes;
    EXPECT_EQ(pthread_attr_init(&attributes), 0);
    EXPECT_EQ(pthread_attr_setstacksize(&attributes, test::small_stack_size()), 0);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, painted_read, &job);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(started, 0);
    if (started == 0) {
        EXPECT_EQ(pthread_join(thread, nullptr), 0);
    }
    return std::move(job.outcome);
}

// The deepest document reads, and one level more fails exactly, on the
// small stack; depth costs no stack: the deepest read takes about as much as
// a flat one.
TEST(jsonReaderDepth, DeepestDocumentsOnA32KiBStack) {
    struct Case {
        const char* name;
        std::string flat;     // 1 level
        std::string deepest;  // 127 levels
        std::string deeper;   // 128 levels
        std::size_t column;   // of the 128th opening bracket
    };
    const Case cases[] = {
        {"arrays", "[]", repeat("[", 127) + repeat("]", 127), repeat("[", 128) + repeat("]", 128),
         128},
        {"objects", "{\"a\":1}", repeat("{\"a\":", 127) + "1" + repeat("}", 127),
         repeat("{\"a\":", 128) + "1" + repeat("}", 128), 127 * 5 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SmallStackRead flat = read_on_small_stack(c.flat);
        ASSERT_TRUE(flat.document.has_value()) << flat.error;
        const SmallStackRead deepest = read_on_small_stack(c.deepest);
        ASSERT_TRUE(deepest.document.has_value()) << deepest.error;
        EXPECT_EQ(depth_of(deepest.document->root()), 127u);
        EXPECT_EQ(dump(*deepest.document), dump(*parse_json(c.deepest)));
        EXPECT_LE(deepest.stack_used, flat.stack_used + 1024)
            << "flat: " << flat.stack_used << " bytes";

        const SmallStackRead deeper = read_on_small_stack(c.deeper);
        EXPECT_FALSE(deeper.document.has_value());
        EXPECT_EQ(deeper.error,
                  "recursion limit exceeded at line 1 column " + std::to_string(c.column));
    }
}

}  // namespace
}  // namespace tavik::json::test
