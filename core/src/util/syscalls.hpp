// The one door through which raw system calls are made, so tests can make them fail.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstddef>
#include <functional>
#include <thread>

namespace orvik::util::sys {

// Calls that tests can make fail.
enum class Call {
    Pipe, Read, Write, Poll, Wait, Spawn, ThreadStart,
    Open, Close, Stat, Fsync, Fchmod, Rename, Link, Unlink, Mkdir, Lock, Truncate, Fcntl, Chown, Dirents,
    Allocate,
    Count
};

// Wrappers with the same contract as the system calls they are named after
// (return value and errno), except that an armed failure comes first.
int pipe2(int fds[2], int flags);
ssize_t read(int fd, void* buf, std::size_t size);
ssize_t write(int fd, const void* buf, std::size_t size);
int poll(pollfd* fds, nfds_t count, int timeout_ms);
int waitid(idtype_t type, id_t id, siginfo_t* info, int options);
// fork's contract; counts as Call::Spawn.
pid_t fork();
// std::thread's contract: throws std::system_error when no thread can be started.
std::thread start_thread(std::move_only_function<void()> body);

// File system calls; `dir_fd` may be AT_FDCWD. Stat covers fstat and fstatat.
int openat(int dir_fd, const char* path, int flags, mode_t mode = 0);
int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
int fstat(int fd, struct stat* st);
// Directory records of an open folder, as Linux's getdents64 gives them.
ssize_t getdents64(int fd, void* buf, std::size_t size);
int fstatat(int dir_fd, const char* path, struct stat* st, int flags);
// Counts as Call::Stat.
int faccessat(int dir_fd, const char* path, int mode, int flags);
int fsync(int fd);
int fchmod(int fd, mode_t mode);
int fchown(int fd, uid_t owner, gid_t group);
int renameat(int from_dir, const char* from, int to_dir, const char* to);
// With RENAME_NOREPLACE in `flags`, a taken name fails with EEXIST; file
// systems without it fail with EINVAL. Counts as Call::Rename.
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
int unlinkat(int dir_fd, const char* path, int flags);
int mkdirat(int dir_fd, const char* path, mode_t mode);
// pread and pwrite count as Call::Read and Call::Write (and honour ShortWrites).
ssize_t pread(int fd, void* buf, std::size_t size, off_t offset);
ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t offset);
int ftruncate(int fd, off_t length);
// Linux's fallocate: file systems without it fail with EOPNOTSUPP. Counts as Call::Allocate.
int fallocate(int fd, int mode, off_t offset, off_t length);
int flock(int fd, int operation);
// fcntl(F_GETFL) then fcntl(F_SETFL) with O_NONBLOCK added: 0, or -1 and errno.
// Counts as Call::Fcntl.
int set_nonblocking(int fd);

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

// While alive, the next `times` writes write at most `bytes` bytes, as a
// full disk or a signal can make them. Tests only.
class ShortWrites {
public:
    ShortWrites(std::size_t bytes, int times = 1);
    ~ShortWrites();
    ShortWrites(const ShortWrites&) = delete;
    ShortWrites& operator=(const ShortWrites&) = delete;
};

}  // namespace orvik::util::sys
