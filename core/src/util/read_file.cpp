// Whole-file reads on POSIX, through the system call seam.
#include "util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "util/syscalls.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace orvik::util {

namespace {

namespace sys = util::sys;

using Kind = RegularReadError::Kind;

enum class ReadEnd { Done, OverLimit };

// Reads `fd` to its end into `buffer` (replacing it), never keeping more than
// `limit` + 1 bytes; `expected` is the size of the regular file it is (0:
// unknown). The buffer's bytes are not cleared before they are read over:
// files are read by the thousand (Grep), and clearing costs as much as the read.
std::expected<ReadEnd, int> read_to_end(int fd, std::uint64_t expected, std::uint64_t limit, std::string& buffer) {
    const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
    std::size_t want = static_cast<std::size_t>(std::min(expected + 1, cap));
    std::size_t got = 0;
    int error = 0;
    bool ended = false;
    while (true) {
        buffer.resize_and_overwrite(want, [&](char* data, std::size_t room) {
            while (got < room) {
                const ssize_t n = sys::read(fd, data + got, room - got);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    error = errno;
                    break;
                }
                if (n == 0) {
                    ended = true;
                    break;
                }
                got += static_cast<std::size_t>(n);
                // A read that asked for more and ended at the file's size met its end:
                // no second call to hear so (small files are read by the hundred).
                if (expected > 0 && got == expected && got < room) {
                    ended = true;
                    break;
                }
            }
            return got;
        });
        if (error != 0) return std::unexpected(error);
        if (ended || got >= cap) break;
        // It grew while we read (or its size was unknown): keep going, but
        // only up to one byte past the limit.
        want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, want * 2 + 4096));
    }
    return got > limit ? ReadEnd::OverLimit : ReadEnd::Done;
}

// `name` opened for reading when it is a regular file (its status in `st`);
// an empty descriptor when it does not exist.
std::expected<util::UniqueFd, RegularReadError> open_regular(int dir_fd, const char* name, bool follow_links,
                                                             struct stat& st) {
    // O_NONBLOCK: opening a FIFO never waits for a writer.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
    util::UniqueFd fd(sys::openat(dir_fd, name, flags));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) return util::UniqueFd();
        if (err == ELOOP && !follow_links) return std::unexpected(RegularReadError{Kind::Link, err});
        // ENXIO: a FIFO without a writer, a socket.
        if (err == ENXIO) return std::unexpected(RegularReadError{Kind::NotRegular, err});
        return std::unexpected(RegularReadError{Kind::Os, err});
    }
    if (sys::fstat(fd.get(), &st) != 0) return std::unexpected(RegularReadError{Kind::Os, errno});
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return std::unexpected(RegularReadError{Kind::Os, EISDIR});
        return std::unexpected(RegularReadError{Kind::NotRegular, 0});
    }
    return fd;
}

}  // namespace

std::expected<bool, int> read_open_file(int fd, std::uint64_t expected, std::uint64_t limit, std::string& buffer) {
    auto read = read_to_end(fd, expected, limit, buffer);
    if (!read) return std::unexpected(read.error());
    return *read == ReadEnd::Done;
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

std::expected<bool, RegularReadError> read_bounded_regular_file_into(int dir_fd, const char* name,
                                                                     std::uint64_t limit, bool follow_links,
                                                                     std::string& buffer, struct stat* info) {
    buffer.clear();
    struct stat st {};
    auto fd = open_regular(dir_fd, name, follow_links, st);
    if (!fd) return std::unexpected(fd.error());
    if (!*fd) return false;
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(RegularReadError{Kind::TooLarge, 0});
    auto read = read_to_end(fd->get(), static_cast<std::uint64_t>(st.st_size), limit, buffer);
    if (!read) return std::unexpected(RegularReadError{Kind::Os, read.error()});
    if (*read == ReadEnd::OverLimit) return std::unexpected(RegularReadError{Kind::TooLarge, 0});
    if (info) *info = st;
    return true;
}

std::expected<std::optional<std::string>, RegularReadError> read_bounded_regular_file_at(int dir_fd, const char* name,
                                                                                 std::uint64_t limit,
                                                                                 bool follow_links) {
    std::string bytes;
    auto read = read_bounded_regular_file_into(dir_fd, name, limit, follow_links, bytes);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(bytes)};
}

std::expected<std::optional<std::string>, RegularReadError> read_regular_file(const std::filesystem::path& path,
                                                                              std::uint64_t limit) {
    return read_bounded_regular_file_at(AT_FDCWD, path.c_str(), limit, true);
}

std::expected<std::optional<FileHead>, RegularReadError> read_regular_file_head(const std::filesystem::path& path,
                                                                               std::uint64_t limit) {
    struct stat st {};
    auto fd = open_regular(AT_FDCWD, path.c_str(), true, st);
    if (!fd) return std::unexpected(fd.error());
    if (!*fd) return std::optional<FileHead>{};
    FileHead head;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    auto read = read_to_end(fd->get(), size, limit, head.bytes);
    if (!read) return std::unexpected(RegularReadError{Kind::Os, read.error()});
    head.cut = *read == ReadEnd::OverLimit;
    if (head.cut) head.bytes.resize(static_cast<std::size_t>(limit));
    return std::optional<FileHead>{std::move(head)};
}

}  // namespace orvik::util
