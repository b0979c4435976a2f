// File reads and writes of the file tools.
#include "tools/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/syscalls.hpp"
#include "util/atomic_file.hpp"
#include "util/read_file.hpp"
#include "util/unique_fd.hpp"

namespace orvik::tools {
namespace {

namespace fs = std::filesystem;

namespace sys = util::sys;
using util::UniqueFd;

std::unexpected<FileFailure> io_failure(int err) {
    return std::unexpected(FileFailure{FileFailure::Kind::Io, std::error_code(err, std::generic_category())});
}
std::unexpected<FileFailure> failure(FileFailure::Kind kind) { return std::unexpected(FileFailure{kind, {}}); }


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
    using Kind = util::RegularReadError::Kind;
    auto read = util::read_bounded_regular_file_into(AT_FDCWD, path.c_str(), limit, false, buffer);
    if (read && *read) return {};
    if (read) return io_failure(ENOENT);
    switch (read.error().kind) {
    case Kind::Link: return failure(FileFailure::Kind::Symlink);
    case Kind::NotRegular: return failure(FileFailure::Kind::NotRegular);
    case Kind::TooLarge: return failure(FileFailure::Kind::TooLarge);
    case Kind::Os: break;
    }
    return io_failure(read.error().os_error);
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
    UniqueFd dir(sys::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir) return io_failure(errno == ELOOP ? ENOTDIR : errno);

    std::optional<mode_t> mode = options.mode;
    struct stat st {};
    if (sys::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return failure(FileFailure::Kind::Symlink);
        if (S_ISDIR(st.st_mode)) return io_failure(EISDIR);
        if (!S_ISREG(st.st_mode)) return failure(FileFailure::Kind::NotRegular);
        if (!mode) mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return io_failure(errno);
    }

    // The new file gets the old bits (or the asked ones) exactly, else the umask default.
    util::AtomicWriteOptions atomic;
    atomic.new_file_mode = 0666;
    atomic.keep_existing_mode = false;
    std::optional<unsigned> exact;
    if (mode) exact = static_cast<unsigned>(*mode);
    atomic.stop = options.stop;
    // rename replaces a link put in meanwhile instead of writing through it.
    if (auto written = util::replace_file_atomically_at(dir.get(), name, content, atomic, exact); !written) {
        if (written.error().step == util::AtomicWriteFailure::Step::Stopped) return failure(FileFailure::Kind::Stopped);
        return io_failure(written.error().os_error);
    }
    return {};
}

}  // namespace orvik::tools
