// Whole writes to a POSIX file descriptor, through the system call seam.
#include "util/fd_io.hpp"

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

}  // namespace orvik::util
