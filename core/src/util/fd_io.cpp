// Whole writes to a POSIX file descriptor, through the system call seam.
#include "util/fd_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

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
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::expected<void, std::string> append_record(int fd, std::string_view record) {
    ssize_t written;
    do written = util::sys::write(fd, record.data(), record.size());
    while (written < 0 && errno == EINTR);
    if (written < 0) return std::unexpected(os_error_text(errno));
    if (static_cast<std::size_t>(written) < record.size()) return std::unexpected(std::string("short write"));
    return {};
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
        error = n == 0 ? EIO : errno;
        return FullWrite::Failed;
    }
    return FullWrite::Done;
}

}  // namespace orvik::util
