/*
 * Sends each wrapped system call past one table of pending failures, with one slot per kind of
 * call. A FailNext object fills a slot; the wrappers then use up that slot's count one call at a
 * time, reporting its error instead of reaching the system, and go straight through once the count
 * is zero. The slots are shared by the whole process, so a failure set up on one thread can hit a
 * call made on another.
 */
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/syscalls.hpp"

namespace orvik::platform::sys {

namespace {

struct Armed {
    std::atomic<int> remaining{0};
    std::atomic<int> error{0};
};

Armed g_armed[static_cast<int>(Call::Count)];

// True when an armed failure was consumed; errno is then set.
bool take_failure(Call call, int* error_out = nullptr) {
    Armed& armed = g_armed[static_cast<int>(call)];
    int left = armed.remaining.load(std::memory_order_relaxed);
    while (left > 0) {
        // A failed exchange reloads `left`, so two threads racing for the last failure cannot both
        // take it: the loser sees 0 and leaves the loop.
        if (armed.remaining.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
            const int error = armed.error.load(std::memory_order_acquire);
            if (error_out)
                *error_out = error;
            else
                errno = error;
            return true;
        }
    }
    return false;
}

}  // namespace

int pipe2(int fds[2], int flags) { return take_failure(Call::Pipe) ? -1 : ::pipe2(fds, flags); }

ssize_t read(int fd, void* buf, std::size_t size) { return take_failure(Call::Read) ? -1 : ::read(fd, buf, size); }

ssize_t write(int fd, const void* buf, std::size_t size) {
    return take_failure(Call::Write) ? -1 : ::write(fd, buf, size);
}

int poll(pollfd* fds, nfds_t count, int timeout_ms) {
    return take_failure(Call::Poll) ? -1 : ::poll(fds, count, timeout_ms);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    return take_failure(Call::Wait) ? -1 : ::waitid(type, id, info, options);
}

int spawn(pid_t* pid, const char* path, const void* file_actions, const void* attributes, char* const argv[],
          char* const envp[]) {
    // The error comes back through a local because this call reports failure by its return value,
    // not through errno.
    int error = 0;
    if (take_failure(Call::Spawn, &error)) return error;
    return ::posix_spawn(pid, path, static_cast<const posix_spawn_file_actions_t*>(file_actions),
                         static_cast<const posix_spawnattr_t*>(attributes), argv, envp);
}

std::thread start_thread(std::move_only_function<void()> body) {
    int error = 0;
    if (take_failure(Call::ThreadStart, &error))
        throw std::system_error(error, std::generic_category(), "starting a thread");
    return std::thread(std::move(body));
}

FailNext::FailNext(Call call, int error, int times) : call_(call) {
    Armed& armed = g_armed[static_cast<int>(call)];
    // The error goes in before the count, so a thread that sees a positive count also sees the
    // error that belongs to it.
    armed.error.store(error, std::memory_order_release);
    armed.remaining.store(times, std::memory_order_release);
}

FailNext::~FailNext() { g_armed[static_cast<int>(call_)].remaining.store(0, std::memory_order_release); }

}  // namespace orvik::platform::sys
