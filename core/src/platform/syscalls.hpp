// The one door through which platform code makes raw system calls, so tests can make them fail.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstddef>
#include <functional>
#include <thread>

namespace orvik::platform::sys {

// Calls that tests can make fail.
enum class Call { Pipe, Read, Write, Poll, Wait, Spawn, ThreadStart, Count };

// Wrappers with the same contract as the system calls they are named after
// (return value and errno), except that an armed failure comes first.
int pipe2(int fds[2], int flags);
ssize_t read(int fd, void* buf, std::size_t size);
ssize_t write(int fd, const void* buf, std::size_t size);
int poll(pollfd* fds, nfds_t count, int timeout_ms);
int waitid(idtype_t type, id_t id, siginfo_t* info, int options);
// posix_spawn's contract: returns 0 or an error number (errno is untouched).
int spawn(pid_t* pid, const char* path, const void* file_actions, const void* attributes, char* const argv[],
          char* const envp[]);
// std::thread's contract: throws std::system_error when no thread can be started.
std::thread start_thread(std::move_only_function<void()> body);

// While alive, the next `times` calls of `call` (from any thread) fail with
// `error` without reaching the system. Tests only; one per call at a time.
class FailNext {
public:
    FailNext(Call call, int error, int times = 1);
    ~FailNext();
    FailNext(const FailNext&) = delete;
    FailNext& operator=(const FailNext&) = delete;

private:
    Call call_;
};

}  // namespace orvik::platform::sys
