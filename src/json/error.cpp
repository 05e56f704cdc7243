#include "json/error.hpp"

#include <algorithm>

namespace tavik::json {

std::uint64_t JsonError::line() const noexcept {
    const std::string_view before = source.substr(0, offset);
    return 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
}

std::uint64_t JsonError::column() const noexcept {
    const std::string_view before = source.substr(0, offset);
    const std::size_t last = before.rfind('\n');
    return last == std::string_view::npos ? before.size() : before.size() - last - 1;
}

std::string JsonError::text() const {
    std::string out(message);
    out += " at line ";
    out += std::to_string(line());
    out += " column ";
    out += std::to_string(column());
    return out;
}

}  // namespace tavik::json
