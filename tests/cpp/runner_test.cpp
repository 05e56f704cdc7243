// Starting the agent, collecting its output and waiting for it, on both
// ways of starting a child. The agents are small /bin/sh scripts, and this
// test binary itself, which echoes what it was started with when asked to.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runner/run_command.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;
using tavik::runner::CommandOutput;
using tavik::runner::Output;
using tavik::runner::RunnerError;
using tavik::runner::StartWay;
using Result = tavik::Expected<CommandOutput, RunnerError>;

namespace {

// Tests set this variable with a ScopedEnv just around the runs whose agent is a link to this
// binary, and the agent sees it because it inherits the environment. If it were already set when
// the test binary itself was started, no test would run.
constexpr const char* kEchoVariable = "TAVIK_TEST_AGENT_ECHOES";

// Started as an agent, this binary copies the /proc/self file named by
// kEchoVariable to its standard output and ends before any test runs: its
// "cmdline" holds every argument followed by a NUL byte, exactly as the
// kernel received them, and its "status" the signal state it started with.
[[maybe_unused]] const bool echo_agent = [] {
    // The initializer of a namespace-scope constant runs before main, so the check comes before
    // GoogleTest parses the command line. The agent's arguments are test data and must not be
    // taken for test flags.
    const char* file = std::getenv(kEchoVariable);
    if (file == nullptr) return false;
    // A failed open needs no check of its own: read on descriptor -1 fails as well, the loop is
    // skipped and the process ends with status 2.
    const int fd = open((std::string("/proc/self/") + file).c_str(), O_RDONLY);
    char buffer[1 << 16];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        // A short write counts as a failure, so a truncated echo ends with status 2 and shows up
        // as a failed run instead of as wrong bytes.
        if (write(STDOUT_FILENO, buffer, static_cast<size_t>(got)) != got) _exit(2);
    }
    // _exit ends the process without running exit handlers or static destructors. Static
    // initialization is still under way here, so nothing else in the program should be relied on.
    _exit(got == 0 ? 0 : 2);
}();

// Builds the text that /proc/self/cmdline has for the given words. The last word gets its NUL too:
// {"a", "bc"} gives the five bytes a, NUL, b, c, NUL.
std::string command_line(std::initializer_list<std::string> words) {
    std::string joined;
    for (const std::string& word : words) {
        joined += word;
        joined += '\0';
    }
    return joined;
}

// A folder of its own under TMPDIR (else /tmp), so that runs side by side,
// and machines whose /tmp is not the place, keep apart.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = base != nullptr && *base != '\0' ? base : "/tmp";
        pattern += "/tavik-runner-XXXXXX";
        // mkdtemp overwrites the six X characters inside the string, so afterwards the pattern
        // itself is the name of the new folder. On failure the constructor throws, and as the
        // object was never complete its destructor does not run and removes nothing.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern + ": " + std::strerror(errno));
        }
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of a
        // destructor, which would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets (or unsets) one environment variable and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string before the variable is changed, because setenv and
        // unsetenv may invalidate the pointer that getenv returned. The name is kept as a bare
        // pointer, so it must outlive this object; the callers pass literals.
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Can be called repeatedly during a test without touching the saved value, so the destructor
    // still goes back to the state before construction. An empty string sets the variable to
    // empty, which is different from nullopt, which removes it.
    void set(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_, value->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

void write_file(const fs::path& path, const std::string& contents, mode_t mode) {
    // The stream is a temporary that is closed at the end of this statement. The file is therefore
    // flushed before it is used, and no writer is left open, which could make executing it fail
    // with ETXTBSY.
    std::ofstream(path, std::ios::binary) << contents;
    // Creating the file gives it no execute permission, and an existing file keeps its old mode.
    // The explicit chmod sets the requested bits in both cases, whatever the umask is.
    chmod(path.c_str(), mode);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Descriptor number -> what it refers to, for this process.
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> descriptors;
    // The iterator's own descriptor is part of the listing. It takes the lowest free number, so
    // two listings agree when nothing changed in between, and a leaked descriptor alters the
    // result either by its own entry or by pushing the iterator to another number.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        descriptors[std::stoi(entry.path().filename().string())] = error ? "?" : target.string();
    }
    return descriptors;
}

bool has_no_children() {
    int status;
    // Each possible answer is distinct: ECHILD means there is no child, 0 means one is still
    // running, and a process id means one had ended unreaped. In that last case this call reaps
    // it, so a second check would no longer see that child.
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// What a call gave, as one comparable text: the message of an error record,
// marked when it is an internal failure, or the output of a success.
std::string outcome(const Result& result) {
    if (result) return "success: " + std::string(result->stdout.view());
    return (result.error().internal ? "internal: " : "") + result.error().message;
}

// Lowers the descriptor limit so that exactly `free_slots` more descriptors
// can be opened, and restores it afterwards.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int free_slots) {
        // The limit bounds descriptor numbers, not how many are open, so free numbers are counted
        // from 0 and the limit becomes the first one that must stay unusable. With 0 to 2 and 4
        // open and two free slots, 3 and 5 are counted and the walk stops at 6. A limit of 6 then
        // leaves exactly 3 and 5.
        getrlimit(RLIMIT_NOFILE, &saved_);
        int limit = 0;
        for (int free_seen = 0;; ++limit) {
            if (fcntl(limit, F_GETFD) == -1 && errno == EBADF) {
                if (free_seen == free_slots) break;
                ++free_seen;
            }
        }
        rlimit lowered = saved_;
        // Lowering the soft limit alone lets the destructor raise it again without privileges.
        // Descriptors that are already open stay usable even when their number is above the new
        // limit.
        lowered.rlim_cur = static_cast<rlim_t>(limit);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

const fs::path& self_executable() {
    // The link is read once and gives an absolute path, so links made from it keep working after a
    // test changes the working directory.
    static const fs::path path = fs::read_symlink("/proc/self/exe");
    return path;
}

// Gives each instance of a test a readable suffix, such as /Spawn or /Fork, in place of a bare
// index.
std::string way_name(const testing::TestParamInfo<StartWay>& info) {
    return info.param == StartWay::Spawn ? "Spawn" : "Fork";
}

// Every test on this fixture runs once for each StartWay and must leave the process as it found
// it: the same open descriptors and no children. TearDown runs after the locals of the test body
// are destroyed, so limits and variables held by scoped objects are already restored when it
// checks.
class RunnerTest : public testing::TestWithParam<StartWay> {
protected:
    void SetUp() override { descriptors_before_ = open_descriptors(); }

    void TearDown() override {
        // The targets are compared along with the numbers, so a descriptor that was closed and
        // reopened on something else is noticed too.
        EXPECT_EQ(open_descriptors(), descriptors_before_) << "a descriptor was leaked or closed";
        EXPECT_TRUE(has_no_children()) << "a child was left unreaped";
    }

    Result run(const std::vector<std::string>& arguments, Output output = Output::Keep) {
        return tavik::runner::run_command_with(arguments, GetParam(), output);
    }

    // Writes a /bin/sh script and makes it the agent through TAVIK_BIN.
    fs::path use_script(const std::string& body, const std::string& name = "agent") {
        const fs::path path = dir_.path() / name;
        // Calling this again with the same name replaces the earlier script, which lets a test
        // loop over several bodies with a single agent file.
        write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
        bin_.set(path.string());
        return path;
    }

    // A link to this binary; as an agent it echoes the file kEchoVariable names.
    fs::path add_echo_agent(const std::string& name) {
        // TAVIK_BIN is left alone, since some callers want the link found through PATH. The name
        // may contain subfolders, which are created. Creating a link that already exists throws,
        // so each name may be added just once per test.
        const fs::path path = dir_.path() / name;
        fs::create_directories(path.parent_path());
        fs::create_symlink(self_executable(), path);
        return path;
    }

    // The folder is declared before the variable, so it is destroyed after it: TAVIK_BIN has its
    // old value back before the scripts it named are removed.
    TempDir dir_;
    // Starts out unset, so that a TAVIK_BIN in the environment of the person running the tests
    // cannot influence them.
    ScopedEnv bin_{"TAVIK_BIN", std::nullopt};
    std::map<int, std::string> descriptors_before_;
};

INSTANTIATE_TEST_SUITE_P(BothWays, RunnerTest, testing::Values(StartWay::Spawn, StartWay::Fork),
                         way_name);

TEST_P(RunnerTest, ReturnsEveryByteOfStdoutUnaltered) {
    // Several pipe fills of every byte value, NUL and non-UTF-8 included.
    std::string payload(6 * 1024 * 1024 + 123, '\0');
    // 131 is odd, so each block of 256 bytes holds every byte value once, and adding i / 256
    // shifts each block against the one before. Index 0 gives 0 while index 256 gives 1. A lost or
    // swapped block therefore shows, which it would not if all the blocks were alike.
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    }
    const fs::path payload_path = dir_.path() / "payload";
    write_file(payload_path, payload, 0644);
    use_script("cat \"$1\"");

    const Result result = run({payload_path.string()});
    ASSERT_TRUE(result) << outcome(result);
    // Compared inside EXPECT_TRUE so that a mismatch prints a byte count and not two texts of six
    // megabytes.
    EXPECT_TRUE(result->stdout.view() == payload) << "got " << result->stdout.size() << " bytes";
}

TEST_P(RunnerTest, OutputsOfEverySizeAroundTheBufferStepsComeBackWhole) {
    // Short outputs grow from a small block, large ones from 16 KiB on.
    std::string payload(70000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
    const fs::path payload_path = dir_.path() / "payload";
    write_file(payload_path, payload, 0644);
    use_script("head -c \"$1\" \"$2\"");
    // The sizes lie on and on either side of 1024 and 16384, with 2049 just past twice the small
    // block and 65537 one byte more than 64 KiB, the usual capacity of a Linux pipe.
    for (const size_t size : {size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2049},
                              size_t{16383}, size_t{16384}, size_t{16385}, size_t{65537}}) {
        SCOPED_TRACE(size);
        const std::vector<std::string> arguments = {std::to_string(size), payload_path.string()};
        const Result kept = run(arguments);
        ASSERT_TRUE(kept) << outcome(kept);
        EXPECT_TRUE(kept->stdout.view() == std::string_view(payload).substr(0, size))
            << "got " << kept->stdout.size() << " bytes";
        // The same run with its output discarded must succeed for each size and hand back nothing.
        EXPECT_EQ(outcome(run(arguments, Output::Discard)), "success: ");
    }
}

TEST_P(RunnerTest, SilentAgentGivesEmptyOutput) {
    use_script("exit 0");
    const Result result = run({"x"});
    ASSERT_TRUE(result) << outcome(result);
    EXPECT_EQ(result->stdout.view(), "");
}

TEST_P(RunnerTest, DiscardedOutputIsDrainedAndStillJudgedByTheExitStatus) {
    // Far more than a pipe holds, so the agent only ends once it was drained.
    use_script("head -c 50000000 /dev/zero; exit \"$1\"");
    const Result drained = run({"0"}, Output::Discard);
    ASSERT_TRUE(drained) << outcome(drained);
    EXPECT_EQ(drained->stdout.view(), "");
    // The agent writes the same amount and then fails, which shows that throwing the output away
    // does not lose the exit status.
    const Result failed = run({"4"}, Output::Discard);
    EXPECT_EQ(outcome(failed), "codex exited with exit status: 4");
}

TEST_P(RunnerTest, ArgumentsReachTheAgentByteForByte) {
    const fs::path agent = add_echo_agent("echo-agent");
    bin_.set(agent.string());
    ScopedEnv echo(kEchoVariable, "cmdline");
    // clang-format off
    const std::vector<std::string> arguments = {
        "--json-events", "-", "two words ", " ", "\"double\" 'single'", "$HOME `id` $(id)",
        "line\nfeed\r\n", "*", "caf\xc3\xa9 \xf0\x9f\x98\x80", "",
    };
    // clang-format on

    const Result result = run(arguments);
    ASSERT_TRUE(result) << outcome(result);
    std::string expected = command_line({agent.string()});
    // Appending the NUL to each argument keeps the empty one visible: it contributes a single NUL
    // byte, so a dropped argument would make the echo shorter than expected.
    for (const std::string& argument : arguments) expected += argument + '\0';
    EXPECT_EQ(result->stdout.view(), expected);
}

TEST_P(RunnerTest, ChoosesTheExecutableNameAndPassesItAsArgumentZero) {
    struct Case {
        std::optional<std::string> tavik_bin;
        std::string argument_zero;
    };
    const std::string absolute = (dir_.path() / "bin" / "absolute-agent").string();
    const std::vector<Case> cases = {
        {std::nullopt, "codex"},
        {"my-agent", "my-agent"},
        {"./sub/relative-agent", "./sub/relative-agent"},
        {absolute, absolute},
        {"agent-caf\xc3\xa9", "agent-caf\xc3\xa9"},
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF, just below the surrogates
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
        // Not UTF-8: counts as unset.
        {"\xff", "codex"},
        {"agent-caf\xe9", "codex"},
        {"\xc0\xaf", "codex"},          // overlong '/'
        {"\xed\xa0\x80", "codex"},      // surrogate U+D800
        {"\xf4\x90\x80\x80", "codex"},  // above U+10FFFF
        {"my-agent\xe2\x82", "codex"},  // cut short
    };
    for (const Case& c : cases) {
        // A name without a slash is looked up in PATH and needs a link in bin; names with a slash
        // get theirs below. Several cases fall back to codex, so the link is made only the first
        // time, as making it twice would throw.
        const bool searched = c.argument_zero.find('/') == std::string::npos;
        if (searched && !fs::is_symlink(dir_.path() / "bin" / c.argument_zero)) {
            add_echo_agent("bin/" + c.argument_zero);
        }
    }
    add_echo_agent("bin/absolute-agent");
    add_echo_agent("sub/relative-agent");
    ScopedEnv path("PATH", (dir_.path() / "bin").string());
    ScopedEnv echo(kEchoVariable, "cmdline");
    const fs::path old_directory = fs::current_path();
    // The relative name ./sub/relative-agent is resolved against the working directory, which
    // therefore has to be the test folder. The loop uses EXPECT, which does not return early, so
    // the restoring line after it is reached even when a case fails.
    fs::current_path(dir_.path());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.tavik_bin.value_or("<unset>"));
        bin_.set(c.tavik_bin);
        // The echo shows what the agent was really given as argument zero. For an unset variable
        // the expected text is codex, NUL, arg, NUL: the name as chosen, not the path at which the
        // search found it.
        EXPECT_EQ(outcome(run({"arg"})), "success: " + command_line({c.argument_zero, "arg"}));
    }
    fs::current_path(old_directory);
}

enum class HostStdin { PipeWithData, Closed };

TEST_P(RunnerTest, AgentReadsEmptyStdinWhateverTheHostHas) {
    // cat reads until end of file, so the brackets hold whatever standard input delivered. The
    // readlink then names what descriptor 0 of the shell refers to, which tells /dev/null apart
    // from some other empty input.
    use_script("printf '[%s]' \"$(cat)\"; readlink /proc/$$/fd/0");
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);

    for (const HostStdin host : {HostStdin::PipeWithData, HostStdin::Closed}) {
        SCOPED_TRACE(host == HostStdin::Closed ? "host stdin closed" : "host stdin has data");
        if (host == HostStdin::PipeWithData) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_EQ(write(fds[1], "host input", 10), 10);
            // With the write end closed, an agent that wrongly got the host's input would print
            // [host input] and end, instead of blocking for ever in cat.
            close(fds[1]);
            dup2(fds[0], STDIN_FILENO);
            close(fds[0]);
        } else {
            // The /dev/null the runner opens would land on descriptor 0.
            close(STDIN_FILENO);
        }
        const Result result = run({"x"});
        // The host's input is put back before the check. In the pipe case dup2 also closes the
        // read end that was sitting on descriptor 0, so nothing is left over for TearDown to find.
        dup2(saved, STDIN_FILENO);
        EXPECT_EQ(outcome(result), "success: []/dev/null\n");
    }
    close(saved);
}

TEST_P(RunnerTest, AgentGetsNullInputAndThePipeWhenTheHostHasNoStandardStreams) {
    use_script("printf '[%s]' \"$(cat)\"; readlink /proc/$$/fd/0; readlink /proc/$$/fd/1");
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) {
        // The copies go to number 10 or above, out of the way of the three that are about to be
        // closed, and are close-on-exec so that the agent does not inherit them. All three are
        // saved before the first close, so a failed assertion still leaves the streams intact.
        saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ASSERT_GE(saved[fd], 0);
    }
    for (int fd = 0; fd < 3; ++fd) close(fd);
    // The runner's /dev/null and pipe would otherwise land on 0, 1 and 2.
    const Result result = run({"x"});
    for (int fd = 0; fd < 3; ++fd) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
    // Checked only after the streams are back, because a failure message printed earlier would
    // have nowhere to go.
    ASSERT_TRUE(result) << outcome(result);
    // Only the start is compared, since the link of a pipe ends in an inode number that differs
    // from run to run.
    EXPECT_TRUE(result->stdout.view().starts_with("[]/dev/null\npipe:")) << result->stdout.view();
}

TEST_P(RunnerTest, AgentWritesStderrStraightToHostDescriptor2) {
    use_script("echo to-err >&2; echo to-out");
    const fs::path err_path = dir_.path() / "stderr";
    const int err_file = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err_file, 0);
    const int saved = dup(STDERR_FILENO);
    // dup2 does not carry over the close-on-exec flag, so descriptor 2 is inherited by the agent
    // while the original err_file would not have been. The original is then closed, leaving
    // descriptor 2 as the one way to the file.
    dup2(err_file, STDERR_FILENO);
    close(err_file);

    const Result result = run({"x"});
    dup2(saved, STDERR_FILENO);
    close(saved);

    ASSERT_TRUE(result) << outcome(result);
    EXPECT_EQ(result->stdout.view(), "to-out\n");
    EXPECT_EQ(read_file(err_path), "to-err\n");
}

TEST_P(RunnerTest, AgentKeepsInheritableDescriptorsButNoneOfTheRunners) {
    // The agent lists its own descriptors; ls is a separate process, so no
    // pipe of the shell's own shows up.
    const fs::path script = use_script("ls -l /proc/$$/fd");
    // Opened without O_CLOEXEC on purpose: this is the descriptor the agent is expected to
    // inherit.
    const int inheritable = open("/dev/zero", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    std::map<int, std::string> expected;
    for (const auto& [fd, target] : open_descriptors()) {
        // Descriptors 0 and 1 are replaced for the agent and are checked separately. A flag value
        // of 0 means not close-on-exec. The listing's own directory descriptor is closed by now,
        // so fcntl returns -1 for it and it drops out.
        if (fd > 1 && fcntl(fd, F_GETFD) == 0) expected[fd] = target;
    }

    const Result result = run({"x"});
    close(inheritable);
    ASSERT_TRUE(result) << outcome(result);

    std::map<int, std::string> agent;
    std::istringstream lines(std::string(result->stdout.view()));
    for (std::string line; std::getline(lines, line);) {
        // Takes the number and target from a line of ls -l. In a line ending in "12:00 3 ->
        // /dev/zero", the last blank before the arrow precedes the 3, so the text between them is
        // the number and the rest is the target. The heading line has no arrow and is skipped.
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const size_t number = line.rfind(' ', arrow - 1) + 1;
        agent[std::stoi(line.substr(number, arrow - number))] = line.substr(arrow + 4);
    }
    EXPECT_EQ(agent[0], "/dev/null");
    EXPECT_EQ(agent[1].rfind("pipe:", 0), 0u) << agent[1];
    agent.erase(0);
    agent.erase(1);
    // The shell keeps the script it is running open on a descriptor of its own, which was not
    // inherited, so that entry is removed before the comparison.
    std::erase_if(agent, [&](const auto& entry) { return entry.second == script.string(); });
    EXPECT_EQ(agent, expected) << "the agent should hold just the host's inheritable descriptors";
    EXPECT_EQ(agent[inheritable], "/dev/zero");
}

TEST_P(RunnerTest, UnsuccessfulEndIsReportedWithStatusText) {
    // The cases that print first show that output is not returned when the agent fails. Signal 34
    // lies in the real-time range and is reported by number without a name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"echo ignored; exit 3", "codex exited with exit status: 3"},
        {"exit 255", "codex exited with exit status: 255"},
        {"echo ignored; kill -KILL $$", "codex exited with signal: 9 (SIGKILL)"},
        {"kill -TERM $$", "codex exited with signal: 15 (SIGTERM)"},
        {"kill -34 $$", "codex exited with signal: 34"},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body);
        use_script(body);
        EXPECT_EQ(outcome(run({"x"})), message);
    }
}

// Runs a shell command as a child of the test and returns its wait status.
int wait_status_of(const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec failed. The child must end here, or it would return into a
        // second copy of the running test program.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_P(RunnerTest, SegfaultReportsTheCoreDumpWhenTheKernelMadeOne) {
    // The script changes to the test folder first, so a core file with a relative name lands there
    // and is removed along with it. A refused ulimit is tolerated, because the probe below takes
    // the same path and sees the same result.
    const std::string body =
        "cd \"" + dir_.path().string() + "\"; ulimit -c unlimited 2>/dev/null; kill -SEGV $$";
    // Whether this kernel writes a core here is found out with the same
    // script run outside the runner.
    const int probe = wait_status_of(body);
    ASSERT_TRUE(WIFSIGNALED(probe) && WTERMSIG(probe) == SIGSEGV) << probe;
    use_script(body);
    EXPECT_EQ(outcome(run({"x"})), std::string("codex exited with signal: 11 (SIGSEGV)") +
                                       (WCOREDUMP(probe) ? " (core dumped)" : ""));
}

TEST_P(RunnerTest, UnstartableExecutableIsAStartFailure) {
    struct Case {
        std::string label;
        std::string tavik_bin;
        std::vector<std::string> arguments;
        std::string message;
    };
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    // A real codex is placed in PATH so that the cases for an empty name and for names with blanks
    // mean something: trimming the name or falling back to the default would find this link and
    // not give ENOENT.
    add_echo_agent("bin/codex");
    write_file(bin / "not-executable", "#!/bin/sh\necho ran\n", 0644);
    write_file(bin / "runnable", "#!/bin/sh\necho ran\n", 0755);
    const std::string enoent = "failed to execute codex: No such file or directory (os error 2)";
    const std::string eacces = "failed to execute codex: Permission denied (os error 13)";
    // The message says codex even when TAVIK_BIN names something else. The long argument has
    // 200000 bytes, more than the 128 KiB that Linux allows for a single argument with 4 KiB
    // pages, so the exec itself is refused although the file could run.
    const std::vector<Case> cases = {
        {"missing path", (bin / "missing").string(), {"x"}, enoent},
        {"empty name", "", {"x"}, enoent},
        {"not in PATH", "tavik-no-such-agent", {"x"}, enoent},
        {"trailing blank kept", "codex ", {"x"}, enoent},
        {"leading blank kept", " codex", {"x"}, enoent},
        {"no execute permission", (bin / "not-executable").string(), {"x"}, eacces},
        {"directory", bin.string(), {"x"}, eacces},
        {"argument too long",
         (bin / "runnable").string(),
         {std::string(200000, 'a')},
         "failed to execute codex: Argument list too long (os error 7)"},
    };
    ScopedEnv path("PATH", bin.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        bin_.set(c.tavik_bin);
        EXPECT_EQ(outcome(run(c.arguments)), c.message);
        EXPECT_TRUE(has_no_children());
    }
}

TEST_P(RunnerTest, FileInNoRunnableFormatIsAStartFailureAndNoShellRunsIt) {
    // Execute permission, no "#!" line, not a binary format: execvp would hand
    // each of these to /bin/sh, which would run the text or fail on it.
    const fs::path marker = dir_.path() / "ran-by-sh";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"garbage", "\x01\x02\x03\x04 garbage\n"},
        {"empty", ""},
        {"plain", "touch \"" + marker.string() + "\"\necho run-by-sh\n"},
    };
    for (const auto& [name, contents] : files) {
        SCOPED_TRACE(name);
        const fs::path file = dir_.path() / name;
        write_file(file, contents, 0755);
        bin_.set(file.string());
        EXPECT_EQ(outcome(run({"x"})), "failed to execute codex: Exec format error (os error 8)");
        EXPECT_TRUE(has_no_children());
    }
    // Only the third file would create the marker, and only if a shell had been given its text.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_P(RunnerTest, PathSearchTriesTheDirectoriesInOrderAndKeepsARefusal) {
    const fs::path& root = dir_.path();
    // Each directory gets an agent of the same name that prints where it lives, so the output of a
    // run tells which entry of PATH was used.
    auto agent_in = [&](const std::string& directory, const std::string& contents, mode_t mode) {
        fs::create_directories(root / directory);
        write_file(root / directory / "agent", contents, mode);
    };
    agent_in("first", "#!/bin/sh\necho first\n", 0755);
    agent_in("second", "#!/bin/sh\necho second\n", 0755);
    agent_in("work", "#!/bin/sh\necho working-directory\n", 0755);
    agent_in("denied", "#!/bin/sh\necho denied\n", 0644);
    agent_in("unformatted", "echo unformatted\n", 0755);
    write_file(root / "a-file", "", 0644);
    const std::string too_long_directory(PATH_MAX, 'd');

    const std::string enoent = "failed to execute codex: No such file or directory (os error 2)";
    const std::string eacces = "failed to execute codex: Permission denied (os error 13)";
    const std::string enoexec = "failed to execute codex: Exec format error (os error 8)";
    struct Case {
        // The entries are joined with colons further down. The name can be left out of a case and
        // is then agent; one case sets it to NAME_MAX + 1 characters, one more than a file name
        // may have.
        std::vector<std::string> path;  // directories below `root`; "" is itself
        std::string outcome;
        std::string name = "agent";
    };
    // The working directory is root/work.
    const std::vector<Case> cases = {
        {{"first", "second"}, "success: first\n"},
        {{"missing", "second", "first"}, "success: second\n"},
        // A refusal sends the search on, and is the outcome when nothing runs.
        {{"denied", "second"}, "success: second\n"},
        {{"missing", "denied"}, eacces},
        {{"denied", "missing"}, eacces},
        {{"a-file", "second"}, "success: second\n"},  // ENOTDIR
        {{"missing"}, enoent},
        // Any other failure ends the search.
        {{"unformatted", "second"}, enoexec},
        {{"denied", "unformatted"}, enoexec},
        {{"first", "second"},
         "failed to execute codex: File name too long (os error 36)",
         std::string(NAME_MAX + 1, 'a')},
        // An empty entry is the working directory.
        {{"", "second"}, "success: working-directory\n"},
        {{"missing", ""}, "success: working-directory\n"},
        {{""}, "success: working-directory\n"},
        // A directory too long for a path is skipped, and the working directory tried instead.
        {{too_long_directory, "second"}, "success: working-directory\n"},
        {{"missing", too_long_directory}, enoent},
    };
    const fs::path old_directory = fs::current_path();
    fs::current_path(root / "work");
    for (const Case& c : cases) {
        std::string path;
        for (size_t i = 0; i < c.path.size(); ++i) {
            if (i > 0) path += ':';
            const std::string& entry = c.path[i];
            // An empty entry adds nothing between the colons: {"", "second"} gives a PATH that
            // starts with a colon, {"missing", ""} one that ends with a colon, and {""} a PATH
            // that is set but empty. The overlong directory is used as it stands, without the root
            // in front.
            if (!entry.empty())
                path += entry == too_long_directory ? entry : (root / entry).string();
        }
        // The trace is cut to 200 characters, as the overlong entry alone would fill it with
        // PATH_MAX letters.
        SCOPED_TRACE("PATH=" + path.substr(0, 200));
        ScopedEnv search_path("PATH", path);
        bin_.set(c.name);
        EXPECT_EQ(outcome(run({"x"})), c.outcome);
    }
    fs::current_path(old_directory);
}

TEST_P(RunnerTest, NameIsSearchedOnTheDefaultListWithoutPath) {
    // The C library's list for an unset PATH holds /bin, and with it sh.
    ScopedEnv no_path("PATH", std::nullopt);
    bin_.set("sh");
    EXPECT_EQ(outcome(run({"-c", "printf found"})), "success: found");
}

TEST_P(RunnerTest, NulByteInArgumentFailsBeforeAnythingIsOpened) {
    const fs::path marker = dir_.path() / "started";
    // Written before the limit is lowered, because creating the script needs a descriptor itself.
    use_script("touch \"" + marker.string() + "\"");
    // With no descriptor left, any attempt to open one would report EMFILE instead.
    DescriptorLimit no_room(0);
    // The strings are built with explicit lengths, since a plain literal would end at its first
    // NUL. The NUL is placed in the middle, at the end and alone, and both in a first and in a
    // last argument.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{std::string("a\0b", 3)},
          std::vector<std::string>{"--json-events", "--json-result", std::string("prompt\0", 7)},
          std::vector<std::string>{std::string(1, '\0')}}) {
        EXPECT_EQ(outcome(run(arguments)),
                  "failed to execute codex: nul byte found in provided data");
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_P(RunnerTest, DescriptorExhaustionIsAStartFailureAndLeaksNothing) {
    const fs::path marker = dir_.path() / "started";
    use_script("touch \"" + marker.string() + "\"");
    // 0: /dev/null fails; 1, 2: the pipe fails. The fork way needs a second
    // pipe for the exec report: 3, 4.
    std::vector<int> free_slots = {0, 1, 2};
    // These two counts apply to the fork way alone: after /dev/null and the first pipe have taken
    // three descriptors, the second pipe has none or one left where it needs two.
    if (GetParam() == StartWay::Fork) free_slots.insert(free_slots.end(), {3, 4});
    for (const int slots : free_slots) {
        SCOPED_TRACE(slots);
        const auto before = open_descriptors();
        std::string seen;
        {
            // The inner block lifts the limit before the listing below, which has to open
            // /proc/self/fd and could not do so with no slot free.
            DescriptorLimit limit(slots);
            seen = outcome(run({"x"}));
        }
        EXPECT_EQ(seen, "failed to execute codex: Too many open files (os error 24)");
        EXPECT_EQ(open_descriptors(), before);
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_P(RunnerTest, ReturnsOnlyAfterAnAgentThatClosedStdoutHasExited) {
    const fs::path marker = dir_.path() / "finished";
    // Closing standard output gives the runner end of file about 0.3 seconds before the agent
    // ends. A runner that returned at end of file would come back before the marker exists.
    use_script("echo before; exec >&-; sleep 0.3; touch \"" + marker.string() + "\"");
    EXPECT_EQ(outcome(run({"x"})), "success: before\n");
    EXPECT_TRUE(fs::exists(marker));
}

TEST_P(RunnerTest, WaitsForABackgroundProcessHoldingStdout) {
    // The background subshell inherits the pipe, and end of file comes only when the last writer
    // has closed it. The main shell ends at once, so a runner that stopped reading at its exit
    // would miss the second line.
    use_script("(sleep 0.3; echo late) & echo early");
    EXPECT_EQ(outcome(run({"x"})), "success: early\nlate\n");
}

// Reads one hexadecimal signal set from the text of /proc/self/status, skipping the field name and
// the two characters after it. The conversion stops at the line end. If the field is absent the
// result has all bits set.
unsigned long long signal_set_from_status(const std::string& status, const std::string& field) {
    const size_t at = status.find(field + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

// Signal n is bit n - 1, as there is no signal 0. SIGPIPE is 13, so a set of 0x1000 shifted right
// by 12 gives 1 and contains it.
bool in_set(unsigned long long set, int signal_number) { return (set >> (signal_number - 1)) & 1; }

TEST_P(RunnerTest, AgentStartsWithDefaultSigpipeButInheritsEverythingElse) {
    // Not a shell: it would reset the signal mask it started with.
    bin_.set(add_echo_agent("echo-agent").string());
    ScopedEnv echo(kEchoVariable, "status");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    struct sigaction old_usr2 {};
    // Ignored signals and the blocked mask survive an exec, so whatever the host sets here reaches
    // the agent unless the runner resets it. SIGPIPE is expected to be reset and SIGUSR2 to come
    // through unchanged.
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGUSR2, &ignore, &old_usr2);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    const Result result = run({"x"});

    // The signal state is restored before the first ASSERT, which returns from the test on failure
    // and would otherwise leave these settings in place for the tests that follow.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);

    ASSERT_TRUE(result) << outcome(result);
    const unsigned long long ignored =
        signal_set_from_status(std::string(result->stdout.view()), "SigIgn");
    const unsigned long long blocked =
        signal_set_from_status(std::string(result->stdout.view()), "SigBlk");
    EXPECT_FALSE(in_set(ignored, SIGPIPE)) << std::hex << ignored;
    EXPECT_TRUE(in_set(ignored, SIGUSR2)) << std::hex << ignored;
    EXPECT_TRUE(in_set(blocked, SIGUSR1)) << std::hex << blocked;
}

TEST_P(RunnerTest, IgnoredSigchldMakesTheWaitFail) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    // While SIGCHLD is ignored the kernel discards ended children by itself, so waiting for one
    // finds nothing and fails with ECHILD. The script does run, yet its exit status is lost, and
    // the run is therefore reported as a failure.
    sigaction(SIGCHLD, &ignore, &old);

    use_script("echo collected");
    const std::string after_run = outcome(run({"x"}));
    // A failed start still reports its own error, not the lost wait.
    bin_.set((dir_.path() / "missing").string());
    const std::string after_failed_start = outcome(run({"x"}));

    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(after_run, "failed to execute codex: No child processes (os error 10)");
    EXPECT_EQ(after_failed_start,
              "failed to execute codex: No such file or directory (os error 2)");
}

// An empty handler is needed because a signal set to SIG_IGN would be dropped without interrupting
// the blocked call.
void ignore_signal(int) {}

TEST_P(RunnerTest, InterruptedReadsAndWaitsAreRepeated) {
    // A handler without SA_RESTART makes every blocking call fail with EINTR
    // when the timer fires, about once a millisecond while the agent runs.
    struct sigaction interrupt {};
    interrupt.sa_handler = ignore_signal;
    struct sigaction old {};
    sigaction(SIGALRM, &interrupt, &old);
    // The two pairs are the repeat interval and the first delay, each in seconds and microseconds,
    // so 1000 stands for one millisecond.
    const itimerval every_millisecond{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_millisecond, nullptr);

    // The pauses before each line keep the runner blocked in reading. The last pause comes after
    // standard output is closed, so the runner is then blocked in waiting for the exit. Both kinds
    // of call are interrupted many times this way.
    use_script("sleep 0.1; echo first; sleep 0.1; echo second; exec >&-; sleep 0.1");
    const std::string seen = outcome(run({"x"}));

    const itimerval off{};
    // The timer is stopped before the old handler returns, since an alarm arriving under the
    // default action would kill the test program.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(seen, "success: first\nsecond\n");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_P(RunnerTest, RunningOutOfMemoryForTheOutputIsAnInternalFailure) {
    if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs far more address space";
    use_script("exec dd if=/dev/zero bs=1048576 count=512 2>/dev/null");
    rlimit saved{};
    getrlimit(RLIMIT_AS, &saved);
    const std::string status = read_file("/proc/self/status");
    // VmSize is given in KiB. The conversion skips the blanks after the colon and stops at the
    // unit.
    const unsigned long long size_kib = std::stoull(status.substr(status.find("VmSize:") + 7));
    rlimit lowered = saved;
    // Allows 64 MiB beyond the current size, while the agent writes 512 MiB, so collecting it must
    // run out. At a size of 100000 KiB the limit is 165536 * 1024 = 169508864 bytes. The agent
    // inherits the limit but needs little memory, as dd copies in blocks of 1 MiB.
    lowered.rlim_cur = (size_kib + 64 * 1024) * 1024;
    setrlimit(RLIMIT_AS, &lowered);
    const std::string seen = outcome(run({"x"}));
    // Raised again before the comparison, so that building a failure message cannot run out of
    // memory as well.
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_EQ(seen, "internal: out of memory while collecting the output of codex");
}

TEST(RunCommand, StartsTheAgentWithTheWayOfThisCLibrary) {
    TempDir dir;
    const fs::path agent = dir.path() / "agent";
    // The script prints each argument followed by a bar, so "login|" shows that exactly one
    // argument arrived.
    write_file(agent, "#!/bin/sh\nprintf '%s|' \"$@\"\n", 0755);
    ScopedEnv bin("TAVIK_BIN", agent.string());
    const std::vector<std::string> arguments = {"login"};
    const Result result = tavik::runner::run_command(arguments);
    EXPECT_EQ(outcome(result), "success: login|");
    EXPECT_TRUE(has_no_children());
}

TEST(StartWayFor, ChoosesSpawnFromGlibc224On) {
    // The parts are compared as numbers and not as text: 2.100 is newer than 2.24 because 100 is
    // greater than 24. A third part is accepted, but a version that is missing, incomplete or has
    // stray characters gives Fork, even 2.24x.
    const std::vector<std::pair<const char*, StartWay>> cases = {
        {"2.36", StartWay::Spawn}, {"2.24", StartWay::Spawn},  {"2.24.9000", StartWay::Spawn},
        {"3.0", StartWay::Spawn},  {"2.100", StartWay::Spawn}, {"2.23", StartWay::Fork},
        {"1.9", StartWay::Fork},   {"1.99", StartWay::Fork},   {"2", StartWay::Fork},
        {"abc", StartWay::Fork},   {"2.x", StartWay::Fork},    {"2.24x", StartWay::Fork},
        {"", StartWay::Fork},      {"2.", StartWay::Fork},     {".24", StartWay::Fork},
        {"-2.24", StartWay::Fork}, {nullptr, StartWay::Fork},
    };
    for (const auto& [version, way] : cases) {
        // A null version is replaced for the message, because it may not be streamed as a C
        // string.
        EXPECT_EQ(tavik::runner::start_way_for(version), way) << (version ? version : "<null>");
    }
}

TEST(StatusText, DescribesExitsAndSignals) {
    // W_EXITCODE puts the exit status in the second byte and the signal in the low bits, and
    // WCOREFLAG adds 0x80. Exit status 3 is 0x300, and SIGABRT with a core is 6 + 128 = 134.
    // Signals from 32 on get no name but still show the core dump.
    const std::vector<std::pair<int, std::string>> cases = {
        {W_EXITCODE(1, 0), "exit status: 1"},
        {W_EXITCODE(3, 0), "exit status: 3"},
        {W_EXITCODE(255, 0), "exit status: 255"},
        {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
        {W_EXITCODE(0, SIGHUP), "signal: 1 (SIGHUP)"},
        {W_EXITCODE(0, 31), "signal: 31 (SIGSYS)"},
        {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: 6 (SIGABRT) (core dumped)"},
        {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
        {W_EXITCODE(0, 32), "signal: 32"},
        {W_EXITCODE(0, 34), "signal: 34"},
        {W_EXITCODE(0, 34) | WCOREFLAG, "signal: 34 (core dumped)"},
        {W_EXITCODE(0, 64), "signal: 64"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(tavik::runner::status_text(status), text) << status;
    }
}

TEST(StatusText, NamesEverySignalBelow32) {
    // The C library's abbreviations, except that 29 is called SIGIO, not SIGPOLL.
    for (int signal_number = 1; signal_number < 32; ++signal_number) {
        const std::string name = signal_number == SIGIO ? "IO" : sigabbrev_np(signal_number);
        // The signal number is passed directly as a wait status: with an exit part of zero and no
        // core flag the two are the same value.
        EXPECT_EQ(tavik::runner::status_text(signal_number),
                  "signal: " + std::to_string(signal_number) + " (SIG" + name + ")");
    }
}

TEST(SystemErrorText, DescribesTheNumberThenNamesIt) {
    // Numbers that name no error, negative ones included, still give a text. INT_MIN is there
    // because it has no positive counterpart, so formatting that negates the number first would
    // overflow.
    const std::vector<std::pair<int, std::string>> cases = {
        {ENOENT, "No such file or directory (os error 2)"},
        {EACCES, "Permission denied (os error 13)"},
        {ECHILD, "No child processes (os error 10)"},
        {EMFILE, "Too many open files (os error 24)"},
        {ENOEXEC, "Exec format error (os error 8)"},
        {0, "Success (os error 0)"},
        {9999, "Unknown error 9999 (os error 9999)"},
        {-1, "Unknown error -1 (os error -1)"},
        {INT_MIN, "Unknown error -2147483648 (os error -2147483648)"},
    };
    for (const auto& [number, text] : cases) {
        EXPECT_EQ(tavik::runner::system_error_text(number), text);
    }
}

TEST(ReplaceInvalidUtf8, ReplacesEachMaximalIllFormedPartOnce) {
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Datei nicht gefunden", "Datei nicht gefunden"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe9", "caf" + r},
        {"\xe2\x82", r},                          // one truncated character: one replacement
        {"\xe2\x82x", r + "x"},
        {"\xf0\x9f\x98" "a", r + "a"},
        {"\xed\xa0\x80", r + r + r},              // surrogate: no valid prefix
        {"\xc0\xaf", r + r},
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"\x80\x80", r + r},
        {"a\xffz\xc3\xa9", "a" + r + "z\xc3\xa9"},
        {"a\xf0\x9f\x98\x80\xe9", "a\xf0\x9f\x98\x80" + r},
        {"0123456789abcdefgh\xff\xc3\xa9", "0123456789abcdefgh" + r + "\xc3\xa9"},
    };
    // clang-format on
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(tavik::replace_invalid_utf8(bytes), text) << testing::PrintToString(bytes);
    }
}

}  // namespace
