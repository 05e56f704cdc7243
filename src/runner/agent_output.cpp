#include "runner/agent_output.hpp"

#include <string.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/utf8.hpp"

namespace tavik::runner {
namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 output: ";
constexpr std::string_view kMissingPayload = "codex output missing turn.result payload";

// The "result" member of a turn.result event; null for every other value.
const json::Node* turn_result_payload(const json::Node& event) noexcept {
    const json::Node* type = json::get_member(event, "type");
    if (!type || !type->is_string() || type->as_string() != "turn.result") return nullptr;
    return json::get_member(event, "result");
}

// Calls `visit(line, next)` with every line in order, `next` being the first
// byte after it that is still to read: LF ends a line (with one CR before
// it), and a non-empty rest after the last LF is a last line, taken whole.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    const char* cursor = text.data();
    const char* const end = cursor + text.size();
    while (cursor < end) {
        const char* newline = static_cast<const char*>(
            std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        const char* line_end = newline ? newline : end;
        const char* next = newline ? newline + 1 : end;
        if (newline && line_end > cursor && line_end[-1] == '\r') --line_end;
        visit(std::string_view(cursor, static_cast<std::size_t>(line_end - cursor)), next);
        cursor = next;
    }
}

// The same lines, last first, until `visit` answers true.
template <class Visit>
void for_each_line_from_end(std::string_view text, Visit&& visit) {
    if (text.empty()) return;  // no line, and perhaps no memory to search
    const char* const begin = text.data();
    const char* end = begin + text.size();
    const char* newline =
        static_cast<const char*>(memrchr(begin, '\n', static_cast<std::size_t>(end - begin)));
    const char* rest = newline ? newline + 1 : begin;
    if (rest != end && visit(std::string_view(rest, static_cast<std::size_t>(end - rest)))) return;
    while (newline) {
        end = newline;
        newline =
            static_cast<const char*>(memrchr(begin, '\n', static_cast<std::size_t>(end - begin)));
        const char* start = newline ? newline + 1 : begin;
        const char* line_end = end;
        if (line_end > start && line_end[-1] == '\r') --line_end;
        if (visit(std::string_view(start, static_cast<std::size_t>(line_end - start)))) return;
    }
}

// Without the events only the last turn.result with a payload matters, and
// the lines before it cannot change it: read from the end.
void read_last_payload(std::string_view text, AgentOutput& output) {
    json::Reader reader;
    for_each_line_from_end(text, [&](std::string_view line) {
        if (!reader.parse_into(line, output.payload_document)) return false;
        output.payload = turn_result_payload(output.payload_document.root());
        return output.payload != nullptr;
    });
}

// Every line, the events text written over the lines already read.
void read_events_in_place(ByteBuffer& bytes, AgentOutput& output) {
    char* const base = bytes.data();
    const char* const end = base + bytes.size();
    std::size_t written = 0;  // bytes of the events text at base
    bool in_place = true;
    ByteBuffer line_text(4096);  // one event's text, on its way to base
    ByteBuffer apart(0);         // the events text once it has left base
    json::Reader reader;
    json::JsonValue line_document;  // reused for every line
    for_each_line(bytes.view(), [&](std::string_view line, const char* next) {
        // Lines that are not one JSON document are skipped silently.
        if (!reader.parse_into(line, line_document)) return;
        if (!in_place) {
            apart.append(',');
            json::write_json(line_document.root(), apart);
        } else {
            line_text.clear();
            line_text.append(written == 0 ? '[' : ',');
            json::write_json(line_document.root(), line_text);
            if (written + line_text.size() <= static_cast<std::size_t>(next - base)) {
                std::memcpy(base + written, line_text.data(), line_text.size());
                written += line_text.size();
            } else {
                // It would overwrite lines not yet read: the text moves out.
                apart.reserve_more(written + line_text.size() +
                                   static_cast<std::size_t>(end - next) + 2);
                apart.append(std::string_view(base, written));
                apart.append(line_text.view());
                in_place = false;
            }
        }
        const json::Node* payload = turn_result_payload(line_document.root());
        if (!payload) return;
        // Keep this document; the previous payload's memory serves the next line.
        std::swap(output.payload_document, line_document);
        output.payload = payload;
    });
    if (!output.payload) return;  // a failed read needs no events text
    // A payload means an event, so the text has its "[" already.
    if (in_place) {
        // Every line has been read: the output's memory is the events text's now.
        bytes.set_cursor(base + written);
        bytes.append(']');
        output.events_text = std::move(bytes);
    } else {
        apart.append(']');
        output.events_text = std::move(apart);
    }
}

}  // namespace

Expected<AgentOutput, std::string> read_agent_output(ByteBuffer&& bytes, bool keep_events) {
    if (std::string problem = describe_invalid_utf8(bytes.view()); !problem.empty()) {
        return unexpected(std::string(kInvalidUtf8) + problem);
    }
    AgentOutput output;
    if (keep_events) {
        read_events_in_place(bytes, output);
    } else {
        read_last_payload(bytes.view(), output);
    }
    if (!output.payload) return unexpected(std::string(kMissingPayload));
    return output;
}

}  // namespace tavik::runner
