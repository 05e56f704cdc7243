// Tables for the JSON value model: deep copies, copy_of, deep documents on a
// small stack, get_member and structural equality.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deep_documents.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "json_test_support.hpp"

namespace tavik::json::test {
namespace {

// The tests turn texts into JsonValue trees with read, then copy them, compare them or look up
// members, and check the outcome as dumps, written text or booleans. Most copy tests follow one
// path: note the dump of the source, copy it, release the source, and dump the copy again. The
// deep tests do the copying and comparing in a callback on a small stack and look at the results
// after it has returned. A text that cannot be read is recorded as a failure and yields a default
// value, so the calling test carries on.
JsonValue read(std::string_view text) {
    auto result = parse_json(text);
    // GoogleTest builds the message only when the check fails, so error() is asked for only when
    // there is an error.
    EXPECT_TRUE(result.has_value()) << printable(text) << ": " << result.error().text();
    // ASSERT_TRUE would not compile here, as it returns without a value; hence the recorded
    // failure followed by an explicit return.
    if (!result) return JsonValue();
    return std::move(*result);
}

// Collects the address ranges that a tree's strings, element and member arrays occupy.
void collect_ranges(const Node& node, std::vector<std::pair<const char*, const char*>>& out) {
    switch (node.kind()) {
        case Kind::String:
            // An empty string or container adds no range, as it has no bytes that could be shared.
            if (node.size())
                out.emplace_back(node.as_string().data(), node.as_string().data() + node.size());
            return;
        case Kind::Array:
            if (node.size()) {
                // The cast to bytes puts node arrays, member arrays and string contents in one
                // unit, so that ranges of different kinds can be compared.
                const auto* first = reinterpret_cast<const char*>(node.elements().data());
                out.emplace_back(first, first + node.size() * sizeof(Node));
            }
            // This takes one call per nesting level, so a deep tree needs an ordinary stack; the
            // deep tests call shares_memory outside the small-stack callback.
            for (const Node& element : node.elements()) collect_ranges(element, out);
            return;
        case Kind::Object:
            if (node.size()) {
                const auto* first = reinterpret_cast<const char*>(node.members().data());
                out.emplace_back(first, first + node.size() * sizeof(Member));
            }
            for (const Member& member : node.members()) {
                collect_ranges(member.key, out);
                collect_ranges(member.value, out);
            }
            return;
        // Nulls, booleans and numbers refer to nothing outside their own node.
        default: return;
    }
}

// Compares each range of one tree with each range of the other. The ranges are half-open, so two
// overlap when each starts before the other ends: [0,5) and [4,8) do, [0,4) and [4,8) do not. Both
// trees must be alive, since the memory of a released one may already have been handed out again.
// The time grows with the product of the two range counts.
bool shares_memory(const Node& a, const Node& b) {
    std::vector<std::pair<const char*, const char*>> ra;
    std::vector<std::pair<const char*, const char*>> rb;
    collect_ranges(a, ra);
    collect_ranges(b, rb);
    for (const auto& x : ra)
        for (const auto& y : rb)
            if (x.first < y.second && y.first < x.second) return true;
    return false;
}

// Scalars at the limits of their types, empty containers, then nested structures. Several tests
// pick the last entry as their one rich document, so a new entry belongs before it.
const std::string_view kDocuments[] = {
    "null"sv,
    "true"sv,
    "-0"sv,
    "18446744073709551615"sv,
    "-9223372036854775808"sv,
    "\"\""sv,
    "\"a\\u0000b\\n\xc3\xa9\""sv,
    "[]"sv,
    "{}"sv,
    "[1,[2,[3,[4]]],{\"k\":\"v\"}]"sv,
    "{\"type\":\"turn.result\",\"result\":{\"text\":\"hello\\nworld\",\"n\":[1,2.5,-3],"
    "\"nested\":{\"deep\":[{\"x\":null},{\"y\":true}]}},\"b\":\"\\uD83D\\uDE00\"}"sv,
};

// ---------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------

TEST(jsonValueCopy, CopyConstructionSurvivesTheSource) {
    for (const std::string_view text : kDocuments) {
        SCOPED_TRACE(printable(text));
        // Holding the source by pointer lets the test end its life at a chosen point, while the
        // copy lives on.
        auto source = std::make_unique<JsonValue>(read(text));
        const std::string want = dump(*source);
        JsonValue copy(*source);
        EXPECT_EQ(dump(copy), want);
        EXPECT_FALSE(shares_memory(copy.root(), source->root()));
        EXPECT_TRUE(copy == *source);
        source.reset();  // the copy must not refer to anything the source owned
        EXPECT_EQ(dump(copy), want);
    }
}

TEST(jsonValueCopy, CopyAssignmentSurvivesTheSource) {
    for (const std::string_view text : kDocuments) {
        SCOPED_TRACE(printable(text));
        auto source = std::make_unique<JsonValue>(read(text));
        const std::string want = dump(*source);
        // The target starts with content of its own, so the assignment has to replace a tree and
        // not just fill an empty value.
        JsonValue target = read("{\"old\":[\"content\",\"to be released\"]}");
        target = *source;
        EXPECT_EQ(dump(target), want);
        EXPECT_FALSE(shares_memory(target.root(), source->root()));
        source.reset();
        EXPECT_EQ(dump(target), want);
        // And again over a non-empty target.
        JsonValue again = read("[1,2,3]");
        // The source is gone by now, so this copies a copy, which must be complete in itself.
        again = target;
        EXPECT_EQ(dump(again), want);
    }
}

TEST(jsonValueCopy, SourceSurvivesTheCopy) {
    JsonValue source = read(kDocuments[std::size(kDocuments) - 1]);
    const std::string want = dump(source);
    {
        // Both copies end with this block. Had one of them taken over memory of the source, its
        // release would pull that memory from under the dump that follows.
        JsonValue copy(source);
        JsonValue other;
        other = source;
    }
    EXPECT_EQ(dump(source), want);
}

TEST(jsonValueCopy, SelfAssignmentKeepsTheValue) {
    JsonValue value = read(kDocuments[std::size(kDocuments) - 1]);
    const std::string want = dump(value);
    // The reference gives a self-assignment without spelling out value = value, which some
    // compilers warn about.
    JsonValue& alias = value;
    // An assignment that released the old content before copying would have nothing left to copy
    // from.
    value = alias;
    EXPECT_EQ(dump(value), want);
}

TEST(jsonValueCopy, MovesAndDefaults) {
    JsonValue empty;
    // A default-constructed value is a null document, not one without a root; read relies on this
    // when it fails.
    EXPECT_TRUE(empty.root().is_null());
    JsonValue copy_of_empty(empty);
    EXPECT_TRUE(copy_of_empty.root().is_null());

    JsonValue moved_from = read("{\"a\":\"text\"}");
    JsonValue moved(std::move(moved_from));
    EXPECT_EQ(dump(moved), "{\"a\":\"text\"}");
    JsonValue assigned;
    // Only the receiving values are inspected; the test states nothing about the content of a
    // value that was moved from.
    assigned = std::move(moved);
    EXPECT_EQ(dump(assigned), "{\"a\":\"text\"}");
}

TEST(jsonValueCopy, ChainOfCopies) {
    // Each copy made from the previous one, which is then released.
    auto current = std::make_unique<JsonValue>(read(kDocuments[std::size(kDocuments) - 1]));
    const std::string want = dump(*current);
    for (int i = 0; i < 50; ++i) {
        auto next = std::make_unique<JsonValue>(*current);
        // The new copy exists before this assignment releases the one it was made from. After 50
        // rounds a byte lost in any step would still show in the final dump.
        current = std::move(next);
    }
    EXPECT_EQ(dump(*current), want);
}

TEST(jsonValueCopy, LargeDocument) {
    std::string text = "[";
    for (int i = 0; i < 20000; ++i) {
        if (i) text += ',';
        // The remainders vary keys and string lengths: i = 41 gives {"k6":"v","n":41}, and each
        // multiple of 40 gives an empty string.
        text += "{\"k" + std::to_string(i % 7) + "\":\"" + std::string(i % 40, 'v') +
                "\",\"n\":" + std::to_string(i) + "}";
    }
    text += ']';
    auto source = std::make_unique<JsonValue>(read(text));
    const std::string want = dump(*source);
    JsonValue copy(*source);
    source.reset();
    EXPECT_EQ(dump(copy), want);
}

// One row of the copy_of table: dump is the expected form of the copied member alone, and it has
// to hold both before and after the document is released.
struct CopyOfCase {
    std::string_view document;
    std::string_view key;  // member of the root whose value is copied
    std::string_view dump;
};

// The first row expects "a" before "b", because the reader has already sorted the members. The
// number rows check that the representation survives the copy: 1.0 stays a float and dumps as f1,
// while the largest 64-bit unsigned integer keeps all its digits.
const CopyOfCase kCopyOfCases[] = {
    {"{\"result\":{\"b\":[1,\"x\\n\"],\"a\":-0.0},\"other\":1}"sv, "result"sv,
     "{\"a\":f-0,\"b\":[u1,\"x\\x0a\"]}"sv},
    {"{\"s\":\"\xc3\xa9\\u0000\"}"sv, "s"sv, "\"\\xc3\\xa9\\x00\""sv},
    {"{\"n\":18446744073709551615}"sv, "n"sv, "u18446744073709551615"sv},
    {"{\"n\":-9223372036854775808}"sv, "n"sv, "n-9223372036854775808"sv},
    {"{\"n\":1.5}"sv, "n"sv, "f1.5"sv},
    {"{\"n\":1.0}"sv, "n"sv, "f1"sv},
    {"{\"e\":[]}"sv, "e"sv, "[]"sv},
    {"{\"e\":{}}"sv, "e"sv, "{}"sv},
    {"{\"t\":true,\"f\":false}"sv, "f"sv, "false"sv},
    {"{\"z\":null}"sv, "z"sv, "null"sv},
};

TEST(jsonValueCopy, CopyOfASubNode) {
    for (const CopyOfCase& c : kCopyOfCases) {
        SCOPED_TRACE(printable(c.document));
        auto document = std::make_unique<JsonValue>(read(c.document));
        const Node* sub = get_member(*document, c.key);
        ASSERT_NE(sub, nullptr);
        JsonValue copy = JsonValue::copy_of(*sub);
        EXPECT_EQ(dump(copy), c.dump);
        // The check runs against the whole document, not just the copied node, so a reference to
        // any part of it would be found.
        EXPECT_FALSE(shares_memory(copy.root(), document->root()));
        document.reset();
        EXPECT_EQ(dump(copy), c.dump);
    }
}

TEST(jsonValueCopy, CopyOfTheRootAndOfElements) {
    auto document = std::make_unique<JsonValue>(read("[{\"a\":[1,2]},\"s\",[[]]]"));
    JsonValue whole = JsonValue::copy_of(document->root());
    std::vector<JsonValue> parts;
    // The parts are copied while the document is alive, and each must then stand alone once it is
    // released.
    for (const Node& element : document->root().elements())
        parts.push_back(JsonValue::copy_of(element));
    document.reset();
    EXPECT_EQ(dump(whole), "[{\"a\":[u1,u2]},\"s\",[[]]]");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(dump(parts[0]), "{\"a\":[u1,u2]}");
    EXPECT_EQ(dump(parts[1]), "\"s\"");
    EXPECT_EQ(dump(parts[2]), "[[]]");
}

// copy_of accepts a node that belongs to no document; the copy owns its bytes.
TEST(jsonValueCopy, CopyOfABuiltNode) {
    auto key = std::make_unique<std::string>("key");
    // The explicit length keeps the NUL inside the string: 2 + 1 + 3 = 6 bytes. Without it the
    // string would end at "va".
    auto text = std::make_unique<std::string>(std::string("va\0lue", 6));
    auto elements = std::make_unique<std::vector<Node>>();
    elements->push_back(Node::string(text->data(), text->size()));
    elements->push_back(Node::floating(-0.0));
    elements->push_back(Node::negative_integer(-7));
    auto members = std::make_unique<std::vector<Member>>();
    // The address of the element array is taken only after the last element was added, since a
    // growing vector may move its storage.
    members->push_back(
        {Node::string(key->data(), key->size()), Node::array(elements->data(), elements->size())});
    // The object node is a temporary that ends with this statement, so the copy needs a root of
    // its own as well.
    JsonValue copy = JsonValue::copy_of(Node::object(members->data(), members->size()));
    // Overwrite and release everything the built node pointed to.
    std::fill(key->begin(), key->end(), '#');
    std::fill(text->begin(), text->end(), '#');
    key.reset();
    text.reset();
    elements.reset();
    members.reset();
    // A '#' here would mean that the copy still pointed at the original key or text.
    EXPECT_EQ(dump(copy), "{\"key\":[\"va\\x00lue\",f-0,n-7]}");
}

// ---------------------------------------------------------------------------
// Deep documents, copied, compared and released on a thread with a 32 KiB stack
// ---------------------------------------------------------------------------

struct DeepCase {
    char pattern;  // '[' arrays, '{' objects, '*' the two in turn
    std::size_t depth;
    std::string_view leaf;  // containers in the leaf add their levels
    // Put into the same nest, this leaf must make the document unequal.
    std::string_view other_leaf;
};

// A leaf that is itself a container adds a level, so those rows use kReaderDepth - 1 to reach the
// same total. The paired leaves differ as little as possible: in number representation, in one
// byte, or in the kind of an empty container.
const DeepCase kDeepCases[] = {
    {'[', kReaderDepth, "1"sv, "1.0"sv},
    {'{', kReaderDepth - 1, "{\"k\":\"v\"}"sv, "{\"k\":\"w\"}"sv},
    {'*', kReaderDepth, "\"leaf\\n\xc3\xa9\""sv, "\"leaf\\n\xc3\xa8\""sv},
    {'*', kReaderDepth - 1, "[]"sv, "{}"sv},
};

// The deep tests compare this text instead of a dump, because dump_into calls itself once per
// level and would need stack in proportion to the depth.
std::string written_text(const Node& node) {
    ByteBuffer buffer;
    write_json(node, buffer);
    return std::string(buffer.view());
}

TEST(jsonValueDeep, DeepestReadDocumentsOnASmallStack) {
    for (const DeepCase& c : kDeepCases) {
        const std::string kinds = kinds_of(c.pattern, c.depth);
        const std::string text = nest_text(kinds, c.leaf);
        SCOPED_TRACE(printable(text, 60));
        const JsonValue source = read(text);
        const JsonValue other_leaf = read(nest_text(kinds, c.other_leaf));
        // The same nest with the sibling of the outermost container changed.
        std::string other_top_text = text;
        // The last character closes the outermost container, so the one before it belongs to the
        // sibling. Replacing it in place keeps the length and the nesting.
        other_top_text[other_top_text.size() - 2] = '1';
        const JsonValue other_top = read(other_top_text);
        // A failed read yields null, and the comparisons below would then say nothing about deep
        // trees.
        ASSERT_FALSE(source.root().is_null());

        JsonValue copy;
        JsonValue assigned = read("[\"to be replaced\"]");
        // Each flag starts with the wrong answer, so a callback that did not set it makes the
        // checks below fail.
        bool copy_equal = false;
        bool assigned_equal = false;
        bool leaf_equal = true;
        bool top_equal = true;
        std::string released_copy_text;
        ASSERT_TRUE(run_on_small_stack([&] {
            copy = source;
            assigned = source;
            copy_equal = copy == source;
            assigned_equal = assigned.root() == source.root();
            // This pair differs only at the innermost level, the next one only at the outermost,
            // so a difference must be noticed at both ends of the nest.
            leaf_equal = source == other_leaf;
            top_equal = other_top == source;
            JsonValue released(source);  // made and released here
            // The text is taken before the copy ends with the callback, and is kept in a string
            // declared outside it.
            released_copy_text = written_text(released.root());
        }));
        EXPECT_TRUE(copy_equal);
        EXPECT_TRUE(assigned_equal);
        EXPECT_FALSE(leaf_equal);
        EXPECT_FALSE(top_equal);
        EXPECT_FALSE(shares_memory(copy.root(), source.root()));
        // This works only if nest_text and the leaf spell the document exactly as write_json does,
        // for example with é as raw bytes and the newline as an escape.
        EXPECT_EQ(written_text(copy.root()), text);
        EXPECT_EQ(written_text(assigned.root()), text);
        EXPECT_EQ(released_copy_text, text);
    }
}

// Whatever the depth, a copy, its release and a comparison take the stack
// of a shallow one.
TEST(jsonValueDeep, StackUseDoesNotGrowWithDepth) {
    const auto stack_to_copy = [](const JsonValue& value) {
        // The copy is made and destroyed inside the measured call, so the figure covers the
        // release too.
        return stack_used_by([&] { const JsonValue copy(value); });
    };
    const auto stack_to_compare = [](const JsonValue& a, const JsonValue& b) {
        bool equal = false;
        const std::size_t used = stack_used_by([&] { equal = a == b; });
        // A comparison that stopped early with false would use little stack and prove nothing, so
        // the result has to be true.
        EXPECT_TRUE(equal);
        return used;
    };
    for (const char pattern : {'[', '{', '*'}) {
        SCOPED_TRACE(pattern);
        const JsonValue shallow = read(nest_text(kinds_of(pattern, 1), "\"x\""));
        const JsonValue deepest = read(nest_text(kinds_of(pattern, kReaderDepth), "\"x\""));
        // The twins are read separately, so the two sides are distinct trees and equality cannot
        // rest on a shared address.
        const JsonValue shallow_twin = read(nest_text(kinds_of(pattern, 1), "\"x\""));
        const JsonValue deepest_twin = read(nest_text(kinds_of(pattern, kReaderDepth), "\"x\""));
        const std::size_t flat_copy = stack_to_copy(shallow);
        const std::size_t flat_compare = stack_to_compare(shallow, shallow_twin);
        // A figure of zero would mean that nothing was measured, and the limits below would lose
        // their base.
        ASSERT_GT(flat_copy, 0u);
        ASSERT_GT(flat_compare, 0u);
        // The limit is the figure for one level plus a fixed allowance, with no share for each
        // level.
        EXPECT_LE(stack_to_copy(deepest), flat_copy + kDeepStackAllowance);
        EXPECT_LE(stack_to_compare(deepest, deepest_twin), flat_compare + kDeepStackAllowance);
    }
}

// Built by hand, a document can nest deeper than the reader allows.
TEST(jsonValueDeep, HandBuiltNestsDeeperThanTheReaderAllows) {
    for (const char pattern : {'[', '{', '*'}) {
        SCOPED_TRACE(pattern);
        // With 100000 levels, a 32 KiB stack has about a third of a byte for each, so a method
        // that calls itself per level cannot get through.
        const std::string kinds = kinds_of(pattern, 100000);
        const BuiltNest nest(kinds, Node::negative_integer(-7));
        const BuiltNest same(kinds, Node::negative_integer(-7));
        // Differs from the other two nests only in the innermost number, so the comparison has to
        // go all the way down.
        const BuiltNest other(kinds, Node::negative_integer(-8));
        JsonValue copy;
        bool copy_equal = false;
        bool same_equal = false;
        bool other_equal = true;
        ASSERT_TRUE(run_on_small_stack([&] {
            copy = JsonValue::copy_of(nest.root());
            copy_equal = copy.root() == nest.root();
            same_equal = nest.root() == same.root();
            other_equal = nest.root() == other.root();
            JsonValue released = JsonValue::copy_of(nest.root());
        }));
        EXPECT_TRUE(copy_equal);
        EXPECT_TRUE(same_equal);
        EXPECT_FALSE(other_equal);
        EXPECT_EQ(written_text(copy.root()), nest_text(kinds, "-7"));
    }
}

// ---------------------------------------------------------------------------
// get_member
// ---------------------------------------------------------------------------

struct MemberCase {
    std::string_view document;
    std::string_view key;
    std::string_view dump;  // empty: nothing
};

const MemberCase kMemberCases[] = {
    // non-objects answer nothing
    {"[1]"sv, "type"sv, ""sv},
    {"[1]"sv, "0"sv, ""sv},
    {"\"type\""sv, "type"sv, ""sv},
    {"null"sv, "type"sv, ""sv},
    {"true"sv, "type"sv, ""sv},
    {"1"sv, "type"sv, ""sv},
    {"-1.5"sv, ""sv, ""sv},
    {"[{\"type\":1}]"sv, "type"sv, ""sv},
    // objects
    {"{}"sv, "type"sv, ""sv},
    {"{}"sv, ""sv, ""sv},
    {"{\"type\":\"turn.result\"}"sv, "type"sv, "\"turn.result\""sv},
    {"{\"type\":\"turn.result\"}"sv, "Type"sv, ""sv},
    {"{\"type\":\"turn.result\"}"sv, "TYPE"sv, ""sv},
    {"{\"type\":\"turn.result\"}"sv, "typ"sv, ""sv},
    {"{\"type\":\"turn.result\"}"sv, "types"sv, ""sv},
    {"{\"type\":\"turn.result\"}"sv, "type "sv, ""sv},
    {"{\"type\":\"turn.result\"}"sv, ""sv, ""sv},
    {"{\"\":1}"sv, ""sv, "u1"sv},
    {"{\"\":1}"sv, "\0"sv, ""sv},
    {"{\"a\\u0000b\":1,\"a\":2}"sv, "a\0b"sv, "u1"sv},
    {"{\"a\\u0000b\":1,\"a\":2}"sv, "a"sv, "u2"sv},
    {"{\"a\\u0000b\":1,\"a\":2}"sv, "a\0"sv, ""sv},
    {"{\"\xc3\xa9\":1,\"e\":2}"sv, "\xc3\xa9"sv, "u1"sv},
    {"{\"\xc3\xa9\":1,\"e\":2}"sv, "\xc3\x89"sv, ""sv},  // É
    {"{\"\\u00e9\":1}"sv, "\xc3\xa9"sv, "u1"sv},
    {"{\"\\u007f\":1,\"\\u0080\":2,\"~\":3}"sv, "\xc2\x80"sv, "u2"sv},
    {"{\"\\u007f\":1,\"\\u0080\":2,\"~\":3}"sv, "\x7f"sv, "u1"sv},
    {"{\"\\u007f\":1,\"\\u0080\":2,\"~\":3}"sv, "~"sv, "u3"sv},
    {"{\"a\":1,\"a\":[2]}"sv, "a"sv, "[u2]"sv},
    {"{\"b\":1,\"a\":2,\"B\":3}"sv, "B"sv, "u3"sv},
    {"{\"b\":1,\"a\":2,\"B\":3}"sv, "b"sv, "u1"sv},
    {"{\"b\":1,\"a\":2,\"B\":3}"sv, "A"sv, ""sv},
    {"{\"r\":{\"type\":1}}"sv, "type"sv, ""sv},  // not searched recursively
    {"{\"r\":{\"type\":1}}"sv, "r"sv, "{\"type\":u1}"sv},
    {"{\"n\":null}"sv, "n"sv, "null"sv},  // a null member is an answer, not nothing
};

TEST(jsonValueGetMember, Table) {
    for (const MemberCase& c : kMemberCases) {
        SCOPED_TRACE(printable(c.document) + " key " + printable(c.key));
        const JsonValue value = read(c.document);
        const Node* found = get_member(value, c.key);
        const Node* found_node = get_member(value.root(), c.key);
        // Both overloads must give the same address, not merely nodes with equal content.
        EXPECT_EQ(found, found_node);
        // An empty dump can stand for "nothing" because no node renders as empty text; even the
        // empty string dumps as two quotes.
        if (c.dump.empty()) {
            // The message is built only if the check fails, which means found is not null, so the
            // dereference does not touch a null pointer.
            EXPECT_EQ(found, nullptr) << dump(*found);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(dump(*found), c.dump);
        }
    }
}

// The answer is a view into the value itself.
TEST(jsonValueGetMember, AnswersAViewOfTheMember) {
    const JsonValue value = read("{\"a\":1,\"b\":[2],\"c\":\"x\"}");
    for (const Member& member : value.root().members()) {
        // Comparing addresses shows that no copy is handed out; the pointer is therefore good only
        // as long as the value lives.
        EXPECT_EQ(get_member(value, member.key.as_string()), &member.value);
    }
}

// Many keys: every present key is found, every absent one between them is not.
std::string key_name(int number) {
    std::string key = "k";
    key += std::to_string(number);
    return key;
}

TEST(jsonValueGetMember, ManyKeys) {
    std::string text = "{";
    for (int i = 999; i >= 0; --i) {
        if (i != 999) text += ',';
        // Only even numbers become keys, written from high to low: i = 7 gives "k14":7, and "k15"
        // stays absent.
        text += "\"k" + std::to_string(i * 2) + "\":" + std::to_string(i);
    }
    text += '}';
    const JsonValue value = read(text);
    ASSERT_EQ(value.root().members().size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        const Node* found = get_member(value, key_name(i * 2));
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(found->as_unsigned(), static_cast<std::uint64_t>(i));
        // Odd numbers fall between keys that exist, so a search that settles for a near neighbour
        // would be caught.
        EXPECT_EQ(get_member(value, key_name(i * 2 + 1)), nullptr) << i;
    }
    // These four lie outside the range of keys in byte order: "", "j" and "k" come before the
    // first one, "k0", and "l" after the last.
    EXPECT_EQ(get_member(value, "k"), nullptr);
    EXPECT_EQ(get_member(value, "l"), nullptr);
    EXPECT_EQ(get_member(value, "j"), nullptr);
    EXPECT_EQ(get_member(value, ""), nullptr);
}

TEST(jsonValueGetMember, BuiltObjects) {
    const std::string a = "a";
    const std::string b = "b";
    // Written in key order, the same order in which the reader leaves the members of an object.
    const Member members[] = {
        {Node::string(a.data(), a.size()), Node::unsigned_integer(1)},
        {Node::string(b.data(), b.size()), Node::unsigned_integer(2)},
    };
    const Node object = Node::object(members, 2);
    ASSERT_NE(get_member(object, "b"), nullptr);
    // The object node refers to the caller's array instead of copying it, so the answer is an
    // address inside members, which must outlive the node.
    EXPECT_EQ(get_member(object, "b"), &members[1].value);
    EXPECT_EQ(get_member(object, "c"), nullptr);
    // A null pointer with a count of zero is a valid empty container.
    EXPECT_EQ(get_member(Node::object(nullptr, 0), "a"), nullptr);
    EXPECT_EQ(get_member(Node::array(nullptr, 0), "a"), nullptr);
    EXPECT_EQ(get_member(Node::string(a.data(), a.size()), "a"), nullptr);
    EXPECT_EQ(get_member(Node::null(), "a"), nullptr);
    EXPECT_EQ(get_member(JsonValue(), "a"), nullptr);
}

// ---------------------------------------------------------------------------
// Equality
// ---------------------------------------------------------------------------

struct EqualityCase {
    std::string_view a;
    std::string_view b;
    bool equal;
};

// Equality covers the representation as well as the value, so 1 and 1.0 differ. The text -0 is
// read as a float and so equals -0.0 but not 0. Decimal spellings count by the double they round
// to: 0.1 and 0.10000000000000001 give the same one, 1.5 and 1.5000000000000002 two neighbours.
// Objects are compared after sorting and merging, so neither member order nor an overwritten
// duplicate matters.
const EqualityCase kEqualityCases[] = {
    // number representations are part of the value
    {"1"sv, "1"sv, true},
    {"1"sv, "1.0"sv, false},
    {"1.0"sv, "1e0"sv, true},
    {"0"sv, "0.0"sv, false},
    {"0"sv, "-0"sv, false},
    {"-0"sv, "-0.0"sv, true},
    {"0.0"sv, "-0.0"sv, false},
    {"-1"sv, "-1.0"sv, false},
    {"-1"sv, "-1"sv, true},
    {"18446744073709551615"sv, "18446744073709551615"sv, true},
    {"18446744073709551615"sv, "18446744073709551614"sv, false},
    {"-9223372036854775808"sv, "-9223372036854775808"sv, true},
    {"-9223372036854775808"sv, "-9223372036854775809"sv, false},
    {"1.5"sv, "1.50"sv, true},
    {"1.5"sv, "1.5000000000000002"sv, false},
    {"0.1"sv, "0.10000000000000001"sv, true},
    {"1"sv, "true"sv, false},
    {"0"sv, "false"sv, false},
    {"0"sv, "null"sv, false},
    {"null"sv, "null"sv, true},
    {"true"sv, "true"sv, true},
    {"true"sv, "false"sv, false},
    {"false"sv, "null"sv, false},
    // strings
    {"\"a\""sv, "\"a\""sv, true},
    {"\"a\""sv, "\"\\u0061\""sv, true},
    {"\"a\""sv, "\"A\""sv, false},
    {"\"a\""sv, "\"a\\u0000\""sv, false},
    {"\"\""sv, "null"sv, false},
    {"\"\""sv, "[]"sv, false},
    {"\"1\""sv, "1"sv, false},
    // containers
    {"[]"sv, "[]"sv, true},
    {"[]"sv, "{}"sv, false},
    {"[]"sv, "[[]]"sv, false},
    {"[1,2]"sv, " [ 1 , 2 ] "sv, true},
    {"[1,2]"sv, "[2,1]"sv, false},
    {"[1,2]"sv, "[1,2,3]"sv, false},
    {"[1,2]"sv, "[1,2.0]"sv, false},
    {"[0.0]"sv, "[-0.0]"sv, false},
    {"{}"sv, "{}"sv, true},
    {"{\"a\":1}"sv, "{\"a\":1}"sv, true},
    {"{\"a\":1}"sv, "{\"a\":1.0}"sv, false},
    {"{\"a\":1}"sv, "{\"b\":1}"sv, false},
    {"{\"a\":1}"sv, "{\"a\":1,\"b\":2}"sv, false},
    {"{\"a\":1,\"b\":2}"sv, "{\"b\":2,\"a\":1}"sv, true},
    {"{\"a\":1,\"a\":2}"sv, "{\"a\":2}"sv, true},
    {"{\"a\":{\"b\":[null]}}"sv, "{\"a\":{\"b\":[null]}}"sv, true},
    {"{\"a\":{\"b\":[null]}}"sv, "{\"a\":{\"b\":[false]}}"sv, false},
    {"{\"a\":[]}"sv, "{\"a\":{}}"sv, false},
    {"[{\"a\":1}]"sv, "[{\"A\":1}]"sv, false},
};

TEST(jsonValueEquality, Table) {
    for (const EqualityCase& c : kEqualityCases) {
        SCOPED_TRACE(printable(c.a) + " vs " + printable(c.b));
        const JsonValue a = read(c.a);
        const JsonValue b = read(c.b);
        EXPECT_EQ(a == b, c.equal);
        // Each pair is tried in both directions, since a comparison that walks only one side could
        // miss extra content in the other.
        EXPECT_EQ(b == a, c.equal);
        EXPECT_EQ(a.root() == b.root(), c.equal);
        EXPECT_TRUE(a == a);
        EXPECT_TRUE(a == JsonValue(a));
    }
}

TEST(jsonValueEquality, BuiltNodes) {
    EXPECT_TRUE(Node::floating(0.0) == Node::floating(0.0));
    // As doubles the two zeros compare equal; here the sign bit must tell them apart.
    EXPECT_FALSE(Node::floating(0.0) == Node::floating(-0.0));
    EXPECT_FALSE(Node::unsigned_integer(1) == Node::floating(1.0));
    EXPECT_FALSE(Node::negative_integer(-1) == Node::floating(-1.0));
    EXPECT_FALSE(Node::unsigned_integer(0) == Node::boolean(false));
    EXPECT_FALSE(Node::null() == Node::boolean(false));
    EXPECT_TRUE(Node::boolean(true) == Node::boolean(true));
    EXPECT_FALSE(Node::boolean(true) == Node::boolean(false));
    // Bit for bit: the same NaN equals itself (the header's definition), another NaN does not.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(Node::floating(nan) == Node::floating(nan));
    // Setting the lowest bit changes the payload, and the result is still a NaN.
    EXPECT_FALSE(Node::floating(nan) == Node::floating(double_of(bits_of(nan) | 1)));
    // Strings compare bytes, not addresses; NUL counts.
    const std::string x2("a\0b", 3);
    const std::string x3("a\0c", 3);
    // The copy has the same bytes at another address.
    const std::string x4 = x2;
    EXPECT_TRUE(Node::string(x2.data(), 3) == Node::string(x4.data(), 3));
    EXPECT_FALSE(Node::string(x2.data(), 3) == Node::string(x3.data(), 3));
    EXPECT_FALSE(Node::string(x2.data(), 3) == Node::string(x2.data(), 1));
    // The second byte is the NUL, so these differ by length alone; a comparison that stopped at
    // NUL would call them equal.
    EXPECT_FALSE(Node::string(x2.data(), 2) == Node::string(x2.data(), 1));
    // Empty containers of the two kinds differ.
    EXPECT_FALSE(Node::array(nullptr, 0) == Node::object(nullptr, 0));
    EXPECT_TRUE(Node::array(nullptr, 0) == Node::array(nullptr, 0));
}

}  // namespace
}  // namespace tavik::json::test
