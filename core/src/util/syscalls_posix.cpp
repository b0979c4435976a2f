// The system call seam on POSIX: each wrapper checks for an armed failure first.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "util/syscalls.hpp"

namespace orvik::util::sys {

namespace {

// One slot per kind of call: how many more calls fail, and with which errno. With `remaining` at
// zero, as at start, the wrappers go straight to the system and `error` is not read.
struct Armed {
    std::atomic<int> remaining{0};
    std::atomic<int> error{0};
};

// Indexed by the enum's value, so Count must stay the last enumerator for every call to have a
// slot.
Armed g_armed[static_cast<int>(Call::Count)];

std::atomic<int> g_short_remaining{0};
std::atomic<std::size_t> g_short_bytes{0};

// Takes one armed use from `remaining`, from any thread.
bool take(std::atomic<int>& remaining) {
    int left = remaining.load(std::memory_order_relaxed);
    while (left > 0) {
        // A failed exchange reloads `left`, so the loop decides again on the current count and
        // never takes it below zero. If two threads both see 1, one swaps in 0 and the other then
        // reads 0 and returns false.
        if (remaining.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

// True when an armed failure was consumed; errno is then set.
bool take_failure(Call call, int* error_out = nullptr) {
    Armed& armed = g_armed[static_cast<int>(call)];
    if (!take(armed.remaining)) return false;
    // Read only after a use was taken: that exchange pairs with the release store in FailNext's
    // constructor, which makes the error stored before it visible here.
    const int error = armed.error.load(std::memory_order_acquire);
    if (error_out)
        *error_out = error;
    else
        errno = error;
    return true;
}

// How many bytes a write may write: all, or fewer while ShortWrites is armed.
std::size_t write_size(std::size_t size) {
    // An empty write does not use up an armed short write. At least one byte is let through, so a
    // caller looping over the rest still advances: for 10 bytes, a limit of 4 gives 4 and a limit
    // of 0 gives 1.
    if (size > 0 && take(g_short_remaining))
        size = std::max<std::size_t>(1, std::min(size, g_short_bytes.load(std::memory_order_acquire)));
    return size;
}

}  // namespace

int pipe2(int fds[2], int flags) { return take_failure(Call::Pipe) ? -1 : ::pipe2(fds, flags); }

ssize_t read(int fd, void* buf, std::size_t size) { return take_failure(Call::Read) ? -1 : ::read(fd, buf, size); }

ssize_t write(int fd, const void* buf, std::size_t size) {
    // write_size runs only when no failure was taken, so a failing write leaves the armed short
    // writes for later ones.
    return take_failure(Call::Write) ? -1 : ::write(fd, buf, write_size(size));
}

ssize_t pread(int fd, void* buf, std::size_t size, off_t offset) {
    return take_failure(Call::Read) ? -1 : ::pread(fd, buf, size, offset);
}

ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t offset) {
    return take_failure(Call::Write) ? -1 : ::pwrite(fd, buf, write_size(size), offset);
}

int poll(pollfd* fds, nfds_t count, int timeout_ms) {
    return take_failure(Call::Poll) ? -1 : ::poll(fds, count, timeout_ms);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    return take_failure(Call::Wait) ? -1 : ::waitid(type, id, info, options);
}

pid_t fork() { return take_failure(Call::Spawn) ? -1 : ::fork(); }

std::thread start_thread(std::move_only_function<void()> body) {
    int error = 0;
    // The error goes to a local because a thread that cannot start is reported by exception; errno
    // is left alone.
    if (take_failure(Call::ThreadStart, &error))
        throw std::system_error(error, std::generic_category(), "starting a thread");
    return std::thread(std::move(body));
}

int openat(int dir_fd, const char* path, int flags, mode_t mode) {
    return take_failure(Call::Open) ? -1 : ::openat(dir_fd, path, flags, mode);
}

// Goes through the wrapper above, which makes the one check for an armed Open failure; a check
// here as well could consume two uses for one open.
int open(const char* path, int flags, mode_t mode) { return sys::openat(AT_FDCWD, path, flags, mode); }

int close(int fd) {
    if (!take_failure(Call::Close)) return ::close(fd);
    // The descriptor is gone either way, as after a failed close(2) on Linux.
    const int error = errno;
    ::close(fd);
    // The real close may set errno itself, so the armed error is put back last.
    errno = error;
    return -1;
}

int fstat(int fd, struct stat* st) { return take_failure(Call::Stat) ? -1 : ::fstat(fd, st); }

ssize_t getdents64(int fd, void* buf, std::size_t size) {
    return take_failure(Call::Dirents) ? -1 : ::getdents64(fd, buf, size);
}

int fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
    return take_failure(Call::Stat) ? -1 : ::fstatat(dir_fd, path, st, flags);
}

int faccessat(int dir_fd, const char* path, int mode, int flags) {
    return take_failure(Call::Stat) ? -1 : ::faccessat(dir_fd, path, mode, flags);
}

int fsync(int fd) { return take_failure(Call::Fsync) ? -1 : ::fsync(fd); }

int fchmod(int fd, mode_t mode) { return take_failure(Call::Fchmod) ? -1 : ::fchmod(fd, mode); }

int fchown(int fd, uid_t owner, gid_t group) { return take_failure(Call::Chown) ? -1 : ::fchown(fd, owner, group); }

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return take_failure(Call::Rename) ? -1 : ::renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return take_failure(Call::Rename) ? -1 : ::renameat2(from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return take_failure(Call::Link) ? -1 : ::linkat(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir_fd, const char* path, int flags) {
    return take_failure(Call::Unlink) ? -1 : ::unlinkat(dir_fd, path, flags);
}

int mkdirat(int dir_fd, const char* path, mode_t mode) {
    return take_failure(Call::Mkdir) ? -1 : ::mkdirat(dir_fd, path, mode);
}

int ftruncate(int fd, off_t length) { return take_failure(Call::Truncate) ? -1 : ::ftruncate(fd, length); }

int fallocate(int fd, int mode, off_t offset, off_t length) {
    return take_failure(Call::Allocate) ? -1 : ::fallocate(fd, mode, offset, length);
}

int flock(int fd, int operation) { return take_failure(Call::Lock) ? -1 : ::flock(fd, operation); }

int set_nonblocking(int fd) {
    if (take_failure(Call::Fcntl)) return -1;
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    // The single armed check above stands for both fcntl calls.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

FailNext::FailNext(Call call, int error, int times) : call_(call) {
    Armed& armed = g_armed[static_cast<int>(call)];
    // The error is stored before the count: once `remaining` is positive, another thread may take
    // a use at once and must find the new error.
    armed.error.store(error, std::memory_order_release);
    armed.remaining.store(times, std::memory_order_release);
}

// Drops the uses that were not consumed, so they cannot fail calls made later. The slot is shared
// by all objects for the same call, so a second one alive at the same time would be disarmed too.
FailNext::~FailNext() { g_armed[static_cast<int>(call_)].remaining.store(0, std::memory_order_release); }

ShortWrites::ShortWrites(std::size_t bytes, int times) {
    // The limit goes in before the count, for the same reason as in FailNext; write and pwrite
    // draw on this one count.
    g_short_bytes.store(bytes, std::memory_order_release);
    g_short_remaining.store(times, std::memory_order_release);
}

ShortWrites::~ShortWrites() { g_short_remaining.store(0, std::memory_order_release); }

}  // namespace orvik::util::sys
