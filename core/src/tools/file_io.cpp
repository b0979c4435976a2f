// File reads and writes of the file tools.
#include "tools/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/syscalls.hpp"
#include "util/atomic_file.hpp"
#include "util/fd_io.hpp"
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

namespace {

// Whether a rename would change what the file is: it gives the name a new
// inode, which splits hard links and cannot replace a mount point (one on
// the folder's own device shows only when the rename fails with EBUSY).
bool rename_would_change_file(const struct stat& file, const struct stat& folder) {
    return file.st_nlink > 1 || file.st_dev != folder.st_dev;
}

// Whether a failed atomic replacement of an existing file is one that
// writing in place avoids: a folder we may not add the temp file to, an
// owner we may not give it, or a mount point the rename cannot replace.
bool in_place_would_do(const util::AtomicWriteFailure& failure) {
    using Step = util::AtomicWriteFailure::Step;
    switch (failure.step) {
    case Step::CreateTemp: return failure.os_error == EACCES || failure.os_error == EPERM;
    case Step::SetOwner: return failure.os_error == EPERM;
    case Step::Replace: return failure.os_error == EBUSY;
    default: return false;
    }
}

// Rewrites the existing regular file `name` through its own inode, so its
// owner, links and mount stay: overwrite from the start, then cut to size (a
// reader may see a mix of old and new, never an empty file). Never follows a link.
std::expected<void, FileFailure> write_in_place(int dir_fd, const std::string& name, std::string_view content,
                                                const WriteOptions& options) {
    UniqueFd fd(sys::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return errno == ELOOP ? failure(FileFailure::Kind::Symlink) : io_failure(errno);
    struct stat st {};
    if (sys::fstat(fd.get(), &st) != 0) return io_failure(errno);
    if (!S_ISREG(st.st_mode)) return failure(FileFailure::Kind::NotRegular);
    if (options.stop.stop_requested()) return failure(FileFailure::Kind::Stopped);
    if (options.mode && (st.st_mode & 07777) != *options.mode && sys::fchmod(fd.get(), *options.mode) != 0)
        return io_failure(errno);
    if (int err = util::write_all(fd.get(), content)) return io_failure(err);
    if (sys::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) return io_failure(errno);
    if (sys::fsync(fd.get()) != 0) return io_failure(errno);
    if (sys::close(fd.release()) != 0) return io_failure(errno);
    return {};
}

}  // namespace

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
    // A writer killed mid-write here (this one's earlier run, say) left its temp file.
    util::sweep_temp_files_once(parent, false);

    std::optional<mode_t> mode = options.mode;
    struct stat st {};
    const bool exists = sys::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
        if (S_ISLNK(st.st_mode)) return failure(FileFailure::Kind::Symlink);
        if (S_ISDIR(st.st_mode)) return io_failure(EISDIR);
        if (!S_ISREG(st.st_mode)) return failure(FileFailure::Kind::NotRegular);
        if (!mode) mode = st.st_mode & 07777;
        struct stat folder {};
        if (sys::fstat(dir.get(), &folder) != 0) return io_failure(errno);
        if (rename_would_change_file(st, folder)) return write_in_place(dir.get(), name, content, options);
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
    if (exists) atomic.owner = util::AtomicWriteOptions::Owner{st.st_uid, st.st_gid};
    // rename replaces a link put in meanwhile instead of writing through it.
    auto written = util::replace_file_atomically_at(dir.get(), name, content, atomic, exact);
    if (written) return {};
    if (written.error().step == util::AtomicWriteFailure::Step::Stopped) return failure(FileFailure::Kind::Stopped);
    if (exists && in_place_would_do(written.error())) return write_in_place(dir.get(), name, content, options);
    return io_failure(written.error().os_error);
}

}  // namespace orvik::tools
