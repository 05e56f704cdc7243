// Turning texts from the C library into UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tavik::runner {

// The same bytes with every ill-formed part replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (as Unicode recommends).
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace tavik::runner
