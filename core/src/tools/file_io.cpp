// File reads and writes of the file tools.
#include "tools/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"
#include "util/fd_io.hpp"

namespace orvik::tools {
namespace {

namespace fs = std::filesystem;

using platform::UniqueFd;

std::unexpected<FileFailure> io_failure(int err) {
    return std::unexpected(FileFailure{FileFailure::Kind::Io, std::error_code(err, std::generic_category())});
}
std::unexpected<FileFailure> failure(FileFailure::Kind kind) { return std::unexpected(FileFailure{kind, {}}); }

std::string temp_name(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    return fmt::format(".{}.orvik-{}-{}-{:x}", name, ::getpid(), counter++, static_cast<unsigned long long>(tick) & 0xffffff);
}

}  // namespace

std::string FileFailure::message() const {
    switch (kind) {
    case Kind::Io: return error.message();
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge: return "file is larger than the read limit";
    case Kind::Symlink: return "refusing to follow a symbolic link";
    case Kind::Stopped: return "stopped before the write was committed";
    }
    return {};
}

std::expected<void, FileFailure> read_regular_file_into(const fs::path& path, std::uint64_t limit,
                                                        std::string& buffer) {
    buffer.clear();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return errno == ELOOP ? failure(FileFailure::Kind::Symlink) : io_failure(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
    if (S_ISDIR(st.st_mode)) return io_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return failure(FileFailure::Kind::NotRegular);
    if (static_cast<std::uint64_t>(st.st_size) > limit) return failure(FileFailure::Kind::TooLarge);
    std::uint64_t want = static_cast<std::uint64_t>(st.st_size);
    buffer.resize(static_cast<std::size_t>(want) + 1);
    std::size_t got = 0;
    while (true) {
        if (got == buffer.size()) {
            // The file grew while we read: keep going, but never past the limit.
            if (got > limit) return failure(FileFailure::Kind::TooLarge);
            std::size_t next = std::max<std::size_t>(buffer.size() * 2, 4096);
            if (limit != kNoLimit) next = std::min<std::size_t>(next, static_cast<std::size_t>(limit) + 1);
            buffer.resize(next);
        }
        ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_failure(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > limit) return failure(FileFailure::Kind::TooLarge);
    }
    buffer.resize(got);
    return {};
}

std::expected<std::string, FileFailure> read_regular_file(const fs::path& path, std::uint64_t limit) {
    std::string buffer;
    auto r = read_regular_file_into(path, limit, buffer);
    if (!r) return std::unexpected(r.error());
    return buffer;
}

std::expected<void, FileFailure> write_file_confined(const fs::path& path, std::string_view content,
                                                     const WriteOptions& options) {
    const fs::path parent = path.parent_path();
    const std::string name = path.filename().native();
    if (name.empty() || parent.empty()) return io_failure(EINVAL);
    if (options.stop.stop_requested()) return failure(FileFailure::Kind::Stopped);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return io_failure(ec.value());
    // The folder was resolved before; if it no longer resolves to itself a
    // link was put in its chain meanwhile, and writing would leave the tree.
    auto real_parent = fs::canonical(parent, ec);
    if (ec) return io_failure(ec.value());
    if (real_parent != parent) return failure(FileFailure::Kind::Symlink);
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir) return io_failure(errno == ELOOP ? ENOTDIR : errno);

    std::optional<mode_t> mode = options.mode;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return failure(FileFailure::Kind::Symlink);
        if (S_ISDIR(st.st_mode)) return io_failure(EISDIR);
        if (!S_ISREG(st.st_mode)) return failure(FileFailure::Kind::NotRegular);
        if (!mode) mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return io_failure(errno);
    }

    std::string tmp;
    UniqueFd out;
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        tmp = temp_name(name);
        int fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return io_failure(errno);
        if (fd >= 0) out = UniqueFd(fd);
    }
    if (!out) return io_failure(EEXIST);
    auto discard = [&](int err) {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return io_failure(err);
    };
    if (int err = util::write_all(out.get(), content)) return discard(err);
    if (mode && ::fchmod(out.get(), *mode) != 0) return discard(errno);
    if (::fsync(out.get()) != 0) return discard(errno);
    if (options.stop.stop_requested()) {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return failure(FileFailure::Kind::Stopped);
    }
    // rename replaces a link put in meanwhile instead of writing through it.
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return discard(errno);
    ::fsync(dir.get());
    return {};
}

}  // namespace orvik::tools
