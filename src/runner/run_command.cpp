// Starting the agent, collecting its standard output and waiting for it.
#include "runner/run_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "runner/descriptor.hpp"
#include "support/utf8.hpp"

extern char** environ;

#if defined(__GLIBC__)
// The XSI strerror_r. g++ always defines _GNU_SOURCE, under which <string.h>
// offers only the GNU variant under the plain name.
extern "C" int __xpg_strerror_r(int error_number, char* buffer, std::size_t size) noexcept;
#endif

namespace tavik::runner {
namespace {

constexpr std::string_view kExecuteFailure = "failed to execute codex: ";
constexpr std::string_view kExitFailure = "codex exited with ";

// Index = signal number.
constexpr const char* kSignalNames[32] = {
    nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};

Unexpected<RunnerError> execute_failure(std::string_view reason) {
    std::string message(kExecuteFailure);
    message += reason;
    return unexpected(RunnerError{std::move(message), false});
}

Unexpected<RunnerError> internal_failure(std::string message) {
    return unexpected(RunnerError{std::move(message), true});
}

std::string agent_name() {
    const char* value = std::getenv("TAVIK_BIN");
    if (value != nullptr && tavik::is_valid_utf8(value)) return value;
    return "codex";
}

bool holds_nul(const std::string& text) noexcept { return text.find('\0') != std::string::npos; }

bool any_holds_nul(const std::string& name, std::span<const std::string> arguments) noexcept {
    return holds_nul(name) || std::any_of(arguments.begin(), arguments.end(), holds_nul);
}

// Argument zero is the name as chosen, not the path a search finds; the
// texts stay owned by the caller. Ends with the null pointer exec wants.
std::vector<char*> command_line_for(const std::string& name,
                                    std::span<const std::string> arguments) {
    std::vector<char*> command_line;
    command_line.reserve(arguments.size() + 2);
    command_line.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& argument : arguments) {
        command_line.push_back(const_cast<char*>(argument.c_str()));
    }
    command_line.push_back(nullptr);
    return command_line;
}

// Each of these returns 0 or the error number of the failure.

// Moves a descriptor that landed on 0, 1 or 2 (a host started with its own
// standard streams closed) to 3 or above. The child's streams are made by
// dup2 from these descriptors, and none may be a stream number already:
// glibc 2.24 to 2.28 let posix_spawn's dup2 of a descriptor onto itself keep
// close-on-exec, so the agent would start without it, and a later dup2 could
// overwrite one before it has been copied.
int keep_off_standard_streams(Descriptor& descriptor) noexcept {
    if (descriptor.get() > STDERR_FILENO) return 0;
    const int moved = ::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    descriptor = Descriptor(moved);
    return 0;
}

int open_empty_input(Descriptor& input) noexcept {
    int fd;
    do {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    input = Descriptor(fd);
    return keep_off_standard_streams(input);
}

int make_pipe(Descriptor& read_end, Descriptor& write_end) noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end = Descriptor(fds[0]);
    write_end = Descriptor(fds[1]);
    if (const int error = keep_off_standard_streams(read_end)) return error;
    return keep_off_standard_streams(write_end);
}

// The child's empty standard input and the pipe of its standard output.
struct Streams {
    Descriptor input;
    Descriptor output_read;
    Descriptor output_write;
};

int open_streams(Streams& streams) noexcept {
    if (const int error = open_empty_input(streams.input)) return error;
    return make_pipe(streams.output_read, streams.output_write);
}

int wait_for(pid_t pid, int& status) noexcept {
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Where the fork way's child looks for the program, worked out before the
// fork: execvp's path search without its fallback of handing a file of no
// known format to /bin/sh, which posix_spawnp does not have either.
// A vector rather than a string holds the names: moving it keeps them in place.
struct ProgramSearch {
    std::vector<char> paths;              // the candidates, each ended by a NUL byte
    std::vector<const char*> candidates;  // into `paths`, in the order they are tried
    int error = ENOENT;                   // the start failure when there is none
};

void add_candidate(std::vector<char>& paths, std::string_view directory, std::string_view name) {
    paths.insert(paths.end(), directory.begin(), directory.end());
    // An empty PATH entry means the working directory.
    if (!directory.empty()) paths.push_back('/');
    paths.insert(paths.end(), name.begin(), name.end());
    paths.push_back('\0');
}

ProgramSearch search_program(const std::string& name) {
    ProgramSearch search;
    if (name.empty()) return search;
    std::vector<std::size_t> starts;
    if (name.find('/') != std::string::npos) {
        starts.push_back(0);
        add_candidate(search.paths, {}, name);
    } else {
        const char* variable = std::getenv("PATH");
        std::string fallback;
        if (variable == nullptr) {
            // The C library's own list for an unset PATH.
            fallback.resize(::confstr(_CS_PATH, nullptr, 0));
            ::confstr(_CS_PATH, fallback.data(), fallback.size());
            fallback.resize(std::strlen(fallback.c_str()));
            variable = fallback.c_str();
        }
        const std::string_view list(variable);
        for (std::size_t from = 0;;) {
            const std::size_t colon = std::min(list.find(':', from), list.size());
            const std::string_view directory = list.substr(from, colon - from);
            // The C library skips a directory too long for a path, and when
            // more follow, tries the working directory in its place.
            if (directory.size() < PATH_MAX) {
                starts.push_back(search.paths.size());
                add_candidate(search.paths, directory, name);
            } else if (colon != list.size()) {
                starts.push_back(search.paths.size());
                add_candidate(search.paths, {}, name);
            }
            if (colon == list.size()) break;
            from = colon + 1;
        }
    }
    // Pointers only once `paths` no longer grows.
    search.candidates.reserve(starts.size());
    for (const std::size_t start : starts) search.candidates.push_back(search.paths.data() + start);
    return search;
}

// Everything the child needs, prepared before it exists.
struct Launch {
    const char* file;
    char* const* argv;
    int input;
    int output;
    const ProgramSearch* search;  // the fork way's candidates
};

struct Started {
    pid_t pid = -1;         // a child that still has to be reaped
    int error = 0;          // why the child could not be started
    bool internal = false;  // the start could not be judged at all
};

// Owns a posix_spawn file-action or attribute object for the call.
template <class Object, int (*Init)(Object*), int (*Destroy)(Object*)>
class SpawnObject {
public:
    SpawnObject() noexcept : error_(Init(&object_)) {}
    ~SpawnObject() {
        if (error_ == 0) Destroy(&object_);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    int init_error() const noexcept { return error_; }
    Object* get() noexcept { return &object_; }

private:
    Object object_;
    int error_;
};

using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                     posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// 0 or the error number; the objects clean up after themselves either way.
int prepare_spawn(const Launch& launch, SpawnFileActions& actions,
                  SpawnAttributes& attributes) noexcept {
    if (const int error = actions.init_error()) return error;
    if (const int error = attributes.init_error()) return error;
    if (const int error =
            posix_spawn_file_actions_adddup2(actions.get(), launch.input, STDIN_FILENO)) {
        return error;
    }
    if (const int error =
            posix_spawn_file_actions_adddup2(actions.get(), launch.output, STDOUT_FILENO)) {
        return error;
    }
    // Hosts such as the interpreter ignore SIGPIPE; the agent must not inherit that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (const int error = posix_spawnattr_setsigdefault(attributes.get(), &defaults)) {
        return error;
    }
    return posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF);
}

Started start_by_spawn(const Launch& launch) noexcept {
    Started started;
    SpawnFileActions actions;
    SpawnAttributes attributes;
    started.error = prepare_spawn(launch, actions, attributes);
    if (started.error != 0) return started;
    started.error = posix_spawnp(&started.pid, launch.file, actions.get(), attributes.get(),
                                 launch.argv, environ);
    return started;
}

// `from` is never a standard stream (see keep_off_standard_streams), so the
// copy is a new descriptor without close-on-exec.
bool move_descriptor(int from, int to) noexcept {
    int result;
    do {
        result = ::dup2(from, to);
    } while (result < 0 && errno == EINTR);
    return result >= 0;
}

// Tries the candidates in order and returns only when none could be run,
// with the error number execvp would give: a file that is missing or may not
// be run here sends the search on (a refusal is remembered), anything else
// ends it.
int execute_first_runnable(const Launch& launch) noexcept {
    bool refused = false;
    int error = launch.search->error;
    for (const char* candidate : launch.search->candidates) {
        ::execve(candidate, launch.argv, environ);
        error = errno;
        switch (error) {
            case EACCES: refused = true; break;
            case ENOENT:
            case ESTALE:
            case ENOTDIR:
            case ENODEV:
            case ETIMEDOUT: break;
            default: return error;
        }
    }
    return refused ? EACCES : error;
}

// Runs in the new child: only async-signal-safe calls, no memory work.
[[noreturn]] void become_agent(const Launch& launch, int report) noexcept {
    int error;
    if (move_descriptor(launch.input, STDIN_FILENO) &&
        move_descriptor(launch.output, STDOUT_FILENO)) {
        ::signal(SIGPIPE, SIG_DFL);
        error = execute_first_runnable(launch);
    } else {
        error = errno;
    }
    ssize_t written;
    do {
        written = ::write(report, &error, sizeof error);
    } while (written < 0 && errno == EINTR);
    ::_exit(1);
}

Started start_by_fork(const Launch& launch) noexcept {
    Started started;
    if (launch.search->candidates.empty()) {
        started.error = launch.search->error;
        return started;
    }
    // The child reports a failed exec over this pipe; a successful exec
    // closes the child's write end, so the parent reads end of file.
    Descriptor report_read;
    Descriptor report_write;
    started.error = make_pipe(report_read, report_write);
    if (started.error != 0) return started;

    const pid_t pid = ::fork();
    if (pid < 0) {
        started.error = errno;
        return started;
    }
    if (pid == 0) become_agent(launch, report_write.get());
    report_write.close();

    int child_error = 0;
    std::size_t received = 0;
    bool unreadable = false;
    while (received < sizeof child_error) {
        char* into = reinterpret_cast<char*>(&child_error) + received;
        const ssize_t got = ::read(report_read.get(), into, sizeof child_error - received);
        if (got > 0) {
            received += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            unreadable = true;
            break;
        }
    }

    if (unreadable || (received != 0 && received != sizeof child_error)) {
        // Whether the exec worked is unknown; the caller reaps the child
        // once nothing of ours can hold it up.
        started.pid = pid;
        started.internal = true;
    } else if (received == 0) {
        started.pid = pid;
    } else {
        int status = 0;
        wait_for(pid, status);
        started.error = child_error;
        started.internal = child_error == 0;  // no error number: nothing to report
    }
    return started;
}

Started start(const Launch& launch, StartWay way) noexcept {
    return way == StartWay::Spawn ? start_by_spawn(launch) : start_by_fork(launch);
}

struct Drained {
    int read_error = 0;
    bool out_of_memory = false;
};

// The pipe's capacity once the output proves large: fewer, longer reads and
// fewer waits of the child on a full pipe. 1 MiB is what an unprivileged
// process may ask for by default; a refusal just keeps the default size.
constexpr int kLargePipe = 1 << 20;
// Below this the output counts as short: its buffer starts at kFirstBlock
// and doubles only once it is full, so that a line or two costs one small
// block (and the thread's stack holds no buffer).
constexpr std::size_t kShortOutput = std::size_t{16} * 1024;
constexpr std::size_t kFirstBlock = 1024;
// The least room offered to a read of a large output, and the most.
constexpr std::size_t kLeastRead = std::size_t{64} * 1024;
constexpr std::size_t kPrefaultAhead = std::size_t{1} << 20;
// The login's output is read into this much heap and dropped.
constexpr std::size_t kDiscardRead = std::size_t{16} * 1024;

// Reads until end of file straight into `out`, growing it geometrically.
Drained drain(int fd, ByteBuffer& out) noexcept {
    Drained drained;
    bool large = false;
    std::size_t prefaulted = 0;  // bytes of `out` whose memory is provided
    try {
        for (;;) {
            if (!large && out.size() >= kShortOutput) {
                ::fcntl(fd, F_SETPIPE_SZ, kLargePipe);
                large = true;
            }
            std::size_t wanted = kLeastRead;
            if (!large) wanted = out.capacity() == 0 ? kFirstBlock : 1;
            char* const into = out.reserve_more(wanted);
            std::size_t room = static_cast<std::size_t>(out.limit() - into);
            if (large) {
                // The room a read fills is provided beforehand, while the child
                // can go on writing: faulting it in during the read would
                // happen with the pipe locked, and hold the child up.
                if (room > kPrefaultAhead) room = kPrefaultAhead;
                if (prefaulted < out.size() + room) {
                    out.prefault(2 * kPrefaultAhead);
                    prefaulted = out.size() + 2 * kPrefaultAhead;
                }
            }
            const ssize_t got = ::read(fd, into, room);
            if (got > 0) {
                out.set_cursor(into + got);
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                drained.read_error = errno;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        drained.out_of_memory = true;
    }
    return drained;
}

// Reads until end of file into one small heap buffer, keeping nothing.
Drained discard(int fd) noexcept {
    Drained drained;
    const std::unique_ptr<char[]> sink(new (std::nothrow) char[kDiscardRead]);
    if (!sink) {
        drained.out_of_memory = true;
        return drained;
    }
    for (;;) {
        const ssize_t got = ::read(fd, sink.get(), kDiscardRead);
        if (got > 0) continue;
        if (got == 0) break;
        if (errno != EINTR) {
            drained.read_error = errno;
            break;
        }
    }
    return drained;
}

// How the output and the child ended.
struct Ended {
    Drained drained;
    int wait_error = 0;
    int status = 0;
};

// Collects (or drops) the output until end of file, then reaps the child.
Ended collect_and_reap(Descriptor& output_read, pid_t pid, Output output_use,
                       ByteBuffer& out) noexcept {
    Ended ended;
    ended.drained =
        output_use == Output::Keep ? drain(output_read.get(), out) : discard(output_read.get());
    // Closed before the wait, so that a child still writing after a failed
    // read gets EPIPE instead of blocking the wait for good.
    output_read.close();
    ended.wait_error = wait_for(pid, ended.status);
    return ended;
}

Expected<CommandOutput, RunnerError> outcome(const Ended& ended, CommandOutput output) {
    if (ended.drained.out_of_memory) {
        output.stdout = ByteBuffer(0);  // room for the message
        return internal_failure("out of memory while collecting the output of codex");
    }
    if (ended.drained.read_error != 0) {
        return internal_failure("reading the output of codex failed: " +
                                system_error_text(ended.drained.read_error));
    }
    if (ended.wait_error != 0) return execute_failure(system_error_text(ended.wait_error));
    if (ended.status != 0) {
        std::string message(kExitFailure);
        message += status_text(ended.status);
        return unexpected(RunnerError{std::move(message), false});
    }
    return output;
}

// A child whose start could not be judged is reaped once nothing of ours can
// hold it up: its pipe is closed first.
Unexpected<RunnerError> give_up_unconfirmed(Descriptor& output_read, pid_t pid) {
    output_read.close();
    int status = 0;
    if (pid > 0) wait_for(pid, status);
    return internal_failure("the start of codex could not be confirmed");
}

Expected<CommandOutput, RunnerError> run(std::span<const std::string> arguments, StartWay way,
                                         Output output_use) {
    const std::string name = agent_name();
    if (any_holds_nul(name, arguments)) return execute_failure("nul byte found in provided data");
    const std::vector<char*> command_line = command_line_for(name, arguments);
    const ProgramSearch search = way == StartWay::Fork ? search_program(name) : ProgramSearch{};

    Streams streams;
    if (const int error = open_streams(streams)) return execute_failure(system_error_text(error));
    const Launch launch{name.c_str(), command_line.data(), streams.input.get(),
                        streams.output_write.get(), &search};
    const Started started = start(launch, way);
    // Our copy of the write end would keep the pipe from ever reaching end of file.
    streams.input.close();
    streams.output_write.close();
    if (started.internal) return give_up_unconfirmed(streams.output_read, started.pid);
    if (started.error != 0) return execute_failure(system_error_text(started.error));

    // From here until the child is reaped nothing may throw.
    CommandOutput output;
    const Ended ended =
        collect_and_reap(streams.output_read, started.pid, output_use, output.stdout);
    return outcome(ended, std::move(output));
}

bool read_number(const char*& cursor, unsigned long& value) noexcept {
    const char* start = cursor;
    value = 0;
    for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
        const unsigned long digit = static_cast<unsigned long>(*cursor - '0');
        value = value > (~0UL - digit) / 10 ? ~0UL : value * 10 + digit;
    }
    return cursor != start;
}

}  // namespace

StartWay start_way_for(const char* libc_version) noexcept {
    if (libc_version == nullptr) return StartWay::Fork;
    const char* cursor = libc_version;
    unsigned long major = 0;
    unsigned long minor = 0;
    if (!read_number(cursor, major) || *cursor != '.') return StartWay::Fork;
    ++cursor;
    if (!read_number(cursor, minor) || (*cursor != '\0' && *cursor != '.')) return StartWay::Fork;
    // posix_spawn reports exec failures reliably from glibc 2.24 on.
    const bool recent = major > 2 || (major == 2 && minor >= 24);
    return recent ? StartWay::Spawn : StartWay::Fork;
}

Expected<CommandOutput, RunnerError> run_command_with(std::span<const std::string> arguments,
                                                      StartWay way, Output output) {
    try {
        return run(arguments, way, output);
    } catch (const std::bad_alloc&) {
        // Short enough to need no allocation of its own.
        return internal_failure("out of memory");
    }
}

Expected<CommandOutput, RunnerError> run_command(std::span<const std::string> arguments,
                                                 Output output) {
#if defined(__GLIBC__)
    const char* version = gnu_get_libc_version();
#else
    const char* version = nullptr;
#endif
    return run_command_with(arguments, start_way_for(version), output);
}

std::string system_error_text(int error_number) {
    char buffer[128];
    buffer[0] = '\0';
#if defined(__GLIBC__)
    __xpg_strerror_r(error_number, buffer, sizeof buffer);
#else
    strerror_r(error_number, buffer, sizeof buffer);
#endif
    const std::string_view description(buffer, strnlen(buffer, sizeof buffer));
    std::string text = replace_invalid_utf8(description);
    text += " (os error ";
    text += std::to_string(error_number);
    text += ')';
    return text;
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal_number = WTERMSIG(status);
        std::string text = "signal: " + std::to_string(signal_number);
        if (signal_number >= 1 && signal_number <= 31) {
            text += " (";
            text += kSignalNames[signal_number];
            text += ')';
        }
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    // waitpid without options reports only ends; kept for completeness.
    return "wait status: " + std::to_string(status);
}

}  // namespace tavik::runner
