// The reaper runs in the child of a fork of a threaded program: only system calls, no allocation, no locks.
#include "platform/reaper_posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace orvik::platform::reaper {

namespace {

constexpr int kControlFd = 3;
constexpr int kStatusFd = 4;

// The fixed head of a getdents64 record; the name follows it.
struct LinuxDirentHead {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
};

void report(std::int32_t kind, std::int32_t value) noexcept {
    const Record record{kind, value};
    while (::write(kStatusFd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

int exit_code_of(int status) noexcept {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

void close_from(int first) noexcept {
    if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
    rlimit limit{};
    rlim_t last = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < last) last = limit.rlim_cur;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
}

// A decimal number of a /proc entry name, or -1.
pid_t parse_pid(const char* text) noexcept {
    if (*text == '\0') return -1;
    pid_t value = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9' || value > 100'000'000) return -1;
        value = value * 10 + (*text - '0');
    }
    return value;
}

// The parent pid from /proc/<name>/stat, or -1. The command name in
// parentheses may hold anything, so the field is found after the last ')'.
pid_t parent_of(int proc, const char* name) noexcept {
    char path[64];
    int at = 0;
    for (const char* c = name; *c && at < 48; ++c) path[at++] = *c;
    for (const char* c = "/stat"; *c; ++c) path[at++] = *c;
    path[at] = '\0';
    const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[512];
    ssize_t n;
    while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) return -1;
    int close_paren = -1;
    for (int i = 0; i < n; ++i)
        if (text[i] == ')') close_paren = i;
    // ") S 1234 "
    int i = close_paren + 4;
    if (close_paren < 0 || i >= n) return -1;
    pid_t value = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// The reaper's direct children, reparented orphans included, from the kernel's own
// list: one read, however many processes the machine runs. False when the list
// cannot be read (a kernel without it), and the walk of /proc then stands in.
bool kill_listed_children() noexcept {
    char path[64] = "/proc/self/task/";
    int at = 16;
    char digits[16];
    int count = 0;
    // The reaper has one thread, whose id is its pid.
    for (pid_t self = ::getpid(); self > 0 && count < 16; self /= 10) digits[count++] = char('0' + self % 10);
    while (count > 0) path[at++] = digits[--count];
    for (const char* c = "/children"; *c; ++c) path[at++] = *c;
    path[at] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    pid_t pid = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text, sizeof text);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A pid cut between two reads carries on in the next one.
        for (ssize_t i = 0; i < n; ++i) {
            if (text[i] >= '0' && text[i] <= '9') {
                pid = pid * 10 + (text[i] - '0');
            } else {
                if (pid > 0) ::kill(pid, SIGKILL);
                pid = 0;
            }
        }
    }
    if (pid > 0) ::kill(pid, SIGKILL);
    ::close(fd);
    return true;
}

// SIGKILL to each process whose parent is this reaper. Their own children
// then come to the reaper (it is their subreaper) for the next round.
void kill_children() noexcept {
    if (kill_listed_children()) return;
    const pid_t self = ::getpid();
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    alignas(8) char buffer[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirentHead*>(buffer + offset);
            const char* name = buffer + offset + offsetof(LinuxDirentHead, d_type) + 1;
            offset += entry->d_reclen;
            const pid_t pid = parse_pid(name);
            if (pid > 0 && parent_of(proc, name) == self) ::kill(pid, SIGKILL);
        }
    }
    ::close(proc);
}

struct Tree {
    pid_t command = -1;
    bool command_reaped = false;

    void note(pid_t pid, int status) noexcept {
        if (pid != command || command_reaped) return;
        command_reaped = true;
        report(Record::Exited, exit_code_of(status));
    }

    void reap_available() noexcept {
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) note(pid, status);
    }

    // Kills and reaps every process left, then ends the reaper.
    [[noreturn]] void end() noexcept {
        if (!command_reaped) ::kill(-command, SIGKILL);
        for (;;) {
            kill_children();
            int status = 0;
            pid_t pid = ::waitpid(-1, &status, 0);
            if (pid < 0) {
                if (errno == EINTR) continue;
                break;  // ECHILD: nothing is left
            }
            note(pid, status);
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) note(pid, status);
            if (pid < 0 && errno == ECHILD) break;
        }
        ::_exit(0);
    }
};

// Moves the plan's descriptors to 0..5 and closes everything else inherited
// (other commands' pipes, other reapers' control ends).
// The command's extra descriptors wait at 5, 6, ... until it starts.
void arrange_descriptors(const Plan& plan) noexcept {
    constexpr int kSlots = 5 + Plan::kMaxExtraFds;
    int high[kSlots];
    int sources[kSlots] = {plan.stdio[0], plan.stdio[1], plan.stdio[2], plan.control, plan.status};
    for (int i = 0; i < plan.extra_count; ++i) sources[5 + i] = plan.extra[i];
    const int used = 5 + plan.extra_count;
    for (int i = 0; i < used; ++i) high[i] = sources[i] < 0 ? -1 : ::fcntl(sources[i], F_DUPFD_CLOEXEC, 10);
    for (int i = 0; i < used; ++i)
        if (high[i] >= 0) ::dup2(high[i], i);
    close_from(used);
}

// Runs in the vfork child, on the reaper's memory while the reaper waits: it
// changes only what is the child's own (descriptors, group, signal mask) and
// writes the errno to `error_fd`, which closes at exec, when the command cannot
// be started. A pipe rather than the shared memory: where vfork acts as fork
// (ThreadSanitizer), a write to memory would stay in the child.
[[noreturn]] void exec_command(const Plan& plan, int error_fd) noexcept {
    ::close(kControlFd);
    ::close(kStatusFd);
    // Ascending: each source is read before a later step writes over it.
    for (int i = 0; i < plan.extra_count; ++i) ::dup2(5 + i, 3 + i);
    // Above the extras, where no inherited descriptor stays open.
    const int error_at = 3 + plan.extra_count;
    ::dup3(error_fd, error_at, O_CLOEXEC);
    close_from(error_at + 1);
    if (plan.limit_data) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_DATA, &limit) == 0) {
            const rlim_t bound = limit.rlim_max < plan.data_limit ? limit.rlim_max : plan.data_limit;
            limit.rlim_cur = limit.rlim_max = bound;
            ::setrlimit(RLIMIT_DATA, &limit);
        }
    }
    ::setpgid(0, 0);
    // If the reaper is killed outright, the command does not outlive it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (plan.cwd == nullptr || ::chdir(plan.cwd) == 0) ::execve(plan.program, plan.argv, plan.envp);
    const int error = errno;
    while (::write(error_at, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

}  // namespace

void run(const Plan& plan) noexcept {
    // Its own group: the terminal's Ctrl+C and Ctrl+Z are for orvik, which decides what ends.
    ::setpgid(0, 0);
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    arrange_descriptors(plan);

    Tree tree;
    // vfork: the command starts without a copy of the reaper's page tables (a copy of all of
    // orvik's), and the reaper resumes once it has exec'd or failed. Every signal is blocked
    // here, so no handler runs on the shared stack.
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        report(Record::SpawnFailed, errno);
        ::_exit(1);
    }
    tree.command = ::vfork();
    if (tree.command == 0) exec_command(plan, exec_pipe[1]);
    if (tree.command < 0) {
        report(Record::SpawnFailed, errno);
        ::_exit(1);
    }
    ::close(exec_pipe[1]);
    // End of file: the exec closed the child's end.
    int exec_error = 0;
    ssize_t got;
    while ((got = ::read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    ::close(exec_pipe[0]);
    if (got != static_cast<ssize_t>(sizeof exec_error)) exec_error = 0;
    if (exec_error != 0) {
        while (::waitpid(tree.command, nullptr, 0) < 0 && errno == EINTR) {
        }
        report(Record::SpawnFailed, exec_error);
        ::_exit(0);
    }
    report(Record::Started, tree.command);
    // The command's ends of its pipes must close when the command's tree does, not with the reaper.
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    for (int i = 0; i < plan.extra_count; ++i) ::close(5 + i);

    sigset_t watched;
    sigemptyset(&watched);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&watched, signal);
    const int signals = ::signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) tree.end();

    for (;;) {
        pollfd fds[2] = {{kControlFd, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            tree.end();
        }
        if (fds[1].revents != 0) {
            bool ending = false;
            signalfd_siginfo info;
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                if (info.ssi_signo != SIGCHLD) ending = true;
            tree.reap_available();
            if (ending) tree.end();
        }
        if (fds[0].revents != 0) {
            unsigned char requests[64];
            const ssize_t got = ::read(kControlFd, requests, sizeof requests);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) tree.end();
            // Only while the command is unreaped does its group id surely still name its group.
            for (ssize_t i = 0; i < got; ++i)
                if (!tree.command_reaped) ::kill(-tree.command, requests[i]);
        }
    }
}

}  // namespace orvik::platform::reaper
