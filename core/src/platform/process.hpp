// Child processes: each runs under a reaper of its own, in its own process group; waited for with
// stop tokens; when it is over, everything it started is killed with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "platform/env.hpp"
#include "util/unique_fd.hpp"

namespace orvik::platform {

// How one standard stream of the child is connected.
enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
    std::vector<std::string> argv{};  // argv[0] is looked up in the child's PATH when it has no "/"
    std::optional<std::filesystem::path> cwd{};
    // The child's whole environment; nullopt passes orvik's own on. Secrets are removed either way...
    std::optional<EnvMap> env{};
    // ...unless this is set: only for running orvik itself (end-to-end tests), never for tools.
    bool keep_secrets = false;
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    // Descriptors of orvik's that the child gets as 3, 4, ... in this order
    // (four at most); orvik keeps its own copies.
    std::vector<int> extra_fds{};
    // The child's RLIMIT_DATA, soft and hard (at most orvik's own hard limit); none: orvik's own.
    std::optional<std::uint64_t> data_limit{};
};

// A child that could not be run to a result: which step failed, and why.
// Callers branch on `step` and quote `cause`; `message` is the whole text
// ("spawning git: No such file or directory") for logs and users.
struct ProcessError {
    enum class Step { Spawn, WriteInput, ReadOutput, Wait, Rejected, Stopped };
    Step step = Step::Spawn;
    std::string cause;  // the OS's text, or the output callback's own; empty when stopped
    std::string message;
};

struct ChildExited {
    int exit_code;  // 128 + signal number after a death by signal
};
struct WaitStopped {};
struct WaitTimedOut {};
using WaitOutcome = std::variant<ChildExited, WaitStopped, WaitTimedOut>;

// Grace between SIGTERM and SIGKILL when a child is torn down.
inline constexpr std::chrono::milliseconds kTerminateGrace{250};

// One spawned child, leader of its own process group, started by a small
// reaper process that is the subreaper of everything the child starts: a
// process that leaves the group (setsid, a double fork) stays the reaper's
// descendant. Owns the parent ends of its pipes (close-on-exec) and the
// process tree: terminate() and the destructor end the whole tree (SIGTERM to
// the group, kTerminateGrace, then SIGKILL to every descendant) and reap the
// reaper. One owner thread; other threads stop its waits through their stop
// tokens.
class ChildProcess {
public:
    static std::expected<ChildProcess, ProcessError> try_spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    // Parent ends of the pipes asked for; empty otherwise. reset() one to close it (EOF on stdin).
    util::UniqueFd& stdin_pipe() noexcept { return stdin_; }
    util::UniqueFd& stdout_pipe() noexcept { return stdout_; }
    util::UniqueFd& stderr_pipe() noexcept { return stderr_; }

    // The exit code once the child has exited; never blocks.
    std::optional<int> try_wait();
    // Blocks until the child exits, `stop` is requested or `timeout` passes.
    WaitOutcome wait(std::stop_token stop = {}, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Readable when try_wait() may have news; for callers that poll other descriptors too.
    int exit_fd() const noexcept { return status_.get(); }
    // Sends `signal` to the child's process group while the child runs; false once it has exited.
    bool signal_group(int signal) noexcept;
    // SIGTERM to the group and up to `grace` for the leader to exit (skipped when it
    // has), then SIGKILL to every process left in the tree; returns the leader's exit code.
    int terminate(std::chrono::milliseconds grace = kTerminateGrace) noexcept;

private:
    ChildProcess() = default;
    void destroy() noexcept;
    // Closes the control pipe, so the reaper kills what is left, and reaps the reaper.
    void end_tree() noexcept;

    pid_t pid_ = -1;
    pid_t reaper_ = -1;
    int slot_ = -1;  // in the table the fatal-signal handler walks
    std::optional<int> exit_code_;
    util::UniqueFd control_;  // to the reaper: signal numbers; closing it ends the tree
    util::UniqueFd status_;  // from the reaper: the start and the exit code
    util::UniqueFd stdin_, stdout_, stderr_;
};

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT end the process trees of every live
// child before they end orvik as usual: the children lead groups of their own,
// which Ctrl+C, Ctrl+\ or the terminal's closing do not reach. For the program's
// entry; a handler installed later for one of them (the chat's Ctrl+C watch)
// takes precedence while it is in place.
void end_children_on_fatal_signals();
// Runs `hook` in the handler of those signals before orvik ends (one hook; a
// later call replaces it). It may only make async-signal-safe calls.
void set_fatal_signal_hook(void (*hook)() noexcept) noexcept;
// One more hook beside it, run after it (four at most; a fifth is not kept).
void add_fatal_signal_hook(void (*hook)() noexcept) noexcept;

// When the process `pid` started, in clock ticks since boot; nothing when no
// such process runs. With the id it names one process over time: an id is
// reused, a start time with it is not.
std::optional<std::uint64_t> process_start_time(int pid);
// This process's id.
int current_process_id() noexcept;
// The cores this process may run on (its affinity mask, as `taskset` sets it); at least 1.
unsigned usable_cores() noexcept;

struct CaptureOptions {
    std::optional<std::filesystem::path> cwd{};
    std::optional<EnvMap> env{};
    bool keep_secrets = false;  // as in SpawnOptions
    std::optional<std::chrono::milliseconds> timeout{};
    std::stop_token stop{};
    // Written to the child's stdin, which is then closed; without it stdin is /dev/null.
    std::optional<std::string> stdin_data{};
    // Wait for both output pipes to close, not only for the leader to exit: a
    // background process still holding them keeps the run going until the
    // time-out, which then kills it with the rest of the tree.
    bool until_output_closes = false;
    // Called with each piece of output as it is read (1 = stdout, 2 = stderr);
    // returning an error text ends the run with that error (step Rejected).
    std::function<std::optional<std::string>(int stream, std::string_view bytes)> on_output{};
    // The most of each stream kept in CapturedOutput; the rest is still read
    // (and handed to on_output) so the child never blocks, but dropped.
    std::size_t max_kept_bytes = SIZE_MAX;
    // Room asked for in the stdout pipe (0: the system's default), for a run
    // started well before finish() reads it: the child writes that much
    // without waiting. The system may grant less.
    std::size_t stdout_pipe_bytes = 0;
    std::vector<int> extra_fds{};  // as in SpawnOptions
    std::optional<std::uint64_t> data_limit{};  // as in SpawnOptions
};

struct CapturedOutput {
    int exit_code = 0;
    std::string stdout_data;
    std::string stderr_data;
    bool timed_out = false;  // the tree was killed at the time-out; the output is what was read by then
    // With timed_out: the leader had exited by itself (exit_code is its own) and
    // only processes it left behind kept the output open.
    bool exited_before_timeout = false;
    bool stdout_cut = false;  // more than max_kept_bytes came; the rest was dropped
    bool stderr_cut = false;
    bool stdin_broken = false;  // the child closed its stdin before all of stdin_data was written
};

// Runs argv to completion and collects both output streams. Stops early (the
// tree killed) on time-out, which is a result, or on a stop request, which is
// the error "stopped" (step Stopped). Unless `until_output_closes` is set, output a leftover
// grandchild writes after the leader exits is not waited for; either way no process
// the child started outlives the run.
std::expected<CapturedOutput, ProcessError> run_and_capture(const std::vector<std::string>& argv,
                                                            const CaptureOptions& options = {});

// run_and_capture in two halves: the child starts at start() and its time-out runs from
// then; finish() collects the output. Lets a caller do other work while the child runs
// without a thread of its own. Dropped unfinished, the child's tree is torn down.
class PendingCapture {
public:
    static std::expected<PendingCapture, ProcessError> start(const std::vector<std::string>& argv,
                                                            CaptureOptions options = {});
    PendingCapture(PendingCapture&&) noexcept;
    PendingCapture& operator=(PendingCapture&&) noexcept;
    ~PendingCapture();

    // Blocks as run_and_capture does; call once.
    std::expected<CapturedOutput, ProcessError> finish();

private:
    struct Running;
    explicit PendingCapture(std::unique_ptr<Running> running);
    std::unique_ptr<Running> running_;
};

}  // namespace orvik::platform
