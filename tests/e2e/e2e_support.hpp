// What the end-to-end tests share: a temp project, the binary's environment, scripted model replies, a daemon on pipes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "sandbox/sandbox.hpp"
#include "support/loopback_server.hpp"
#include "support/prerequisites.hpp"
#include "support/temp_dir.hpp"

namespace orvik::e2e {

// A project folder and the environment orvik runs with in it.
struct Project {
    test::TempDir dir{"orvik-e2e"};
    platform::EnvMap env = platform::current_env();
    // Where orvik runs; empty: the project folder.
    std::filesystem::path cwd{};
    std::filesystem::path where() const { return cwd.empty() ? dir.path() : cwd; }
    // Points the DeepSeek provider at `server` with a test key.
    void use_server(const test::LoopbackServer& server);
};

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs orvik with `args` in the project, standard input from `input`.
Finished run_orvik(const Project& project, const std::vector<std::string>& args, std::string_view input = {});

// Runs orvik with `args` in the project, its stdout the write end of a pipe
// that is non-blocking (as some runtimes leave it) and read only after `late`;
// stderr the same pipe when `merged` (2>&1), else a file. Standard input from
// `input`.
Finished run_orvik_read_late(const Project& project, const std::vector<std::string>& args, std::string_view input,
                             bool merged, std::chrono::milliseconds late);

// Streamed replies of the chat API.
test::ScriptedResponse reply_text(std::string_view text, std::uint64_t prompt_tokens = 1000,
                                  std::uint64_t completion_tokens = 100);
test::ScriptedResponse reply_tool_call(std::string_view id, std::string_view name, std::string_view arguments);
struct Call {
    std::string id, name;
    nlohmann::json arguments;
};
// One streamed reply holding every call, in order.
test::ScriptedResponse reply_calls(const std::vector<Call>& calls);

// The tool results a chat request carries, by tool call id, parsed back into JSON.
std::map<std::string, nlohmann::json> tool_results(const test::RecordedRequest& request);

// The line `n` places from the end (0: the last); "" when there are fewer, so
// a wait that failed cannot crash the test.
std::string from_end(const std::vector<std::string>& lines, std::size_t n = 0);
// The first line, or "".
std::string first(const std::vector<std::string>& lines);

// orvik serve on pipes: the test writes command lines and reads output lines.
class Daemon {
public:
    Daemon(const Project& project, std::vector<std::string> args = {"serve"});
    void send(std::string_view text);
    void close_input();
    // Closes the test's end of the daemon's standard output: the client is gone.
    void close_output();
    // The next output line without its line feed; empty on time-out or end of output.
    std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads lines until one contains `needle`; all lines read, the last one
    // included. `per_line` bounds the wait for each line.
    std::vector<std::string> lines_until(std::string_view needle,
                                         std::chrono::milliseconds per_line = std::chrono::seconds(10));
    int wait_exit();
    pid_t pid() const { return child_.pid(); }
    // Sends `signal` to the daemon; wait_exit() then gives -1 when the signal ended it.
    void signal(int signal);

private:
    platform::ChildProcess child_;
    std::string buffer_;
};

// A prompt whose turn must stop at an approval question naming `reason`.
struct DeniedRun {
    std::string_view prompt;
    std::string_view reason;
};

// Sends each prompt as a run, checks that its approval question names the
// reason, answers no and waits for the turn's end.
void run_and_deny(Daemon& daemon, std::initializer_list<DeniedRun> runs);

// A test-side switch a scripted reply waits on, bounded so a failing test cannot hang the server.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Whether `text` holds `needle`.
inline bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Every request body `server` received, one after another.
std::string all_bodies(const test::LoopbackServer& server);

}  // namespace orvik::e2e

// Skips a test that needs a working bwrap where there is none; under CI, where
// scripts/setup installs it, fails instead.
#define ORVIK_REQUIRE_BWRAP()                                                                              \
    do {                                                                                                   \
        if (const auto& available = ::orvik::sandbox::sandbox_availability(); !available.bwrap) {        \
            if (::orvik::test::prerequisites_required()) FAIL() << available.cause;                        \
            GTEST_SKIP() << available.cause;                                                               \
        }                                                                                                  \
    } while (false)
