/*
 * Runs the agent's login command with its output discarded and turns the outcome into None or an
 * error record. The skip variable is read first and the provider name second, so a refused name
 * starts no process.
 */
#include "lib/auth.hpp"

#include <cstdlib>
#include <cstring>

#include "lib/agent_failure.hpp"
#include "runner/run_command.hpp"

namespace tavik {
namespace {

// "codex" in any mix of ASCII capitals; no other case folding.
bool names_codex(const std::string& provider) noexcept {
    static constexpr char codex[] = "codex";
    if (provider.size() != 5) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        char byte = provider[i];
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
        if (byte != codex[i]) return false;
    }
    return true;
}

}  // namespace

PyOutcome auth_operation(const Optional<std::string>& provider) {
    const char* skip = std::getenv("TAVIK_SKIP_AUTH");
    // Only the exact value "1" skips the login. This comes before the provider check, so a skipped
    // call returns None for an unsupported name too.
    if (skip && std::strcmp(skip, "1") == 0) return PyRef::borrow(Py_None);

    if (provider && !names_codex(*provider)) {
        return fail(ExceptionKind::ValueError, "Only the 'codex' provider is currently supported.");
    }

    const std::string arguments[] = {"login"};
    auto output = runner::run_command(arguments, runner::Output::Discard);
    if (!output) return agent_failure(std::move(output).error());
    return PyRef::borrow(Py_None);
}

}  // namespace tavik
