// A model of the whole reader, written independently of it, and a
// differential test on mutated texts. The model answers in the form of
// describe(): "ok: <dump>" or "error: <message> @<line>:<column>"; its
// numbers come from the number model (tests/models/number_model.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json_reader_cases.hpp"
#include "json_test_support.hpp"
#include "models/number_model.hpp"

namespace tavik::json::test {
namespace {

// Recursive descent over a byte view that checks JSON grammar and builds the expected dump in the
// same pass. run() calls value(), which dispatches to array(), object(), string() and number();
// the containers call value() again for their contents. They share the cursor i_, the nesting
// budget and error_. A false return means error_ is already filled in, so callers pass it straight
// up and the half-built output is dropped. The tests first compare these answers with the
// hand-written tables, then use them to judge parse_json and a reused Reader on random edits of
// valid texts.
class ModelReader {
public:
    // Keeps only a view, so the text must outlive the model.
    explicit ModelReader(std::string_view text) : t_(text) {}

    // Good for one call per object: the cursor, the budget and the error are not reset. Whitespace
    // after the value is skipped first, so "1 x" reports trailing characters at column 3, the x
    // itself.
    std::string run() {
        std::string out;
        if (!value(out)) return error_;
        skip_ws();
        if (i_ < t_.size()) {
            fail(TrailingCharacters, i_ + 1);
            return error_;
        }
        return "ok: " + out;
    }

private:
    // Here p is the number of bytes up to and including the offending one, so it doubles as a
    // 1-based position and must not exceed the text size. For "[1\n x" the x gives p = 5; the
    // newline sets line_start to 3, and the result is @2:2. When the last counted byte is itself a
    // newline, the position is the next line at column 0.
    bool fail(JsonErrorCode code, std::size_t p) {
        std::uint64_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t k = 0; k < p; ++k) {
            if (t_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        error_ = "error: " + std::string(message_of(code)) + " @" + std::to_string(line) + ":" +
                 std::to_string(p - line_start);
        return false;
    }
    // Places the error on the last byte of the text; an empty text therefore gives @1:0.
    bool eof(JsonErrorCode code) { return fail(code, t_.size()); }
    bool at_end() const { return i_ >= t_.size(); }
    // No bounds check: callers must have ruled out at_end() first.
    char peek() const { return t_[i_]; }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    void skip_ws() {
        while (i_ < t_.size() &&
               (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
            ++i_;
        }
    }

    // Appends to out rather than replacing it, which lets array() pass its own buffer straight
    // through.
    bool value(std::string& out) {
        skip_ws();
        if (at_end()) return eof(EofValue);
        const char c = peek();
        if (c == '[' || c == '{') {
            // The budget counts open containers, not containers in total: it is given back after
            // each one closes, so siblings cost nothing. Starting at 128, it lets 127 levels open
            // and fails on the 128th bracket, at that bracket's own column. A failure skips the
            // give-back, which is harmless because it ends the run.
            if (--budget_ == 0) return fail(RecursionLimit, i_ + 1);
            ++i_;
            const bool ok = c == '[' ? array(out) : object(out);
            ++budget_;
            return ok;
        }
        if (c == 'n' || c == 't' || c == 'f') {
            const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
            ++i_;
            for (const char letter : rest) {
                if (at_end()) return eof(EofValue);
                // The byte is consumed before it is compared, so i_ is already its 1-based column.
                // "nux" fails at column 3 as a wrong letter, while "nu" is an end of text at
                // column 2.
                const char got = t_[i_++];
                if (got != letter) return fail(ExpectedIdent, i_);
            }
            out += c == 'n' ? "null" : c == 't' ? "true" : "false";
            return true;
        }
        if (c == '-' || is_digit(c)) return number(out);
        if (c == '"') {
            ++i_;
            std::string bytes;
            if (!string(bytes)) return false;
            dump_string(bytes, out);
            return true;
        }
        return fail(ExpectedValue, i_ + 1);
    }

    bool array(std::string& out) {
        out += '[';
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) return eof(EofList);
            // Tested before the comma so that "[]" and "[1]" both close here. A bracket right
            // after a comma is caught further down as a trailing comma.
            if (peek() == ']') {
                ++i_;
                out += ']';
                return true;
            }
            if (!first) {
                if (peek() != ',') return fail(ExpectedCommaBracket, i_ + 1);
                ++i_;
                skip_ws();
                // After a comma a value is due, so "[1," ends with EofValue, whereas "[1" ends
                // with EofList above.
                if (at_end()) return eof(EofValue);
                if (peek() == ']') return fail(TrailingComma, i_ + 1);
                out += ',';
            }
            first = false;
            if (!value(out)) return false;
        }
    }

    bool object(std::string& out) {
        // Sorting by key gives the order of the dump, whatever the order in the text.
        std::map<std::string, std::string> members;  // std::string orders bytes as unsigned
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) return eof(EofObject);
            if (peek() == '}') {
                ++i_;
                break;
            }
            if (first) {
                if (peek() != '"') return fail(KeyMustBeString, i_ + 1);
            } else {
                if (peek() != ',') return fail(ExpectedCommaBrace, i_ + 1);
                ++i_;
                skip_ws();
                if (at_end()) return eof(EofValue);
                if (peek() == '}') return fail(TrailingComma, i_ + 1);
                if (peek() != '"') return fail(KeyMustBeString, i_ + 1);
            }
            first = false;
            ++i_;
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            if (at_end()) return eof(EofObject);
            if (peek() != ':') return fail(ExpectedColon, i_ + 1);
            ++i_;
            std::string member_value;
            if (!value(member_value)) return false;
            // Assignment makes the last duplicate win: {"b":1,"a":2,"a":3} dumps as
            // {"a":u3,"b":u1}. The value was parsed before this point, so an error inside a member
            // that would later be overwritten is still reported.
            members[key] = member_value;
        }
        out += '{';
        bool separate = false;
        for (const auto& [key, member_value] : members) {
            if (separate) out += ',';
            separate = true;
            dump_string(key, out);
            out += ':';
            out += member_value;
        }
        out += '}';
        return true;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool four_hex(unsigned& unit) {
        // The cursor never passes the end, so the subtraction cannot wrap. With fewer than four
        // bytes left the answer is an end of string, even if one of those bytes is a quote or not
        // a hex digit.
        if (t_.size() - i_ < 4) return eof(EofString);
        bool bad = false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(t_[i_++]);
            if (h < 0) bad = true;
            unit = unit * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
        }
        if (bad) return fail(InvalidEscape, i_);
        return true;
    }

    // Expects a code point that is not a surrogate, which string() ensures. For U+00E9 the second
    // branch gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
    static void utf8(std::uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // Starts just after the opening quote and appends the decoded bytes. Object keys come through
    // here too, so keys spelled with different escapes but equal bytes are duplicates.
    bool string(std::string& out) {
        for (;;) {
            if (at_end()) return eof(EofString);
            // Unsigned, because where char is signed a byte from 0x80 up would be negative and
            // fall under the control character test below. Such bytes are copied as they are, with
            // no check that they form valid UTF-8.
            const auto b = static_cast<unsigned char>(t_[i_]);
            if (b == '"') {
                ++i_;
                return true;
            }
            if (b < 0x20) {
                ++i_;
                return fail(ControlCharacter, i_);
            }
            if (b != '\\') {
                out += static_cast<char>(b);
                ++i_;
                continue;
            }
            ++i_;
            if (at_end()) return eof(EofString);
            const char e = t_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned u = 0;
                    if (!four_hex(u)) return false;
                    // A low surrogate may not come first. Units outside the surrogate range are
                    // complete and are encoded at once; what remains is a high surrogate that
                    // needs a second escape.
                    if (u >= 0xdc00 && u <= 0xdfff) return fail(LoneSurrogate, i_);
                    if (u < 0xd800 || u > 0xdbff) {
                        utf8(u, out);
                        break;
                    }
                    if (at_end()) return eof(EofString);
                    if (t_[i_++] != '\\') return fail(HexEscapeEnd, i_);
                    if (at_end()) return eof(EofString);
                    if (t_[i_++] != 'u') return fail(HexEscapeEnd, i_);
                    unsigned v = 0;
                    if (!four_hex(v)) return false;
                    if (v < 0xdc00 || v > 0xdfff) return fail(LoneSurrogate, i_);
                    // For D83D and DE00 this is 0x10000 + (0x3d << 10) + 0x200 = 0x1F600.
                    utf8(0x10000 + ((u - 0xd800) << 10) + (v - 0xdc00), out);
                    break;
                }
                default: return fail(InvalidEscape, i_);
            }
        }
    }

    // Checks the grammar and finds where the number ends; the value itself comes from
    // model_number() on the exact slice.
    bool number(std::string& out) {
        const std::size_t start = i_;
        if (peek() == '-') ++i_;
        if (at_end()) return eof(EofValue);
        const char first = t_[i_++];
        if (!is_digit(first)) return fail(InvalidNumber, i_);
        // Stays true only while each significand digit is zero, as in "0.00". It decides below
        // whether a huge exponent can push the number out of range.
        bool significand_zero = first == '0';
        if (first == '0') {
            // A leading zero must stand alone: "01" fails at column 2, on the digit after the
            // zero.
            if (!at_end() && is_digit(peek())) return fail(InvalidNumber, i_ + 1);
        } else {
            while (!at_end() && is_digit(peek())) ++i_;
        }
        if (!at_end() && peek() == '.') {
            ++i_;
            if (at_end()) return eof(EofValue);
            if (!is_digit(peek())) return fail(InvalidNumber, i_ + 1);
            while (!at_end() && is_digit(peek())) {
                if (peek() != '0') significand_zero = false;
                ++i_;
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            bool minus = false;
            if (!at_end() && (peek() == '+' || peek() == '-')) minus = t_[i_++] == '-';
            if (at_end()) return eof(EofValue);
            const char d0 = t_[i_++];
            if (!is_digit(d0)) return fail(InvalidNumber, i_);
            std::int64_t x = d0 - '0';
            bool overflowed = false;
            while (!at_end() && is_digit(peek())) {
                const int d = t_[i_++] - '0';
                if (overflowed) continue;
                // True when x * 10 + d would exceed 2147483647, the largest 32-bit signed value:
                // 214748364 followed by 7 still fits, followed by 8 does not.
                if (x > 214748364 || (x == 214748364 && d > 7)) {
                    // Fails at the digit that overflows, without reading the rest: "1e21474836480"
                    // reports column 12 of 13. With a zero significand or a negative exponent the
                    // remaining digits are consumed instead, and the whole slice goes to the
                    // number model.
                    if (!significand_zero && !minus) return fail(OutOfRange, i_);
                    overflowed = true;
                    continue;
                }
                x = x * 10 + d;
            }
        }
        const models::ModelNumber n = models::model_number(t_.substr(start, i_ - start));
        // Unlike the exponent overflow above, this is known only once the number is complete, so
        // the position is its last byte.
        if (!n.in_range) return fail(OutOfRange, i_);
        switch (n.rep) {
            // The letter in front makes a wrong representation visible even when the values are
            // equal.
            case NumberRep::Unsigned: out += 'u' + std::to_string(n.u); break;
            case NumberRep::Negative: out += 'n' + std::to_string(n.n); break;
            case NumberRep::Float: out += 'f' + float_text(n.f); break;
        }
        return true;
    }

    std::string_view t_;
    std::size_t i_ = 0;
    int budget_ = 128;
    std::string error_;
};

// The model agrees with every hand-written table (a check of the model itself).
TEST(jsonReaderModel, AgreesWithTheTables) {
    for (const ErrorCase& c : kErrorCases) {
        EXPECT_EQ(ModelReader(c.text).run(), "error: " + std::string(message_of(c.code)) + " @" +
                                                 std::to_string(c.line) + ":" +
                                                 std::to_string(c.column))
            << printable(c.text);
    }
    for (const ValueCase& c : kValueCases) {
        EXPECT_EQ(ModelReader(c.text).run(), "ok: " + std::string(c.dump)) << printable(c.text);
    }
    // The number table holds the texts at the edges of the 64-bit significand,
    // which random texts hardly ever reach: the number model is checked here.
    for (const NumberCase& c : kNumberCases) {
        std::string want = "ok: ";
        switch (c.rep) {
            case NumberRep::Unsigned: want += 'u' + std::to_string(c.unsigned_value); break;
            case NumberRep::Negative: want += 'n' + std::to_string(c.negative_value); break;
            case NumberRep::Float: want += 'f' + float_text(c.float_value); break;
        }
        EXPECT_EQ(ModelReader(c.text).run(), want) << printable(c.text);
    }
    for (const DepthCase& c : depth_cases()) {
        const std::string got = ModelReader(c.text).run();
        // For accepted depths only the prefix is compared; the nested dump is not examined.
        if (c.ok) {
            EXPECT_EQ(got.substr(0, 3), "ok:") << c.name;
        } else {
            EXPECT_EQ(got, "error: " + std::string(message_of(RecursionLimit)) + " @" +
                               std::to_string(c.line) + ":" + std::to_string(c.column))
                << c.name;
        }
    }
}

// Mutated texts: random insertions, deletions and replacements of bytes that
// matter to the grammar, in valid seed texts. The reader (fresh and reused)
// answers exactly as the model does.
TEST(jsonReaderModel, MutatedTextsMatchTheModel) {
    const std::string_view seeds[] = {
        "{\"type\":\"turn.result\",\"result\":{\"text\":\"hi\\n\\u00e9\",\"n\":[1,-2,3.5e2,-0.0]}}"sv,
        "[null,true,false,\"\\uD83D\\uDE00\",{\"a\":[],\"b\":{}},12345678901234567890123,1e-7]"sv,
        "{\"b\":1,\"a\":2,\"B\":3,\"\xc3\xa9\":4,\"a\":[\"x\\\"y\\\\z\\/\"]}"sv,
        " [ 1 , 2.5 , -3e+2 , 0 , \"\\t\\r\\b\\f\" ] \r\n"sv,
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"sv,
        "\"\\uD800\\uDC00\\u0000\\uFFFF\""sv,
        "-1.8446744073709551615e-308"sv,
        "{\"k\":\n{\"k\":\r\n[18446744073709551615,-9223372036854775808]}}"sv,
    };
    // The final piece needs its sv suffix: converted from a plain literal, it would stop at the
    // zero byte and be empty.
    const std::string_view pieces[] = {
        "[",       "]",    "{",        "}",           ":",
        ",",       "\"",   "\\",       "u",           "D8",
        "DC",      "00",   "0",        "1",           "9",
        ".",       "e",    "E",        "+",           "-",
        "t",       "r",    "n",        "l",           "f",
        "a",       "x",    " ",        "\n",          "\r",
        "\t",      "\x01", "\xc3\xa9", "\\u",         "\\uD800",
        "\\uDC00", "e400", "e-400",    "e2147483648", "99999999999999999999",
        "true",    "null", "\"a\":",   "[[[[",        "\x7f",
        "\0"sv,
    };
    // The fixed seed and plain remainders, rather than library distributions, make the texts the
    // same on each run, so a mismatch can be reproduced.
    std::mt19937_64 rng(424242);
    // Lives across all rounds, so state left by one text would show as a wrong answer on a later
    // one.
    Reader reader;
    int accepted = 0;
    int mismatches = 0;
    std::set<std::string> outcomes;
    for (int round = 0; round < 100000; ++round) {
        std::string text(seeds[rng() % std::size(seeds)]);
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < edits; ++k) {
            // May equal the size, which lets an edit append at the very end.
            const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
            const int kind = static_cast<int>(rng() % 3);
            const std::string_view piece = pieces[rng() % std::size(pieces)];
            if (kind == 0) {
                text.insert(at, piece);
            } else if (kind == 1 && at < text.size()) {
                text.erase(at, 1 + rng() % 3);
            } else {
                // Also handles a deletion drawn at the end of the text: nothing is left to erase
                // there, so it becomes an insertion.
                if (at < text.size()) text.erase(at, 1);
                text.insert(std::min(at, text.size()), piece);
            }
        }
        if (rng() % 10 == 0) text.resize(rng() % (text.size() + 1));  // truncations
        const std::string want = ModelReader(text).run();
        const std::string fresh = describe(parse_json(text));
        const std::string reused = describe(reader.parse(text));
        if (fresh != want || reused != want) {
            ADD_FAILURE() << "text: " << printable(text) << "\n model: " << want
                          << "\n parse_json: " << fresh << "\n reused Reader: " << reused;
            // Twenty reports are enough to diagnose a broken reader; more would flood the log.
            if (++mismatches == 20) break;
        }
        if (want.substr(0, 3) == "ok:") ++accepted;
        // Strips the position so that one message counts once wherever it occurs, and cuts each
        // accepted dump down to "ok", which makes all successes a single outcome.
        outcomes.insert(want.substr(0, want.find(" @"))
                            .substr(0, want.substr(0, 3) == "ok:" ? 2 : std::string::npos));
    }
    // Guards against edits so destructive that nearly everything is rejected and the dumps go
    // uncompared.
    EXPECT_GT(accepted, 1000);
    // The mutations reach (nearly) every message of the table.
    EXPECT_GE(outcomes.size(), 18u);
}

}  // namespace
}  // namespace tavik::json::test
