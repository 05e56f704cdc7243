// Fuzz target for the JSON reader and writer.
//
// Any bytes: the reader answers with a document or with an error whose
// position is consistent with the text, and a Reader reading into a document,
// both reused from earlier inputs, answers exactly as fresh ones. For a
// document: its texts are well formed when the input was, its members are
// sorted and unique, it nests at most 127 levels; the writer's text is byte
// for byte what an independent writer expects, each float being written with
// the fewest digits that read back (correctly rounded) as that float, the
// nearest such digits, in the form its exponent calls for; reading that text
// again gives the same document, a float coming back as the reader's own
// (deliberately not correctly rounded) conversion of the written digits;
// writing the result again gives the same text whenever the document came
// back equal; copies are deep and equal.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "models/number_model.hpp"
#include "models/sequence_writer.hpp"
#include "models/utf8_model.hpp"
#include "models/writer_model.hpp"

using tavik::ByteBuffer;
using tavik::json::JsonError;
using tavik::json::JsonErrorCode;
using tavik::json::JsonValue;
using tavik::json::Kind;
using tavik::json::Member;
using tavik::json::Node;
using tavik::json::NumberRep;
using tavik::models::Decimal;

namespace {

// The errors that the text cut at their offset reports at its end instead.
bool is_eof(JsonErrorCode code) {
    // Serves check_error in two ways: an error with one of these codes must sit at the very end of
    // the text, and the bytes before some other fault may fail with nothing but one of these.
    return code == JsonErrorCode::EofValue || code == JsonErrorCode::EofList ||
           code == JsonErrorCode::EofObject || code == JsonErrorCode::EofString;
}

// The input in a form fit for a failure message: escaped, cut short.
std::string shown(std::string_view bytes) {
    // Printable ASCII goes through as it is. The rest, and the backslash itself, become \x and two
    // hex digits, so a line feed shows as \x0a and an escape in the message can't be confused with
    // a literal backslash in the input. The limit of 300 counts input bytes, so the result can be
    // about four times as long.
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 300; ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    if (bytes.size() > 300) out += "...";
    return out;
}

// Comparing bits instead of using == keeps 0.0 and -0.0 apart, which the float checks rely on.
// memcpy is the well-defined way to read the representation of a double.
std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// ---------------------------------------------------------------- errors

bool same_error(const JsonError& a, const JsonError& b) {
    // Only the code and the position count, so an error from a text and one from a prefix of that
    // text can be equal; check_error depends on this.
    return a.code == b.code && a.line() == b.line() && a.column() == b.column();
}

// The position of a reader error is a byte offset p into the text, given as
// the line (1 + the LF bytes before p) and the bytes from the line's start.
void check_error(std::string_view text, const JsonError& error) {
    FUZZ_CHECK(static_cast<std::size_t>(error.code) < tavik::json::kJsonErrorCodes,
               "unknown code %d for \"%s\"", static_cast<int>(error.code), shown(text).c_str());
    // The error has to point into the caller's own bytes, not into a copy. An offset equal to the
    // size is allowed, since a text that ends too early is reported there.
    FUZZ_CHECK(error.source.data() == text.data() && error.offset <= text.size(),
               "offset %zu outside the text \"%s\"", error.offset, shown(text).c_str());

    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < text.size() && line < error.line(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    FUZZ_CHECK(line == error.line(), "line %llu beyond the text \"%s\"",
               static_cast<unsigned long long>(error.line()), shown(text).c_str());
    // line_start is at most the text's size, so the subtraction cannot wrap. This check must come
    // before the memchr below, whose range would otherwise run beyond the text.
    FUZZ_CHECK(error.column() <= text.size() - line_start, "column %llu beyond line %llu of \"%s\"",
               static_cast<unsigned long long>(error.column()),
               static_cast<unsigned long long>(error.line()), shown(text).c_str());
    const std::size_t offset = line_start + static_cast<std::size_t>(error.column());
    // A line feed between the line's start and the offset would mean that the error belongs to a
    // later line.
    FUZZ_CHECK(std::memchr(text.data() + line_start, '\n', offset - line_start) == nullptr,
               "column %llu runs past the end of line %llu of \"%s\"",
               static_cast<unsigned long long>(error.column()),
               static_cast<unsigned long long>(error.line()), shown(text).c_str());

    const std::string expected_text = std::string(error.message()) + " at line " +
                                      std::to_string(error.line()) + " column " +
                                      std::to_string(error.column());
    FUZZ_CHECK(error.text() == expected_text, "text() gave \"%s\"", error.text().c_str());

    // For these codes the end of the text is the whole proof. The tests with a shortened text that
    // follow apply only to a fault shown by a particular byte.
    if (is_eof(error.code)) {
        FUZZ_CHECK(offset == text.size(), "\"%s\" reported at %zu of %zu bytes of \"%s\"",
                   error.message().data(), offset, text.size(), shown(text).c_str());
        return;
    }
    // Also guards the offset - 1 below, which would wrap for 0 and make the prefix the whole text.
    FUZZ_CHECK(offset >= 1, "\"%s\" reported before the first byte of \"%s\"",
               error.message().data(), shown(text).c_str());
    // The reader stops at the first fault, just after the byte that shows it,
    // without looking further: the text cut just after that byte fails the
    // same way; everything before the byte reads without a fault of its own,
    // so it either is a document or ends too early. (An infinite number is
    // reported after its last digit, which can be out of range without it.)
    const auto upto = tavik::json::parse_json(text.substr(0, offset));
    // The bytes after the fault must have had no influence: without them the reader has to give
    // the same code, line and column.
    FUZZ_CHECK(!upto.has_value() && same_error(upto.error(), error),
               "\"%s\", but the text cut after column %llu gives %s; text \"%s\"",
               error.text().c_str(), static_cast<unsigned long long>(error.column()),
               upto ? "a document" : upto.error().text().c_str(), shown(text).c_str());
    // With 1e3099, for instance, the error comes after the last 9, but 1e309 is already too large
    // for a double, so the prefix test would fail without a fault in the reader.
    if (error.code == JsonErrorCode::OutOfRange) return;
    const auto prefix = tavik::json::parse_json(text.substr(0, offset - 1));
    FUZZ_CHECK(
        prefix.has_value() || is_eof(prefix.error().code),
        "\"%s\" at offset %zu, but the bytes before it already fail with \"%s\"; text \"%s\"",
        error.message().data(), offset, prefix ? "" : prefix.error().text().c_str(),
        shown(text).c_str());
}

// ---------------------------------------------------------------- document shape

int compare_bytes(std::string_view a, std::string_view b) {
    // Orders by unsigned bytes, and a string that is a prefix of another comes first: "a" before
    // "ab". The casts matter where char is signed, since byte 0x80 would otherwise compare as
    // negative and sort before 0x7F.
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Returns the nesting depth (0 for a scalar).
int check_shape(const Node& node, bool texts_must_be_utf8) {
    // Recurses through the tree and returns the deepest container count, so [] gives 1 and [[1],2]
    // gives 2. The caller passes texts_must_be_utf8 as false when the input itself was malformed,
    // and strings and keys are then not held to UTF-8.
    switch (node.kind()) {
        case Kind::Null:
        case Kind::Boolean: return 0;
        case Kind::Number:
            if (node.number_rep() == NumberRep::Negative) {
                // Strictly below zero: an integer zero has to use the unsigned representation, so
                // that equal integers do not exist in two forms.
                FUZZ_CHECK(node.as_negative() < 0, "negative integer %lld",
                           static_cast<long long>(node.as_negative()));
            } else if (node.number_rep() == NumberRep::Float) {
                FUZZ_CHECK(std::isfinite(node.as_float()), "a float that is not finite");
            } else {
                FUZZ_CHECK(node.number_rep() == NumberRep::Unsigned,
                           "unknown number representation");
            }
            return 0;
        case Kind::String:
            if (texts_must_be_utf8) {
                FUZZ_CHECK(!tavik::models::first_utf8_fault(node.as_string()),
                           "a string that is not UTF-8 read from UTF-8: \"%s\"",
                           shown(node.as_string()).c_str());
            }
            return 0;
        case Kind::Array: {
            int depth = 0;
            for (const Node& element : node.elements()) {
                const int inner = check_shape(element, texts_must_be_utf8);
                if (inner > depth) depth = inner;
            }
            return depth + 1;
        }
        case Kind::Object: {
            int depth = 0;
            const Member* previous = nullptr;
            for (const Member& member : node.members()) {
                FUZZ_CHECK(member.key.is_string(), "a key that is not a string");
                if (texts_must_be_utf8) {
                    FUZZ_CHECK(!tavik::models::first_utf8_fault(member.key.as_string()),
                               "a key that is not UTF-8 read from UTF-8: \"%s\"",
                               shown(member.key.as_string()).c_str());
                }
                if (previous) {
                    // Strict order between neighbours is enough to prove the whole object sorted
                    // and free of repeated keys, because the order is transitive. A repeated key
                    // compares as 0 and fails here.
                    FUZZ_CHECK(compare_bytes(previous->key.as_string(), member.key.as_string()) < 0,
                               "keys out of order or repeated: \"%s\" before \"%s\"",
                               shown(previous->key.as_string()).c_str(),
                               shown(member.key.as_string()).c_str());
                }
                previous = &member;
                const int inner = check_shape(member.value, texts_must_be_utf8);
                if (inner > depth) depth = inner;
            }
            return depth + 1;
        }
    }
    // Reached only when the kind matches none of the cases above, as each of them returns.
    FUZZ_CHECK(false, "unknown kind %d", static_cast<int>(node.kind()));
    return 0;
}

// ---------------------------------------------------------------- floats

bool all_digits(std::string_view text) {
    // Empty text counts as a failure, so check_float_token rejects a token without integer digits
    // or with nothing after its e.
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// |value| rounded to `count` significant digits, correctly (by the C library).
Decimal rounded_to(double magnitude, int count) {
    // The %e form has one digit before the point, so count - 1 are asked for after it. For 1234.5
    // and a count of 3 the text is 1.23e+03, which becomes digits "123" with exponent 3 - 2 = 1,
    // that is 123e1. With a count of 1 no point is printed, hence the test of text[1].
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", count - 1, magnitude);
    const char* e = std::strchr(text, 'e');
    std::string digits(1, text[0]);
    if (text[1] == '.') digits.append(text + 2, static_cast<std::size_t>(e - (text + 2)));
    return {digits, std::strtol(e + 1, nullptr, 10) - (count - 1)};
}

// The digits are taken as an integer scaled by a power of ten and converted by strtod, not by the
// tavik reader, whose rounding differs. The magnitude must not be negative, as no sign is put in
// the text.
bool reads_back_as(const std::string& digits, long exponent, double magnitude) {
    const std::string text = digits + "e" + std::to_string(exponent);
    return bits_of(std::strtod(text.c_str(), nullptr)) == bits_of(magnitude);
}

// Whether |value| lies exactly halfway between two decimals of `count` digits.
bool is_decimal_tie(double magnitude, int count) {
    // A finite double has at most 767 significant digits, so 901 of them give its exact value and
    // the text fits the buffer with room to spare. The buffer is static, so this function must not
    // run on two threads at once.
    static char exact[1100];
    std::snprintf(exact, sizeof exact, "%.*e", 900, magnitude);  // every digit of a double
    std::string digits(1, exact[0]);
    digits.append(exact + 2, std::strchr(exact, 'e'));
    // A tie has a 5 right after the kept digits and only zeros beyond. For 2.5 and a count of 1,
    // digits[1] is 5 and the rest are zeros, so 2 and 3 are equally near.
    if (digits.size() <= static_cast<std::size_t>(count) || digits[count] != '5') return false;
    return digits.find_first_not_of('0', count + 1) == std::string::npos;
}

// Splits the token by hand into integer digits, fraction and exponent, then tests in turn the
// grammar, the sign, the value read back, the layout, that no shorter form exists and that the
// digits are the nearest. The grammar has to come first because the later tests work on the split
// parts. The token must not be empty, which WrittenText ensures.
void check_float_token(double value, std::string_view token) {
    const std::string text(token);
    // -?digits(.digits)?(e-?digits)?, with a point or an exponent
    std::size_t i = text[0] == '-' ? 1 : 0;
    const std::size_t int_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    const std::string int_digits = text.substr(int_start, i - int_start);
    std::string fraction;
    long exponent = 0;
    bool has_point = false;
    bool has_exponent = false;
    if (i < text.size() && text[i] == '.') {
        has_point = true;
        const std::size_t start = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        fraction = text.substr(start, i - start);
        FUZZ_CHECK(!fraction.empty(), "float %s has a point without digits", text.c_str());
    }
    if (i < text.size() && text[i] == 'e') {
        has_exponent = true;
        ++i;
        const bool negative_exponent = i < text.size() && text[i] == '-';
        if (negative_exponent) ++i;
        const std::string digits = text.substr(i);
        // Rejects 1e+5, because the plus stays in the digits, and also 1e05 and 1e0, because the
        // exponent may not start with a zero.
        FUZZ_CHECK(all_digits(digits) && digits[0] != '0', "float %s has a malformed exponent",
                   text.c_str());
        exponent = std::strtol(digits.c_str(), nullptr, 10) * (negative_exponent ? -1 : 1);
        i = text.size();
    }
    // A plain run of digits such as 5 is refused here: the point or the exponent is what marks the
    // number as a float in the text.
    FUZZ_CHECK(i == text.size() && all_digits(int_digits) && (has_point || has_exponent),
               "float %.17g written as \"%s\"", value, text.c_str());
    // signbit is used instead of a comparison with zero because -0.0 must keep its minus sign, and
    // -0.0 < 0 is false.
    FUZZ_CHECK((text[0] == '-') == std::signbit(value), "float %.17g written as %s", value,
               text.c_str());
    FUZZ_CHECK(bits_of(std::strtod(text.c_str(), nullptr)) == bits_of(value),
               "float %.17g written as %s, which reads back as %.17g", value, text.c_str(),
               std::strtod(text.c_str(), nullptr));
    // Each zero has a single permitted spelling. The function ends here because the digit tests
    // below need a magnitude above zero.
    if (value == 0.0) {
        FUZZ_CHECK(text == (std::signbit(value) ? "-0.0" : "0.0"), "zero written as %s",
                   text.c_str());
        return;
    }

    // Moves the point to the end of the digits: 1.25e30 has the digits 125 and the exponent 30 - 2
    // = 28. The nearest decimal further down goes through the same call, so the two can be
    // compared field by field.
    const Decimal written = tavik::models::normalised(
        int_digits + fraction, exponent - static_cast<long>(fraction.size()));
    const int n = static_cast<int>(written.digits.size());
    // Seventeen significant digits are enough to identify any double, so a longer form cannot be
    // the shortest.
    FUZZ_CHECK(n <= 17, "float %.17g written with %d digits: %s", value, n, text.c_str());
    const std::string expected = tavik::models::layout_float(std::signbit(value), written);
    FUZZ_CHECK(text == expected, "float %.17g written as %s, its digits call for %s", value,
               text.c_str(), expected.c_str());

    const double magnitude = std::fabs(value);
    // Testing n - 1 digits covers the shorter lengths too, since a shorter decimal can be padded
    // with zeros. For 1.25, written with three digits, the candidates are 11, 12 and 13 with
    // exponent -1, and none of them reads back. The neighbours are needed because at a power of
    // two the range that reads back is wider above than below, so the nearest candidate can miss
    // while the next one up hits.
    if (n >= 2) {
        // The decimals of n-1 digits around the value: none may read back as it.
        const Decimal near = rounded_to(magnitude, n - 1);
        const unsigned long long middle = std::strtoull(near.digits.c_str(), nullptr, 10);
        for (unsigned long long candidate : {middle - 1, middle, middle + 1}) {
            // Zero turns up below a middle of 1 and cannot stand for a magnitude above zero.
            if (candidate == 0) continue;
            FUZZ_CHECK(!reads_back_as(std::to_string(candidate), near.exponent, magnitude),
                       "float %.17g written as %s, but %llue%ld is shorter and reads back", value,
                       text.c_str(), candidate, near.exponent);
        }
    }
    const Decimal nearest_raw = rounded_to(magnitude, n);
    // When the correctly rounded decimal of this length does not read back, which can happen at a
    // power of two, the writer is free to have chosen another. When it does, the written digits
    // must equal it, except in a tie, where both neighbours are equally near.
    if (reads_back_as(nearest_raw.digits, nearest_raw.exponent, magnitude)) {
        const Decimal nearest = tavik::models::normalised(nearest_raw.digits, nearest_raw.exponent);
        const bool same = nearest.digits == written.digits && nearest.exponent == written.exponent;
        FUZZ_CHECK(same || is_decimal_tie(magnitude, n),
                   "float %.17g written as %s, but %se%ld is nearer and reads back", value,
                   text.c_str(), nearest.digits.c_str(), nearest.exponent);
    }
}

// ---------------------------------------------------------------- writer

// Walks a document and the writer's text of it side by side; collects the
// float tokens in document order.
class WrittenText {
public:
    // Keeps only a view, and the tokens from floats() are views into the same text, so that text
    // must outlive both. The position starts at 0 and is not reset, so an object is good for one
    // check().
    explicit WrittenText(std::string_view text) : text_(text) {}

    void check(const Node& root) {
        value(root);
        FUZZ_CHECK(position_ == text_.size(), "the writer added \"%s\" after the value",
                   shown(text_.substr(position_)).c_str());
    }
    const std::vector<std::string_view>& floats() const { return floats_; }

private:
    // The position moves only over bytes that matched or were found inside the text, so it stays
    // within the size and substr cannot throw. A text that ends early yields a shorter piece and
    // fails the comparison.
    void expect(std::string_view bytes) {
        FUZZ_CHECK(text_.substr(position_, bytes.size()) == bytes,
                   "at byte %zu the writer wrote \"%s\" where \"%s\" belongs", position_,
                   shown(text_.substr(position_, bytes.size() + 8)).c_str(), shown(bytes).c_str());
        position_ += bytes.size();
    }

    // Recurses in step with the document. Null, booleans, strings and integers must match the
    // model's bytes exactly, while a float is cut out of the text and judged by its properties in
    // check_float_token. Punctuation is expected without spaces, so stray whitespace fails.
    void value(const Node& node) {
        switch (node.kind()) {
            case Kind::Null:
            case Kind::Boolean:
            case Kind::String: expect(tavik::models::model_write(node)); return;
            case Kind::Number:
                switch (node.number_rep()) {
                    case NumberRep::Unsigned:
                    case NumberRep::Negative: expect(tavik::models::model_write(node)); return;
                    case NumberRep::Float: {
                        const std::size_t start = position_;
                        // Takes in the plus sign as well, though no valid token has one, so that a
                        // wrong exponent reaches check_float_token whole and is reported as such.
                        while (position_ < text_.size() &&
                               std::strchr("-0123456789.eE+", text_[position_]) != nullptr) {
                            ++position_;
                        }
                        FUZZ_CHECK(position_ > start, "no number at byte %zu of \"%s\"", start,
                                   shown(text_).c_str());
                        const std::string_view token = text_.substr(start, position_ - start);
                        check_float_token(node.as_float(), token);
                        // check_read_back consumes this list by position, so the tokens have to be
                        // stored in the order of the walk.
                        floats_.push_back(token);
                        return;
                    }
                }
                return;
            case Kind::Array: {
                expect("[");
                bool first = true;
                for (const Node& element : node.elements()) {
                    if (!first) expect(",");
                    first = false;
                    value(element);
                }
                expect("]");
                return;
            }
            case Kind::Object: {
                expect("{");
                bool first = true;
                for (const Member& member : node.members()) {
                    if (!first) expect(",");
                    first = false;
                    expect(tavik::models::model_string(member.key.as_string()));
                    expect(":");
                    value(member.value);
                }
                expect("}");
                return;
            }
        }
    }

    std::string_view text_;
    std::size_t position_ = 0;
    std::vector<std::string_view> floats_;
};

std::string write(const Node& node) {
    ByteBuffer buffer;
    tavik::json::write_json(node, buffer);
    // The text is copied out because the buffer, and the view into it, end with this function.
    return std::string(buffer.view());
}

// ---------------------------------------------------------------- read back

// `again` is what the reader made of the writer's text of `original`: the
// same document, with each float the reader's conversion of its token.
void check_read_back(const Node& original, const Node& again,
                     const std::vector<std::string_view>& floats, std::size_t& next) {
    // Walks both trees together. The kinds are compared first so that the accessors below suit
    // both nodes. `next` is a reference shared by the whole recursion, which keeps the count of
    // floats running across nested arrays and objects.
    FUZZ_CHECK(original.kind() == again.kind(), "kind %d came back as %d",
               static_cast<int>(original.kind()), static_cast<int>(again.kind()));
    switch (original.kind()) {
        case Kind::Null: return;
        case Kind::Boolean:
            FUZZ_CHECK(original.as_boolean() == again.as_boolean(), "a boolean changed");
            return;
        case Kind::String:
            FUZZ_CHECK(original.as_string() == again.as_string(), "\"%s\" came back as \"%s\"",
                       shown(original.as_string()).c_str(), shown(again.as_string()).c_str());
            return;
        case Kind::Number: {
            FUZZ_CHECK(original.number_rep() == again.number_rep(),
                       "number representation %d came back as %d",
                       static_cast<int>(original.number_rep()),
                       static_cast<int>(again.number_rep()));
            if (original.number_rep() != NumberRep::Float) {
                FUZZ_CHECK(original.as_unsigned() == again.as_unsigned(),
                           "integer %llu came back as %llu",
                           static_cast<unsigned long long>(original.as_unsigned()),
                           static_cast<unsigned long long>(again.as_unsigned()));
                return;
            }
            // The index has no bounds check: it relies on `floats` coming from a WrittenText walk
            // over `original`, which added one token per float in this same order.
            const std::string_view token = floats[next++];
            const tavik::models::ModelNumber expected = tavik::models::model_number(token);
            // Compared with the model's conversion of the token and not with the original float,
            // which may differ from it in the last bits.
            FUZZ_CHECK(bits_of(again.as_float()) == bits_of(expected.f),
                       "%.*s came back as %.17g, the reader's conversion gives %.17g",
                       static_cast<int>(token.size()), token.data(), again.as_float(), expected.f);
            return;
        }
        case Kind::Array: {
            FUZZ_CHECK(original.size() == again.size(), "array of %zu came back with %zu",
                       original.size(), again.size());
            for (std::size_t i = 0; i < original.size(); ++i) {
                check_read_back(original.elements()[i], again.elements()[i], floats, next);
            }
            return;
        }
        case Kind::Object: {
            // Equal sizes must be established before the loop, which indexes both nodes with the
            // bound of one.
            FUZZ_CHECK(original.size() == again.size(), "object of %zu came back with %zu",
                       original.size(), again.size());
            for (std::size_t i = 0; i < original.size(); ++i) {
                const Member& a = original.members()[i];
                const Member& b = again.members()[i];
                FUZZ_CHECK(a.key.as_string() == b.key.as_string(), "key \"%s\" came back as \"%s\"",
                           shown(a.key.as_string()).c_str(), shown(b.key.as_string()).c_str());
                check_read_back(a.value, b.value, floats, next);
            }
            return;
        }
    }
}

// ---------------------------------------------------------------- copies

void check_copies(const JsonValue& document) {
    JsonValue copy(document);
    FUZZ_CHECK(copy == document, "a copy differs from its source");
    // The target starts with content of its own, so the assignment has to replace an existing
    // tree, not just fill an empty one.
    auto assigned = tavik::json::parse_json("[\"to be replaced\",{\"a\":1}]");
    FUZZ_CHECK(assigned.has_value(), "a fixed text did not read");
    *assigned = copy;
    copy = JsonValue();  // a copy that shared memory with its source would now dangle
    FUZZ_CHECK(*assigned == document, "a copy assigned over a document differs from its source");
    // A document that is just null is left out, since it may rightly equal the empty one.
    if (!document.root().is_null()) {
        FUZZ_CHECK(!(document == JsonValue()), "a document equals the empty one");
    }
    const Node& root = document.root();
    const Node* inner = nullptr;
    // Picks a node inside the tree, the last element of an array or the first member's value of an
    // object, to test that a subtree can become the root of its own document.
    if (root.kind() == Kind::Array && root.size() > 0) inner = &root.elements()[root.size() - 1];
    if (root.kind() == Kind::Object && root.size() > 0) inner = &root.members()[0].value;
    if (inner) {
        const JsonValue part = JsonValue::copy_of(*inner);
        FUZZ_CHECK(part.root() == *inner, "a copy of part of a document differs from it");
    }
}

}  // namespace

// Reads the input twice and compares the answers. A failed read goes to check_error and ends
// there. A document has its shape checked, is written, compared with the models, read back,
// written again and finally copied. The later steps use the text and float tokens of the first
// write, so that walk has to come before them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // A reader and a document that carry scratch space and memory over from
    // earlier inputs must answer exactly as fresh ones.
    static tavik::json::Reader reused;
    // Since this state lasts across calls, a fault that depends on it may not show up when the
    // failing input is run alone in a new process.
    static JsonValue reused_document;
    auto parsed = tavik::json::parse_json(text);
    const auto read_again = reused.parse_into(text, reused_document);
    // Agreement on success comes first, because the code below takes the error or the document
    // from both results after testing only one.
    FUZZ_CHECK(parsed.has_value() == read_again.has_value(),
               "a fresh and a reused reader disagree on \"%s\"", shown(text).c_str());
    if (!parsed) {
        FUZZ_CHECK(same_error(parsed.error(), read_again.error()),
                   "a fresh reader says \"%s\", a reused one \"%s\"", parsed.error().text().c_str(),
                   read_again.error().text().c_str());
        // The document may still have held the tree of an earlier input, so a failed parse_into
        // has to clear it to null.
        FUZZ_CHECK(reused_document.root().is_null(), "a failed read left a document behind");
        check_error(text, parsed.error());
        return 0;
    }
    FUZZ_CHECK(*parsed == reused_document, "a fresh and a reused reader read \"%s\" differently",
               shown(text).c_str());

    const JsonValue& document = *parsed;
    const int depth = check_shape(document.root(), !tavik::models::first_utf8_fault(text));
    FUZZ_CHECK(depth <= 127, "a document nested %d levels deep", depth);

    const std::string first_text = write(document.root());
    WrittenText first_walk(first_text);
    first_walk.check(document.root());
    if (!tavik::models::first_utf8_fault(text)) {
        FUZZ_CHECK(!tavik::models::first_utf8_fault(first_text),
                   "the writer's text is not UTF-8: \"%s\"", shown(first_text).c_str());
    }
    {
        // The writer appends: what the buffer held stays, and growth keeps it.
        ByteBuffer small(1);
        small.append("xyz");
        tavik::json::write_json(document, small);
        FUZZ_CHECK(small.view() == "xyz" + first_text, "writing after other text changed it");
    }
    // The sequence puts one more array around the document, so 126 levels become 127, the deepest
    // nesting that the check above accepts.
    if (depth <= 126) {
        std::vector<JsonValue> sequence;
        sequence.push_back(document);
        sequence.push_back(document);
        ByteBuffer buffer;
        tavik::models::write_sequence(sequence, buffer);
        FUZZ_CHECK(buffer.view() == "[" + first_text + "," + first_text + "]",
                   "the sequence form wrote \"%s\"", shown(buffer.view()).c_str());
    }

    // Decided from the tokens before the text is read, so the expected outcome of the next parse
    // is known independently of the reader.
    bool representable = true;
    for (std::string_view token : first_walk.floats()) {
        representable = representable && tavik::models::model_number(token).in_range;
    }
    const auto read_back = tavik::json::parse_json(first_text);
    if (!representable) {
        // A float near the largest double can round up past it in the
        // reader's conversion; the reader must then say so.
        FUZZ_CHECK(!read_back && read_back.error().code == JsonErrorCode::OutOfRange,
                   "\"%s\" holds a float out of the reader's range, yet it read as %s",
                   shown(first_text).c_str(),
                   read_back ? "a document" : read_back.error().text().c_str());
        check_copies(document);
        return 0;
    }
    // FUZZ_CHECK evaluates its message arguments only after the condition has failed, so error()
    // is called only when there is no document.
    FUZZ_CHECK(read_back.has_value(), "the writer's text \"%s\" does not read: %s",
               shown(first_text).c_str(), read_back.error().text().c_str());
    std::size_t next_float = 0;
    check_read_back(document.root(), read_back->root(), first_walk.floats(), next_float);

    const std::string second_text = write(read_back->root());
    WrittenText second_walk(second_text);
    second_walk.check(read_back->root());
    // The texts have to agree only when the documents do: a float that came back slightly changed
    // rightly gets other digits. The second text has passed its own walk in either case.
    if (*read_back == document) {
        FUZZ_CHECK(second_text == first_text, "one document written twice: \"%s\" and \"%s\"",
                   shown(first_text).c_str(), shown(second_text).c_str());
    }

    check_copies(document);
    return 0;
}
