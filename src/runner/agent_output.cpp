#include "runner/agent_output.hpp"

#include <string.h>

#include <cstring>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/utf8.hpp"

namespace tavik::runner {
namespace {

bool is_turn_result(const json::Node& event) noexcept {
    const json::Node* type = json::get_member(event, "type");
    return type && type->is_string() && type->as_string() == "turn.result";
}

// Calls `visit` with every line: LF ends a line (with one CR before it), and a
// non-empty rest after the last LF is a last line, taken whole.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    const char* cursor = text.data();
    const char* const end = cursor + text.size();
    while (cursor < end) {
        const char* newline = static_cast<const char*>(
            std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        if (!newline) {
            visit(std::string_view(cursor, static_cast<std::size_t>(end - cursor)));
            return;
        }
        const char* line_end = newline;
        if (line_end > cursor && line_end[-1] == '\r') --line_end;
        visit(std::string_view(cursor, static_cast<std::size_t>(line_end - cursor)));
        cursor = newline + 1;
    }
}

// The same lines as for_each_line, last first, until `visit` answers true.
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

}  // namespace

Expected<AgentOutput, std::string> read_agent_output(std::string_view bytes, bool keep_events) {
    if (std::string problem = describe_invalid_utf8(bytes); !problem.empty()) {
        return unexpected("invalid UTF-8 output: " + problem);
    }

    AgentOutput output;
    if (!keep_events) {
        // Without the events only the last turn.result with a payload
        // matters, and the lines before it cannot change it: read from the end.
        json::Reader reader;
        for_each_line_from_end(bytes, [&](std::string_view line) {
            if (!reader.parse_into(line, output.payload_document)) return false;
            if (!is_turn_result(output.payload_document.root())) return false;
            output.payload = json::get_member(output.payload_document.root(), "result");
            return output.payload != nullptr;
        });
        if (!output.payload) {
            return unexpected(std::string("codex output missing turn.result payload"));
        }
        return output;
    }

    // The compact text is seldom longer than the output; room that stays
    // unused costs address space only.
    output.events_text.reserve_more(bytes.size() + 2);
    json::SequenceWriter events(output.events_text);
    json::Reader reader;
    json::JsonValue line_document;  // reused for every line
    for_each_line(bytes, [&](std::string_view line) {
        // Lines that are not one JSON document are skipped silently.
        if (!reader.parse_into(line, line_document)) return;
        events.add(line_document.root());
        if (!is_turn_result(line_document.root())) return;
        const json::Node* payload = json::get_member(line_document.root(), "result");
        if (!payload) return;
        // Keep this document; the previous payload's memory serves the next line.
        std::swap(output.payload_document, line_document);
        output.payload = payload;
    });
    events.finish();

    if (!output.payload) return unexpected(std::string("codex output missing turn.result payload"));
    return output;
}

Expected<AgentOutput, std::string> read_agent_output(ByteBuffer&& bytes, bool keep_events) {
    if (!keep_events) return read_agent_output(bytes.view(), false);
    if (std::string problem = describe_invalid_utf8(bytes.view()); !problem.empty()) {
        return unexpected("invalid UTF-8 output: " + problem);
    }

    AgentOutput output;
    char* const base = bytes.data();
    const char* const end = base + bytes.size();
    std::size_t written = 0;  // bytes of the events text at base
    bool in_place = true;
    json::TextBuffer line_text(4096);  // one event's text, on its way to base
    json::TextBuffer apart(0);         // the events text once it has left base
    json::Reader reader;
    json::JsonValue line_document;  // reused for every line
    const char* cursor = base;
    while (cursor < end) {
        const char* newline = static_cast<const char*>(
            std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        const char* line_end = newline ? newline : end;
        const char* next = newline ? newline + 1 : end;  // the first byte still to read
        if (newline && line_end > cursor && line_end[-1] == '\r') --line_end;
        const std::string_view line(cursor, static_cast<std::size_t>(line_end - cursor));
        cursor = next;
        // Lines that are not one JSON document are skipped silently.
        if (!reader.parse_into(line, line_document)) continue;
        json::TextBuffer& sink = in_place ? line_text : apart;
        if (in_place) line_text.clear();
        sink.append(written == 0 && in_place ? '[' : ',');
        json::write_json(line_document.root(), sink);
        if (in_place) {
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
        if (!is_turn_result(line_document.root())) continue;
        const json::Node* payload = json::get_member(line_document.root(), "result");
        if (!payload) continue;
        // Keep this document; the previous payload's memory serves the next line.
        std::swap(output.payload_document, line_document);
        output.payload = payload;
    }

    if (!output.payload) return unexpected(std::string("codex output missing turn.result payload"));
    if (in_place) {
        // Every line has been read: the output's memory is the events text's now.
        bytes.set_cursor(base + written);
        if (written == 0) bytes.append('[');
        bytes.append(']');
        output.events_text = std::move(bytes);
    } else {
        apart.append(']');
        output.events_text = std::move(apart);
    }
    return output;
}

}  // namespace tavik::runner
