#include "runner/utf8.hpp"

#include "support/utf8.hpp"

namespace tavik::runner {

std::string replace_invalid_utf8(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    while (const auto problem = find_invalid_utf8(bytes)) {
        text.append(bytes.substr(0, problem->index));
        text.append(kReplacement);
        // A sequence cut short by the end of the text is one part, however long.
        if (problem->incomplete) return text;
        bytes.remove_prefix(problem->index + problem->length);
    }
    text.append(bytes);
    return text;
}

}  // namespace tavik::runner
