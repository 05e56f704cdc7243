// Starting the agent, collecting its standard output and waiting for it.
#pragma once

#include <span>
#include <string>

#include "support/byte_buffer.hpp"
#include "support/expected.hpp"

namespace tavik::runner {

// What a child that exited with status 0 left behind.
struct CommandOutput {
    ByteBuffer stdout{0};  // every byte of its standard output, unaltered
};

struct RunnerError {
    std::string message;
    // An unexpected fault (a failed read, memory exhausted) rather than an
    // outcome the caller should report as RuntimeError.
    bool internal = false;
};

// What becomes of the child's standard output: kept whole in the record, or
// read and dropped as it arrives (the login's output is never shown, and
// keeping it would let a chatty login take any amount of memory).
enum class Output { Keep, Discard };

// Starts TAVIK_BIN (or "codex") with `arguments` after argument zero.
Expected<CommandOutput, RunnerError> run_command(std::span<const std::string> arguments,
                                                 Output output = Output::Keep);

// The two ways of starting the child. run_command picks one from the C
// library's version; tests call run_command_with to exercise both.
enum class StartWay { Spawn, Fork };
StartWay start_way_for(const char* libc_version) noexcept;
Expected<CommandOutput, RunnerError> run_command_with(std::span<const std::string> arguments,
                                                      StartWay way, Output output = Output::Keep);

// "<description> (os error N)" for an error number.
std::string system_error_text(int error_number);
// How a child ended, from its wait status: "exit status: 3", "signal: 9 (SIGKILL)", ...
std::string status_text(int status);

}  // namespace tavik::runner
