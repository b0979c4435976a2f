// Whole-file reads on POSIX.
#include "util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"
#include "util/os_error.hpp"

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

std::string RegularReadError::cause(std::uint64_t limit) const {
    switch (kind) {
        case Kind::Link:
            return "it is a symbolic link";
        case Kind::NotRegular:
            return "not a regular file";
        case Kind::TooLarge:
            return fmt::format("larger than {} bytes", limit);
        case Kind::Os:
            break;
    }
    return os_error_text(os_error);
}

std::expected<std::optional<std::string>, RegularReadError> read_bounded_regular_file_at(int dir_fd, const char* name,
                                                                                 std::uint64_t limit,
                                                                                 bool follow_links) {
    using Kind = RegularReadError::Kind;
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
    platform::UniqueFd fd(::openat(dir_fd, name, flags));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) return std::optional<std::string>{};
        if (err == ELOOP && !follow_links) return std::unexpected(RegularReadError{Kind::Link, err});
        // ENXIO: a FIFO without a writer, a socket.
        if (err == ENXIO) return std::unexpected(RegularReadError{Kind::NotRegular, err});
        return std::unexpected(RegularReadError{Kind::Os, err});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(RegularReadError{Kind::Os, errno});
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return std::unexpected(RegularReadError{Kind::Os, EISDIR});
        return std::unexpected(RegularReadError{Kind::NotRegular, 0});
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(RegularReadError{Kind::TooLarge, 0});
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (true) {
        if (got == bytes.size()) {
            // It grew while we read: keep going only up to one byte past the limit.
            if (got > limit) break;
            bytes.resize(std::min<std::uint64_t>(limit + 1, bytes.size() * 2 + 4096));
        }
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(RegularReadError{Kind::Os, errno});
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) return std::unexpected(RegularReadError{Kind::TooLarge, 0});
    bytes.resize(got);
    return std::optional<std::string>{std::move(bytes)};
}

std::expected<std::optional<std::string>, RegularReadError> read_regular_file(const std::filesystem::path& path,
                                                                              std::uint64_t limit) {
    return read_bounded_regular_file_at(AT_FDCWD, path.c_str(), limit, true);
}

}  // namespace orvik::util
