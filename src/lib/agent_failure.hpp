// The runner's failures as the operations report them.
#pragma once

#include "lib/error_record.hpp"
#include "runner/run_command.hpp"

namespace tavik {

// Ctrl-C at a terminal reaches the agent and this process alike, so an agent
// that ends by it leaves the interpreter's own handler pending. That handler
// runs before the failure is raised, as the interpreter's own blocking calls
// run theirs: what it raises is what the call raises, with the agent's
// failure as its context.
inline Unexpected<ErrorRecord> agent_failure(runner::RunnerError&& error) {
    ErrorRecord failure = error.internal ? ErrorRecord::internal(std::move(error.message))
                                         : ErrorRecord::of_kind(ExceptionKind::RuntimeError,
                                                                std::move(error.message));
    return {std::move(failure).after_signal_handlers()};
}

}  // namespace tavik
