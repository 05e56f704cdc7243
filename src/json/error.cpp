#include "json/error.hpp"

namespace tavik::json {

std::string JsonError::text() const {
    std::string out(message);
    if (line == 0) return out;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

}  // namespace tavik::json
