// auth(provider=None): sign in to the agent with `codex login`.
#pragma once

#include <string>

#include "lib/error_record.hpp"

namespace tavik {

PyOutcome auth_operation(const Optional<std::string>& provider);

}  // namespace tavik
