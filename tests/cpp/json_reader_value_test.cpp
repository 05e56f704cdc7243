// The reader's strings, arrays and objects: whole structures as a dump (see
// json_test_support.hpp), string sizes in bytes, values that outlive their
// text, large inputs, and object members sorted with the last value kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json_reader_cases.hpp"
#include "json_test_support.hpp"

namespace tavik::json::test {
namespace {

// Each test hands a text to parse_json, stops at once if the result holds no value, and then
// checks the tree through dump or through the node accessors. The first test runs the table
// kValueCases; the others build their own texts, from single literals up to an array of 100000
// numbers. The object checks rest on one rule: members come back sorted by the bytes of their
// keys, and a repeated key keeps its last value. No state passes between tests, and the random one
// has a fixed seed, so a failure can be repeated.
TEST(jsonReaderValues, Table) {
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE("text: " + printable(c.text));
        const auto result = parse_json(c.text);
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(dump(*result), c.dump);
    }
}

TEST(jsonReaderValues, StringSizesCountBytes) {
    // The doubled backslash leaves the escape for the reader to decode; the text itself holds no
    // NUL byte.
    const auto nul = parse_json("\"\\u0000\"");
    ASSERT_TRUE(nul.has_value());
    EXPECT_EQ(nul->root().size(), 1u);
    // The sv suffix takes the length from the literal, so the expected view is one NUL byte long;
    // a plain C string would compare as empty.
    EXPECT_EQ(nul->root().as_string(), "\0"sv);
    const auto emoji = parse_json("\"\\uD83D\\uDE00\"");
    ASSERT_TRUE(emoji.has_value());
    // The surrogate pair stands for one code point, U+1F600, which takes four bytes in UTF-8.
    EXPECT_EQ(emoji->root().size(), 4u);
    const auto mixed = parse_json("\"a\\u0000b\xc3\xa9\"");
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(mixed->root().as_string(), "a\0b\xc3\xa9"sv);
    const auto array = parse_json("[1,2,3]");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->root().size(), 3u);
    const auto object = parse_json("{\"a\":1,\"b\":2,\"a\":3}");
    ASSERT_TRUE(object.has_value());
    // Three members are written, but the second "a" replaces the first, so the size is that of the
    // merged object.
    EXPECT_EQ(object->root().size(), 2u);
    EXPECT_EQ(object->root().members().size(), 2u);
}

// The value owns its content: nothing refers to the text it was read from.
TEST(jsonReaderValues, ValueOutlivesItsText) {
    auto text = std::make_unique<std::string>(
        "{\"plain\":\"abcdefghijklmnopqrstuvwxyz\",\"esc\":\"a\\nb\",\"list\":[\"x\",\"y\"],"
        "\"key with spaces\":1}");
    auto result = parse_json(*text);
    ASSERT_TRUE(result.has_value());
    // Overwriting comes before the release: a view into the old text would now show '#', while
    // freed memory might by luck still hold the old bytes.
    std::fill(text->begin(), text->end(), '#');
    text.reset();
    EXPECT_EQ(dump(*result),
              "{\"esc\":\"a\\x0ab\",\"key with spaces\":u1,\"list\":[\"x\",\"y\"],"
              "\"plain\":\"abcdefghijklmnopqrstuvwxyz\"}");
}

TEST(jsonReaderValues, LargeInputs) {
    // A long string without escapes, and one made of escapes.
    std::string long_plain(100000, 'x');
    auto plain = parse_json("\"" + long_plain + "\"");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->root().as_string(), long_plain);
    // Each piece is 20 characters of escapes that decode to 1 + 2 + 4 = 7 bytes, so 400000
    // characters become 140000 bytes.
    auto escaped = parse_json("\"" + repeat("\\n\\u00e9\\uD83D\\uDE00", 20000) + "\"");
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped->root().as_string(), repeat("\n\xc3\xa9\xf0\x9f\x98\x80", 20000));
    // A long array of mixed values.
    std::string array = "[";
    for (int i = 0; i < 100000; ++i) {
        if (i) array += ',';
        array += std::to_string(i);
    }
    array += ']';
    auto numbers = parse_json(array);
    ASSERT_TRUE(numbers.has_value());
    ASSERT_EQ(numbers->root().elements().size(), 100000u);
    for (int i = 0; i < 100000; ++i) {
        ASSERT_EQ(numbers->root().elements()[i].as_unsigned(), static_cast<std::uint64_t>(i));
    }
    // An object with 5000 keys in descending order, each given twice: sorted, last wins.
    std::string object = "{";
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 4999; i >= 0; --i) {
            // The size tells whether a member is already there; i cannot, since both passes start
            // at 4999.
            if (object.size() > 1) object += ',';
            char key[16];
            // Zero padding makes byte order equal numeric order, so member i of the sorted result
            // is number i. Without it "k10" would sort before "k9".
            std::snprintf(key, sizeof key, "k%05d", i);
            // The pass shows in the value: k00007 is given 7 first and 10007 second, and only
            // 10007 may remain.
            object += "\"" + std::string(key) + "\":" + std::to_string(i + pass * 10000);
        }
    }
    object += '}';
    auto members = parse_json(object);
    ASSERT_TRUE(members.has_value());
    ASSERT_EQ(members->root().members().size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%05d", i);
        const Member& member = members->root().members()[i];
        ASSERT_EQ(member.key.as_string(), key);
        ASSERT_EQ(member.value.as_unsigned(), static_cast<std::uint64_t>(i + 10000));
    }
}

// Objects with keys in random order and random duplicates: sorted by unsigned
// bytes, shorter prefix first, last value wins.
TEST(jsonReaderValues, RandomObjectsAreSortedAndDeduplicated) {
    std::mt19937_64 rng(99);
    // The two arrays run in parallel: alphabet holds the spelling used in the text, decoded the
    // bytes expected from it. A change to one needs the same change to the other.
    const std::string alphabet[] = {
        "a", "b", "A", "~", "\\u007f", "\xc3\xa9", "\\u0000", " ", "\xf0\x9f\x98\x80"};
    const std::string decoded[] = {
        "a", "b", "A", "~", "\x7f", "\xc3\xa9", std::string(1, '\0'), " ", "\xf0\x9f\x98\x80"};
    for (int round = 0; round < 300; ++round) {
        std::vector<std::pair<std::string, std::uint64_t>> expected;
        std::string text = "{";
        const int count = static_cast<int>(rng() % 40);
        for (int i = 0; i < count; ++i) {
            std::string raw;
            std::string key;
            // Keys of 0 to 3 pieces include the empty key and repeat often among up to 39 members.
            const int length = static_cast<int>(rng() % 4);
            for (int j = 0; j < length; ++j) {
                const std::size_t which = rng() % std::size(alphabet);
                raw += alphabet[which];
                key += decoded[which];
            }
            if (i) text += ',';
            text += "\"" + raw + "\":" + std::to_string(i);
            auto found = std::find_if(expected.begin(), expected.end(),
                                      [&](const auto& entry) { return entry.first == key; });
            if (found != expected.end()) {
                found->second = static_cast<std::uint64_t>(i);
            } else {
                expected.emplace_back(key, static_cast<std::uint64_t>(i));
            }
        }
        text += '}';
        // The comparison casts to unsigned because char may be signed, and 0xc3 would then sort
        // before 'a'.
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return std::lexicographical_compare(
                a.first.begin(), a.first.end(), b.first.begin(), b.first.end(), [](char x, char y) {
                    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                });
        });
        SCOPED_TRACE(printable(text));
        const auto result = parse_json(text);
        ASSERT_TRUE(result.has_value()) << result.error().text();
        const auto members = result->root().members();
        // The sizes must match before the loop below uses one index for both sequences.
        ASSERT_EQ(members.size(), expected.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(members[i].key.as_string(), expected[i].first);
            EXPECT_EQ(members[i].value.as_unsigned(), expected[i].second);
        }
    }
}

}  // namespace
}  // namespace tavik::json::test
