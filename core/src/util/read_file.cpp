// Whole-file reads on POSIX.
#include "util/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvik::util {

std::expected<std::string, std::error_code> try_read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code error(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace orvik::util
