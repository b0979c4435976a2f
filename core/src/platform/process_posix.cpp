#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/poll_timeout.hpp"
#include "platform/process.hpp"
#include "platform/terminal_mode_posix.hpp"
#include "platform/stop_fd.hpp"
#include "util/syscalls.hpp"

namespace orvik::platform {

namespace {

// The process groups of live children. Each child leads a group of its own, which
// a terminal's Ctrl+C or hang-up does not reach, so a signal that ends orvik takes
// them along (a handler may only touch lock-free slots).
std::array<std::atomic<pid_t>, 256> live_groups{};

void track_group(pid_t pid) noexcept {
    for (auto& slot : live_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void untrack_group(pid_t pid) noexcept {
    for (auto& slot : live_groups) {
        pid_t held = pid;
        if (slot.compare_exchange_strong(held, 0)) return;
    }
}

std::atomic<void (*)() noexcept> fatal_signal_hook{nullptr};

extern "C" void end_children_and_die(int signal) {
    for (auto& slot : live_groups)
        if (const pid_t pid = slot.load(); pid > 0) ::kill(-pid, SIGKILL);
    if (auto* hook = fatal_signal_hook.load()) hook();
    restore_guarded_terminal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::strerror(error); }

bool is_executable_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Looks the program up in the PATH the child will have, not in orvik's own.
std::optional<std::string> find_program(const std::string& name, const EnvMap& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    if (auto it = env.find("PATH"); it != env.end()) path = it->second;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

int decode_exit(const siginfo_t& info) {
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
    return info.si_status;
}

class SpawnPlan {
public:
    SpawnPlan() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnPlan() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Connects child stream `target` as asked; for a pipe, `parent_end` receives the other end.
std::optional<std::string> plan_stream(SpawnPlan& plan, Stdio mode, int target, util::UniqueFd& parent_end,
                                       util::UniqueFd& child_end) {
    switch (mode) {
        case Stdio::Inherit:
            return std::nullopt;
        case Stdio::Null:
            ::posix_spawn_file_actions_addopen(&plan.actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                               0);
            return std::nullopt;
        case Stdio::Pipe: {
            int fds[2];
            if (util::sys::pipe2(fds, O_CLOEXEC) != 0) return "creating pipe: " + errno_text(errno);
            const bool child_reads = target == 0;
            parent_end.reset(child_reads ? fds[1] : fds[0]);
            child_end.reset(child_reads ? fds[0] : fds[1]);
            // dup2 clears close-on-exec on the target, so only the child's 0/1/2 survive exec.
            ::posix_spawn_file_actions_adddup2(&plan.actions_, child_end.get(), target);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<ChildProcess, ProcessError> ChildProcess::try_spawn(const SpawnOptions& options) {
    const std::string name = options.argv.empty() ? "process" : options.argv.front();
    const auto failed = [&name](std::string cause) {
        std::string message = "spawning " + name + ": " + cause;
        return std::unexpected(ProcessError{ProcessError::Step::Spawn, std::move(cause), std::move(message)});
    };
    if (options.argv.empty()) return failed("empty command line");
    EnvMap env = options.env ? *options.env : current_env();
    if (!options.keep_secrets) env = without_secrets(std::move(env));
    const auto program = find_program(name, env);
    if (!program) return failed(errno_text(ENOENT));

    ChildProcess child;
    SpawnPlan plan;
    util::UniqueFd child_ends[3];
    const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    util::UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
    for (int target = 0; target < 3; ++target) {
        if (auto error = plan_stream(plan, modes[target], target, *parent_ends[target], child_ends[target]))
            return failed(std::move(*error));
    }
    if (options.cwd) ::posix_spawn_file_actions_addchdir_np(&plan.actions_, options.cwd->c_str());

    sigset_t defaults;
    sigemptyset(&defaults);
    // orvik ignores SIGPIPE and may ignore or block others; children start clean.
    for (int sig :
         {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::posix_spawnattr_setsigdefault(&plan.attributes_, &defaults);
    ::posix_spawnattr_setsigmask(&plan.attributes_, &empty_mask);
    ::posix_spawnattr_setpgroup(&plan.attributes_, 0);
    ::posix_spawnattr_setflags(&plan.attributes_,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> env_list = to_env_list(env);
    std::vector<char*> envp;
    for (auto& entry : env_list) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argvp;
    for (auto& arg : args) argvp.push_back(arg.data());
    argvp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = util::sys::spawn(&pid, program->c_str(), &plan.actions_, &plan.attributes_, argvp.data(), envp.data());
    if (rc != 0) return failed(errno_text(rc));
    child.pid_ = pid;
    track_group(pid);
    // Without a pidfd (old kernels) waits fall back to short polling slices.
    child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return child;
}

void end_children_on_fatal_signals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        // An ignored signal (nohup) stays ignored.
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = end_children_and_die;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this == &other) return *this;
    destroy();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    reaped_ = std::exchange(other.reaped_, false);
    pidfd_ = std::move(other.pidfd_);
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
    if (pid_ > 0 && !reaped_) {
        if (!exit_code_) terminate();
        // The unreaped leader keeps the group id from being reused, so this only reaches our stragglers.
        signal_group(SIGKILL);
        untrack_group(pid_);  // before the reap frees the id for reuse
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    pidfd_.reset();
    pid_ = -1;
}

std::optional<int> ChildProcess::try_wait() {
    if (exit_code_ || pid_ <= 0) return exit_code_;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the zombie for the destructor to reap (see the class comment).
        if (util::sys::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == 0) return std::nullopt;
            exit_code_ = decode_exit(info);
            return exit_code_;
        }
        if (errno == EINTR) continue;
        // ECHILD: someone else reaped it (SIGCHLD ignored); the status is lost.
        untrack_group(pid_);
        reaped_ = true;
        exit_code_ = -1;
        return exit_code_;
    }
}

WaitOutcome ChildProcess::wait(std::stop_token stop, std::optional<std::chrono::milliseconds> timeout) {
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    StopFd stop_fd(stop);
    int slice = pidfd_ ? -1 : 10;
    if (stop.stop_possible() && stop_fd.fd() < 0) slice = slice < 0 ? 50 : std::min(slice, 50);
    for (;;) {
        if (auto code = try_wait()) return ChildExited{*code};
        if (stop.stop_requested()) return WaitStopped{};
        if (deadline && Clock::now() >= *deadline) return WaitTimedOut{};
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        if (pidfd_) fds[count++] = {pidfd_.get(), POLLIN, 0};
        if (stop_fd.fd() >= 0) fds[count++] = {stop_fd.fd(), POLLIN, 0};
        if (util::sys::poll(fds.data(), count, poll_timeout(deadline, slice)) < 0 && errno != EINTR)
            ::usleep(10'000);  // a failing poll must not turn into a busy loop
    }
}

bool ChildProcess::signal_group(int signal) noexcept {
    if (pid_ <= 0 || reaped_) return false;
    return ::kill(-pid_, signal) == 0;
}

int ChildProcess::terminate(std::chrono::milliseconds grace) noexcept {
    if (auto code = try_wait()) return *code;
    signal_group(SIGTERM);
    signal_group(SIGCONT);  // a stopped group cannot act on SIGTERM
    const WaitOutcome graceful = wait({}, grace);
    if (auto* exited = std::get_if<ChildExited>(&graceful)) return exited->exit_code;
    signal_group(SIGKILL);
    auto outcome = wait();
    return std::get<ChildExited>(outcome).exit_code;
}

void set_fatal_signal_hook(void (*hook)() noexcept) noexcept { fatal_signal_hook.store(hook); }

int current_process_id() noexcept { return static_cast<int>(::getpid()); }

std::optional<std::uint64_t> process_start_time(int pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks and parentheses itself: the fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // After the name come state (field 3) ... starttime (field 22).
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace orvik::platform
