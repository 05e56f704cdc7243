// The runner's failures as the operations report them.
#pragma once

#include "lib/error_record.hpp"
#include "runner/run_command.hpp"

namespace tavik {

inline Unexpected<ErrorRecord> agent_failure(runner::RunnerError&& error) {
    if (error.internal) return fail_internal(std::move(error.message));
    return fail(ExceptionKind::RuntimeError, std::move(error.message));
}

}  // namespace tavik
