/*
 * Runs each command beneath a reaper process and stays in touch with it through two pipes.
 * try_spawn forks the reaper, waits for its first status record and enters the reaper's pid and
 * control descriptor in a global table. Afterwards wait and try_wait read the status pipe, while
 * signal_group writes signal numbers to the control pipe, whose closing ends the tree. Normal
 * teardown and the fatal-signal handler both claim a child's table slot atomically, so just one of
 * them closes that descriptor.
 */
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/poll_timeout.hpp"
#include "platform/reaper_posix.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "platform/terminal_mode_posix.hpp"
#include "platform/stop_fd.hpp"
#include "util/os_error.hpp"
#include "util/process_start.hpp"
#include "util/syscalls.hpp"

namespace orvik::platform {

namespace {

// The reaper and control pipe of each live child, packed into lock-free slots
// a signal handler may touch: closing a control pipe makes its reaper end the
// command's whole tree.
std::array<std::atomic<std::uint64_t>, 256> live_children{};

// The pid takes the high 32 bits, the descriptor the low 32: reaper 5 with control 7 gives
// 0x0000000500000007. A forked reaper's pid is above 0, so a packed value is never 0, the mark of
// a free slot.
std::uint64_t pack(pid_t reaper, int control) noexcept {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(reaper)) << 32) | static_cast<std::uint32_t>(control);
}

// Claims the first slot that holds 0. With all 256 taken it returns -1: the child runs as usual,
// but the fatal-signal handler does not reach it.
int track_child(std::uint64_t packed) noexcept {
    for (std::size_t i = 0; i < live_children.size(); ++i) {
        // Set anew for each slot, since a failed compare_exchange_strong writes the slot's value
        // into it.
        std::uint64_t empty = 0;
        if (live_children[i].compare_exchange_strong(empty, packed)) return static_cast<int>(i);
    }
    return -1;
}

// True when the slot was still ours: then the caller closes the control pipe, else the handler did.
bool untrack_child(int slot, std::uint64_t packed) noexcept {
    // A child without a slot is unknown to the handler, so the caller closes its pipe.
    if (slot < 0) return true;
    return live_children[static_cast<std::size_t>(slot)].compare_exchange_strong(packed, 0);
}

std::atomic<void (*)() noexcept> fatal_signal_hook{nullptr};
std::array<std::atomic<void (*)() noexcept>, 4> added_fatal_signal_hooks{};

// The order matters: closing the control pipes sets the reapers to work, the wait gives them time,
// the hooks run next, and the signal's default action comes last because it ends the process.
extern "C" void end_children_and_die(int signal) {
    std::array<pid_t, 256> reapers{};
    std::size_t count = 0;
    for (auto& slot : live_children) {
        // Taking the value out with one exchange makes untrack_child fail for this slot, so
        // interrupted teardown code does not close the same descriptor again.
        if (const std::uint64_t packed = slot.exchange(0); packed != 0) {
            ::close(static_cast<int>(packed & 0xffffffffu));
            reapers[count++] = static_cast<pid_t>(packed >> 32);
        }
    }
    // Each reaper now kills its command's tree; wait (a bounded while) until they are done.
    for (int round = 0; round < 1000; ++round) {
        std::size_t left = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (reapers[i] <= 0) continue;
            // Only 0 means still running. A pid (reaped now) and an error (already reaped
            // elsewhere) both count as gone.
            if (::waitpid(reapers[i], nullptr, WNOHANG) == 0)
                ++left;
            else
                reapers[i] = 0;
        }
        if (left == 0) break;
        // Two milliseconds a round, 1000 rounds at most: a reaper that hangs delays orvik's end by
        // about two seconds, not forever.
        const timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);
    }
    if (auto* hook = fatal_signal_hook.load()) hook();
    for (auto& added : added_fatal_signal_hooks)
        if (auto* hook = added.load()) hook();
    // Must come before the raise below. The signal is blocked while its own handler runs, so the
    // raised one takes effect when this function returns.
    restore_guarded_terminal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

using Clock = std::chrono::steady_clock;

// Connects child stream `target` as asked: `child_end` is what the reaper puts
// there (-1 keeps orvik's); for a pipe, `parent_end` receives the other end.
std::optional<std::string> plan_stream(Stdio mode, int target, const util::UniqueFd& null_fd, util::UniqueFd& parent_end,
                                       util::UniqueFd& child_end, int& child_fd) {
    switch (mode) {
        case Stdio::Inherit:
            child_fd = -1;
            return std::nullopt;
        case Stdio::Null:
            // Borrowed from the caller: `child_end` stays empty, so one open /dev/null can serve
            // several streams.
            child_fd = null_fd.get();
            return std::nullopt;
        case Stdio::Pipe: {
            int fds[2];
            if (util::sys::pipe2(fds, O_CLOEXEC) != 0) return "creating pipe: " + util::os_error_message(errno);
            // Stream 0 is read by the child, so the parent keeps the write end, fds[1]; for 1 and
            // 2 the ends swap.
            const bool child_reads = target == 0;
            parent_end.reset(child_reads ? fds[1] : fds[0]);
            child_end.reset(child_reads ? fds[0] : fds[1]);
            child_fd = child_end.get();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

enum class StatusRead { Record, Nothing, End };

// One record from the reaper's status pipe; Nothing when none is there yet
// (`block` waits for one), End when the reaper has gone.
StatusRead read_record(int fd, reaper::Record& record, bool block) {
    for (;;) {
        const ssize_t n = ::read(fd, &record, sizeof record);
        if (n == static_cast<ssize_t>(sizeof record)) return StatusRead::Record;
        if (n < 0 && errno == EINTR) continue;
        // Happens only once try_spawn has made the pipe non-blocking; its own first read blocks in
        // read() itself.
        if (n < 0 && errno == EAGAIN) {
            if (!block) return StatusRead::Nothing;
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, -1);
            continue;
        }
        return StatusRead::End;  // records are written whole, so a short read is the end too
    }
}

}  // namespace

// Returns only after the reaper has reported the start, so a program that cannot be run is a Spawn
// error here and not an exit code later. Before the fork, a failure needs no cleanup of its own:
// the descriptors close with their owners, and `reaper_` is still -1, so the destructor has
// nothing to end.
std::expected<ChildProcess, ProcessError> ChildProcess::try_spawn(const SpawnOptions& options) {
    const std::string name = options.argv.empty() ? "process" : options.argv.front();
    const auto failed = [&name](std::string cause) {
        std::string message = "spawning " + name + ": " + cause;
        return std::unexpected(ProcessError{ProcessError::Step::Spawn, std::move(cause), std::move(message)});
    };
    if (options.argv.empty()) return failed("empty command line");
    // Keeps the copy into `plan.extra` below within its bounds.
    if (options.extra_fds.size() > std::size_t(reaper::Plan::kMaxExtraFds)) return failed("too many descriptors");
    EnvMap env = options.env ? *options.env : current_env();
    if (!options.keep_secrets) env = without_secrets(std::move(env));
    // The child searches the same folders orvik did: a shell left without PATH would use its own default.
    if (auto path = env.find("PATH"); path != env.end())
        path->second = clean_search_path(path->second);
    else
        env["PATH"] = clean_search_path(std::nullopt);
    const auto program = find_child_program(name, env, options.cwd);  // git and bwrap never from the project
    if (!program) return failed(util::os_error_message(ENOENT));

    ChildProcess child;
    util::UniqueFd null_fd;
    const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    if (std::ranges::find(modes, Stdio::Null) != std::end(modes)) {
        // Opened for reading and writing, as it may stand in for stdin as well as the outputs.
        null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) return failed("opening /dev/null: " + util::os_error_message(errno));
    }
    reaper::Plan plan;
    util::UniqueFd child_ends[3];
    util::UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
    for (int target = 0; target < 3; ++target) {
        if (auto error = plan_stream(modes[target], target, null_fd, *parent_ends[target], child_ends[target],
                                     plan.stdio[target]))
            return failed(std::move(*error));
    }
    int control[2], status[2];
    if (util::sys::pipe2(control, O_CLOEXEC) != 0) return failed("creating pipe: " + util::os_error_message(errno));
    util::UniqueFd control_read(control[0]);
    child.control_.reset(control[1]);
    if (util::sys::pipe2(status, O_CLOEXEC) != 0) return failed("creating pipe: " + util::os_error_message(errno));
    child.status_.reset(status[0]);
    util::UniqueFd status_write(status[1]);

    // The plan holds bare pointers into these strings and vectors. They must stay unchanged and
    // alive until the fork, which gives the reaper its own copy of them all.
    std::vector<std::string> env_list = to_env_list(env);
    std::vector<char*> envp;
    for (auto& entry : env_list) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argvp;
    for (auto& arg : args) argvp.push_back(arg.data());
    argvp.push_back(nullptr);
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();
    plan.program = program->c_str();
    plan.argv = argvp.data();
    plan.envp = envp.data();
    plan.cwd = options.cwd ? cwd.c_str() : nullptr;
    plan.control = control_read.get();
    plan.status = status_write.get();
    if (options.data_limit) {
        plan.limit_data = true;
        plan.data_limit = static_cast<rlim_t>(*options.data_limit);
    }
    for (const int fd : options.extra_fds) plan.extra[plan.extra_count++] = fd;

    const pid_t reaper = util::sys::fork();
    if (reaper < 0) return failed(util::os_error_message(errno));
    if (reaper == 0) reaper::run(plan);
    child.reaper_ = reaper;
    // Orvik's copies of the reaper's and the child's ends must go: with a write end still open
    // here, reads of the status or output pipes would never see the end.
    control_read.reset();
    status_write.reset();
    for (auto& end : child_ends) end.reset();

    reaper::Record first;
    if (read_record(child.status_.get(), first, true) != StatusRead::Record || first.kind != reaper::Record::Started) {
        // A SpawnFailed record carries the error number of what went wrong; any other outcome is
        // reported as EIO.
        const int error = first.kind == reaper::Record::SpawnFailed ? first.value : EIO;
        // Closed before the wait, so the reaper sees its control pipe end; the wait then leaves no
        // zombie.
        child.control_.reset();
        while (::waitpid(reaper, nullptr, 0) < 0 && errno == EINTR) {
        }
        // Already reaped: the destructor must not wait for this id again.
        child.reaper_ = -1;
        return failed(util::os_error_message(error));
    }
    // Orvik forked only the reaper, so the command's own id comes from the record. The status pipe
    // turns non-blocking after this first read, which try_wait relies on.
    child.pid_ = first.value;
    ::fcntl(child.status_.get(), F_SETFL, ::fcntl(child.status_.get(), F_GETFL) | O_NONBLOCK);
    child.slot_ = track_child(pack(reaper, child.control_.get()));
    return child;
}

void end_children_on_fatal_signals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        // An ignored signal (nohup) stays ignored.
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = end_children_and_die;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

// The default member values make this an empty object, so the destroy() inside the assignment has
// no tree to end.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

// Ends the tree this object held before, which can block for the grace period, then leaves `other`
// without a reaper so that its destructor touches nothing. The slot moves along with the control
// descriptor it describes.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this == &other) return *this;
    destroy();
    pid_ = std::exchange(other.pid_, -1);
    reaper_ = std::exchange(other.reaper_, -1);
    slot_ = std::exchange(other.slot_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    control_ = std::move(other.control_);
    status_ = std::move(other.status_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    return *this;
}

ChildProcess::~ChildProcess() { destroy(); }

void ChildProcess::destroy() noexcept {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (reaper_ > 0) {
        // terminate() ends the tree itself and sets `reaper_` to -1, so the end_tree() after it
        // returns at once. With the leader already gone, end_tree() alone kills what it left
        // behind.
        if (!exit_code_) terminate();
        end_tree();
    }
    status_.reset();
    pid_ = -1;
}

void ChildProcess::end_tree() noexcept {
    if (reaper_ <= 0) return;
    if (control_) {
        // Must equal the value try_spawn stored, or the slot would look as if the handler had
        // taken it.
        const std::uint64_t packed = pack(reaper_, control_.get());
        if (untrack_child(slot_, packed))
            control_.reset();
        else
            (void)control_.release();  // a fatal-signal handler closed it already
        slot_ = -1;
    }
    while (::waitpid(reaper_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaper_ = -1;
    // The reaper reported the command's end before it exited.
    try_wait();
    // No report was found, so -1 stands for the lost status; terminate() dereferences the code and
    // needs a value.
    if (!exit_code_) exit_code_ = -1;
}

std::optional<int> ChildProcess::try_wait() {
    // The code is kept once known, so later calls give the same answer without reading the pipe.
    if (exit_code_ || !status_) return exit_code_;
    reaper::Record record;
    for (;;) {
        switch (read_record(status_.get(), record, false)) {
            case StatusRead::Record:
                // Goes round the `for` loop: other records are skipped until an exit, an empty
                // pipe or its end.
                if (record.kind != reaper::Record::Exited) continue;
                exit_code_ = record.value;
                return exit_code_;
            case StatusRead::Nothing:
                return std::nullopt;
            case StatusRead::End:
                exit_code_ = -1;  // the reaper died without a report: the status is lost
                return exit_code_;
        }
    }
}

WaitOutcome ChildProcess::wait(std::stop_token stop, std::optional<std::chrono::milliseconds> timeout) {
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    StopFd stop_fd(stop);
    // Without a descriptor to wake poll() on a stop request, the token is checked every 50 ms: a
    // deadline 120 ms away is waited for in slices of about 50, 50 and 20. Otherwise -1 sets no
    // slice.
    const int slice = stop.stop_possible() && stop_fd.fd() < 0 ? 50 : -1;
    for (;;) {
        // The order decides ties: an exit wins over a stop request, and that over the time-out. A
        // zero timeout still checks once for an exit.
        if (auto code = try_wait()) return ChildExited{*code};
        if (stop.stop_requested()) return WaitStopped{};
        if (deadline && Clock::now() >= *deadline) return WaitTimedOut{};
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        fds[count++] = {status_.get(), POLLIN, 0};
        if (stop_fd.fd() >= 0) fds[count++] = {stop_fd.fd(), POLLIN, 0};
        if (util::sys::poll(fds.data(), count, poll_timeout(deadline, slice)) < 0 && errno != EINTR)
            ::usleep(10'000);  // a failing poll must not turn into a busy loop
    }
}

bool ChildProcess::signal_group(int signal) noexcept {
    if (!control_ || try_wait()) return false;
    const auto byte = static_cast<unsigned char>(signal);
    ssize_t n;
    while ((n = ::write(control_.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    // True means the byte went into the control pipe; the reaper does the signalling, so the group
    // may not have received it yet.
    return n == 1;
}

int ChildProcess::terminate(std::chrono::milliseconds grace) noexcept {
    if (!try_wait()) {
        signal_group(SIGTERM);
        signal_group(SIGCONT);  // a stopped group cannot act on SIGTERM
        (void)wait({}, grace);
    }
    // Needed even when the leader exited in time, since processes it started may still run.
    end_tree();
    return *exit_code_;
}

void set_fatal_signal_hook(void (*hook)() noexcept) noexcept { fatal_signal_hook.store(hook); }

void add_fatal_signal_hook(void (*hook)() noexcept) noexcept {
    for (auto& slot : added_fatal_signal_hooks) {
        void (*empty)() noexcept = nullptr;
        if (slot.compare_exchange_strong(empty, hook)) return;
    }
}

int current_process_id() noexcept { return static_cast<int>(::getpid()); }

unsigned usable_cores() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call can fail, for instance when the kernel's mask is larger than `cpu_set_t`; the
    // fallback may report 0 for unknown, hence the floor of 1 there too.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::uint64_t> process_start_time(int pid) { return util::process_start_time(pid); }

}  // namespace orvik::platform
