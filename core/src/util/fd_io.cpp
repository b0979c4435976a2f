// Whole writes to a POSIX file descriptor, through the system call seam.
#include "util/fd_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include "util/os_error.hpp"
#include "util/syscalls.hpp"

namespace orvik::util {

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = util::sys::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Drops what was accepted: if 4 of 10 bytes went out, the next call offers the remaining
        // 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

bool lock_within(int fd, int operation, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        // LOCK_NB makes flock return at once, so the waiting happens in this loop and can end at
        // the deadline. The clock is read only after a failed attempt, so a wait of 0 still tries
        // once.
        if (sys::flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::expected<bool, std::string> append_record(int fd, std::string_view record, int dir_fd, const char* name,
                                               std::chrono::milliseconds lock_wait) {
    if (!lock_within(fd, LOCK_EX, lock_wait))
        return std::unexpected(errno == EWOULDBLOCK ? std::string("locked by another process") : os_error_text(errno));
    // Releases the lock on every return below. The descriptor belongs to the caller and stays
    // open, so no close would do it.
    struct Unlock {
        int fd;
        ~Unlock() { sys::flock(fd, LOCK_UN); }
    } unlock{fd};
    struct stat opened {};
    if (sys::fstat(fd, &opened) != 0) return std::unexpected(os_error_text(errno));
    // Checked under the lock: device and inode together identify a file, and a mismatch means the
    // name was moved or replaced. A name that is gone, or is now a link, also gives false.
    struct stat now {};
    if (sys::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != opened.st_ino ||
        now.st_dev != opened.st_dev)
        return false;
    std::string whole;
    if (opened.st_size > 0) {
        // Starts as a newline so that a read that returns nothing adds none. For a log of 15 bytes
        // the byte read is at offset 14.
        char last = '\n';
        ssize_t n;
        do n = sys::pread(fd, &last, 1, opened.st_size - 1);
        while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (last != '\n') whole = "\n";
    }
    whole.append(record);
    ssize_t written;
    do written = sys::write(fd, whole.data(), whole.size());
    while (written < 0 && errno == EINTR);
    // Only the full count is success. A partial write is cut back to the size read under the lock,
    // which also takes off a newline added in front of the record.
    if (written >= 0 && static_cast<std::size_t>(written) == whole.size()) return true;
    const int error = written < 0 ? errno : 0;
    // A torn record would glue the next one to it: the log goes back to the lines it had.
    if (written > 0) (void)sys::ftruncate(fd, opened.st_size);
    if (written < 0) return std::unexpected(os_error_text(error));
    return std::unexpected(std::string("short write"));
}

FullWrite write_all_nonblocking(int fd, std::string_view data, bool socket, const std::function<bool()>& wait_for_room,
                                int& error) {
    while (!data.empty()) {
        const ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                 : util::sys::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for_room()) return FullWrite::GaveUp;
            continue;
        }
        // A return of 0 sets no errno, so EIO stands in for it rather than a stale value.
        error = n == 0 ? EIO : errno;
        return FullWrite::Failed;
    }
    return FullWrite::Done;
}

}  // namespace orvik::util
