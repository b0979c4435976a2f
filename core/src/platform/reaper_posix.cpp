// The reaper runs beside orvik's threads, on orvik's memory or in a fork of it: raw system calls
// only (no errno, no allocation, no locks), so that nothing it does touches orvik's state.
#include "platform/reaper_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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

// A system call that leaves errno alone (errno lives in the storage of the
// thread that started the reaper, which may be gone): the result, or -errno.
#if defined(__x86_64__)
#define ORVIK_REAPER_RAW 1
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return ret;
}
#elif defined(__aarch64__)
#define ORVIK_REAPER_RAW 1
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory", "cc");
    return x0;
}
#else
// Elsewhere the reaper is always a fork, whose errno is its own.
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
    const long ret = ::syscall(n, a, b, c, d, e);
    return ret < 0 ? -errno : ret;
}
#endif

long arg(const void* pointer) noexcept { return reinterpret_cast<long>(pointer); }

[[noreturn]] void exit_now(int code) noexcept {
    for (;;) sys(SYS_exit_group, code);
}

// Kernel signal sets: bit n-1 for signal n.
using SignalSet = unsigned long;
constexpr SignalSet kAllSignals = ~0UL;
constexpr SignalSet bit(int signal) { return 1UL << (signal - 1); }
constexpr long kSetBytes = sizeof(SignalSet);

void set_mask(SignalSet mask) noexcept { sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&mask), 0, kSetBytes); }

// The kernel's own struct sigaction (it differs from libc's).
struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    SignalSet mask;
};

void set_disposition(int signal, void (*handler)(int)) noexcept {
    const KernelAction action{handler, 0, nullptr, 0};
    sys(SYS_rt_sigaction, signal, arg(&action), 0, kSetBytes);
}

// The fixed head of a getdents64 record; the name follows it.
struct LinuxDirentHead {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
};

void report(std::int32_t kind, std::int32_t value) noexcept {
    const Record record{kind, value};
    while (sys(SYS_write, kStatusFd, arg(&record), sizeof record) == -EINTR) {
    }
}

int exit_code_of(int status) noexcept {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

long wait_for(pid_t pid, int* status, int options) noexcept { return sys(SYS_wait4, pid, arg(status), options, 0); }

void close_from(int first) noexcept {
    if (sys(SYS_close_range, first, ~0U, 0) == 0) return;
    struct {
        unsigned long long current, most;
    } limit{};
    unsigned long long last = 65536;
    if (sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, arg(&limit)) == 0 && limit.current < last) last = limit.current;
    for (unsigned long long fd = static_cast<unsigned>(first); fd < last; ++fd) sys(SYS_close, static_cast<long>(fd));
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
    const long fd = sys(SYS_openat, proc, arg(path), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    char text[512];
    long n;
    while ((n = sys(SYS_read, fd, arg(text), sizeof text - 1)) == -EINTR) {
    }
    sys(SYS_close, fd);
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

// SIGKILL to each process whose parent is this reaper. Their own children
// then come to the reaper (it is their subreaper) for the next round.
void kill_children() noexcept {
    const long self = sys(SYS_getpid);
    const long proc = sys(SYS_openat, AT_FDCWD, arg("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (proc < 0) return;
    alignas(8) char buffer[8192];
    for (;;) {
        const long n = sys(SYS_getdents64, proc, arg(buffer), sizeof buffer);
        if (n <= 0) break;
        for (long offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirentHead*>(buffer + offset);
            const char* name = buffer + offset + offsetof(LinuxDirentHead, d_type) + 1;
            offset += entry->d_reclen;
            const pid_t pid = parse_pid(name);
            if (pid > 0 && parent_of(static_cast<int>(proc), name) == self) sys(SYS_kill, pid, SIGKILL);
        }
    }
    sys(SYS_close, proc);
}

struct Tree {
    pid_t command = -1;
    bool command_reaped = false;

    void note(long pid, int status) noexcept {
        if (pid != command || command_reaped) return;
        command_reaped = true;
        report(Record::Exited, exit_code_of(status));
    }

    void reap_available() noexcept {
        int status = 0;
        long pid;
        while ((pid = wait_for(-1, &status, WNOHANG)) > 0) note(pid, status);
    }

    // Kills and reaps every process left, then ends the reaper.
    [[noreturn]] void end() noexcept {
        if (!command_reaped) sys(SYS_kill, -command, SIGKILL);
        for (;;) {
            kill_children();
            int status = 0;
            long pid = wait_for(-1, &status, 0);
            if (pid < 0) {
                if (pid == -EINTR) continue;
                break;  // ECHILD: nothing is left
            }
            note(pid, status);
            while ((pid = wait_for(-1, &status, WNOHANG)) > 0) note(pid, status);
            if (pid == -ECHILD) break;
        }
        exit_now(0);
    }
};

// Moves the plan's descriptors to 0..4 and closes everything else inherited
// (other commands' pipes, other reapers' control ends).
void arrange_descriptors(const Plan& plan) noexcept {
    long high[5];
    const int sources[5] = {plan.stdio[0], plan.stdio[1], plan.stdio[2], plan.control, plan.status};
    for (int i = 0; i < 5; ++i) high[i] = sources[i] < 0 ? -1 : sys(SYS_fcntl, sources[i], F_DUPFD_CLOEXEC, 10);
    for (int i = 0; i < 5; ++i)
        if (high[i] >= 0) sys(SYS_dup3, high[i], i, 0);
    close_from(5);
}

struct CommandStart {
    const Plan* plan;
    volatile int error;  // set by the child when the command cannot be started
};

// The command's process until its exec: it shares the reaper's memory while
// the reaper waits (vfork), and changes only what is its own.
int exec_command(void* data) noexcept {
    auto* start = static_cast<CommandStart*>(data);
    const Plan& plan = *start->plan;
    sys(SYS_close, kControlFd);
    sys(SYS_close, kStatusFd);
    sys(SYS_setpgid, 0, 0);
    // If the reaper is killed outright, the command does not outlive it.
    sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    set_disposition(SIGPIPE, SIG_DFL);
    set_mask(0);
    long failed = plan.cwd == nullptr ? 0 : sys(SYS_chdir, arg(plan.cwd));
    if (failed == 0) failed = sys(SYS_execve, arg(plan.program), arg(plan.argv), arg(plan.envp));
    start->error = static_cast<int>(-failed);
    exit_now(127);
}

// Starts exec_command on a stack of its own, with vfork's sharing and wait
// (posix_spawn's way): the reaper resumes once the command has exec'd or failed.
long start_command(CommandStart& start) noexcept {
#if defined(ORVIK_REAPER_RAW) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    alignas(16) char stack[16 * 1024];
    // The child starts with the function and its argument on top of its stack.
    void** top = reinterpret_cast<void**>(stack + sizeof stack) - 2;
    top[0] = reinterpret_cast<void*>(&exec_command);
    top[1] = &start;
    const long flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
#if defined(__x86_64__)
    long ret;
    register long r10 __asm__("r10") = 0;
    register long r8 __asm__("r8") = 0;
    __asm__ volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        // The child, on its own stack: exec_command(&start), then exit with its result.
        "xorl %%ebp, %%ebp\n\t"
        "popq %%rax\n\t"
        "popq %%rdi\n\t"
        "call *%%rax\n\t"
        "movl %%eax, %%edi\n\t"
        "movl %[exit], %%eax\n\t"
        "syscall\n\t"
        "1:\n\t"
        : "=a"(ret)
        : "a"(SYS_clone), "D"(flags), "S"(top), "d"(0), "r"(r10), "r"(r8), [exit] "i"(SYS_exit_group)
        : "rcx", "r11", "memory");
    return ret;
#else
    register long x8 __asm__("x8") = SYS_clone;
    register long x0 __asm__("x0") = flags;
    register long x1 __asm__("x1") = reinterpret_cast<long>(top);
    register long x2 __asm__("x2") = 0;
    register long x3 __asm__("x3") = 0;
    register long x4 __asm__("x4") = 0;
    __asm__ volatile(
        "svc 0\n\t"
        "cbnz x0, 1f\n\t"
        "ldp x9, x0, [sp], #16\n\t"
        "mov x29, xzr\n\t"
        "blr x9\n\t"
        "mov x8, %[exit]\n\t"
        "svc 0\n\t"
        "1:\n\t"
        : "+r"(x0)
        : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), [exit] "i"(SYS_exit_group)
        : "memory", "cc", "x9", "x30");
    return x0;
#endif
#else
    const pid_t pid = ::vfork();
    if (pid == 0) exec_command(&start);
    return pid < 0 ? -errno : pid;
#endif
}

}  // namespace

void run(const Plan& plan) noexcept {
    // Its own group: the terminal's Ctrl+C and Ctrl+Z are for orvik, which decides what ends.
    sys(SYS_setpgid, 0, 0);
    set_mask(kAllSignals);
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) set_disposition(signal, SIG_DFL);
    set_disposition(SIGPIPE, SIG_IGN);
    sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    arrange_descriptors(plan);

    Tree tree;
    // Every signal is blocked here, so no handler runs while the command shares this memory.
    CommandStart start{&plan, 0};
    const long started = start_command(start);
    if (started < 0) {
        report(Record::SpawnFailed, static_cast<std::int32_t>(-started));
        exit_now(1);
    }
    tree.command = static_cast<pid_t>(started);
    if (start.error != 0) {
        while (wait_for(tree.command, nullptr, 0) == -EINTR) {
        }
        report(Record::SpawnFailed, start.error);
        exit_now(0);
    }
    report(Record::Started, tree.command);
    // The command's ends of its pipes must close when the command's tree does, not with the reaper.
    for (int fd = 0; fd < 3; ++fd) sys(SYS_close, fd);

    const SignalSet watched = bit(SIGCHLD) | bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP) | bit(SIGQUIT);
    const long signals = sys(SYS_signalfd4, -1, arg(&watched), kSetBytes, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) tree.end();

    for (;;) {
        pollfd fds[2] = {{kControlFd, POLLIN, 0}, {static_cast<int>(signals), POLLIN, 0}};
        if (const long polled = sys(SYS_ppoll, arg(fds), 2, 0, 0, kSetBytes); polled < 0) {
            if (polled == -EINTR) continue;
            tree.end();
        }
        if (fds[1].revents != 0) {
            bool ending = false;
            signalfd_siginfo info;
            while (sys(SYS_read, signals, arg(&info), sizeof info) == static_cast<long>(sizeof info))
                if (info.ssi_signo != SIGCHLD) ending = true;
            tree.reap_available();
            if (ending) tree.end();
        }
        if (fds[0].revents != 0) {
            unsigned char requests[64];
            const long got = sys(SYS_read, kControlFd, arg(requests), sizeof requests);
            if (got == 0 || (got < 0 && got != -EINTR && got != -EAGAIN)) tree.end();
            // Only while the command is unreaped does its group id surely still name its group.
            for (long i = 0; i < got; ++i)
                if (!tree.command_reaped) sys(SYS_kill, -tree.command, requests[i]);
        }
    }
}

int run_cloned(void* plan) noexcept { run(*static_cast<const Plan*>(plan)); }

}  // namespace orvik::platform::reaper
