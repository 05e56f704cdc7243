// run(prompt, json_events=None, json_result=None): one prompt to the agent,
// its result and events back as Python objects.
#pragma once

#include <string>

#include "lib/error_record.hpp"
#include "lib/flag.hpp"

namespace tavik {

PyOutcome run_operation(const std::string& prompt, Flag json_events, Flag json_result);

}  // namespace tavik
