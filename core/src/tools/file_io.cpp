// File reads and writes of the file tools.
#include "tools/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    case Kind::Io:
        switch (restore) {
        case Restore::NotNeeded: return error.message();
        case Restore::Restored: return error.message() + "; the file was restored to its old content";
        case Restore::Lost:
            return error.message() + "; the file could not be restored to its old content: " + restore_error.message();
        }
        return error.message();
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

// The old content of a file rewritten in place: in memory, or in an unnamed
// temp file when it is large.
struct OldContent {
    std::string bytes;
    UniqueFd copy;
    off_t size = 0;
};

// Writes all of `data` at `offset`; 0, or the errno.
int pwrite_all(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t n = sys::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        data.remove_prefix(std::size_t(n));
        offset += n;
    }
    return 0;
}

// Copies `size` bytes from `from` to `to`, both from offset 0; 0, or the errno.
int copy_bytes(int from, int to, off_t size) {
    std::string buffer(std::size_t(1) << 20, '\0');
    for (off_t at = 0; at < size;) {
        const std::size_t want = std::size_t(std::min<off_t>(size - at, off_t(buffer.size())));
        const ssize_t n = sys::pread(from, buffer.data(), want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;  // shorter than it was: changed under us
        if (int err = pwrite_all(to, {buffer.data(), std::size_t(n)}, at)) return err;
        at += n;
    }
    return 0;
}

// Reads the file's content before its first byte is overwritten; 0, or the errno.
int keep_old_content(int fd, off_t size, std::uint64_t in_memory_limit, OldContent& old) {
    old.size = size;
    if (std::uint64_t(size) <= in_memory_limit) {
        old.bytes.resize(std::size_t(size));
        for (off_t at = 0; at < size;) {
            const ssize_t n = sys::pread(fd, old.bytes.data() + at, std::size_t(size - at), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : EIO;
            at += n;
        }
        return 0;
    }
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return ec.value();
    old.copy = UniqueFd(sys::open(temp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!old.copy) return errno;
    return copy_bytes(fd, old.copy.get(), size);
}

// Puts the old content back over what was written and cuts the file to its old size.
int put_back(int fd, const OldContent& old) {
    const int err = old.copy ? copy_bytes(old.copy.get(), fd, old.size) : pwrite_all(fd, old.bytes, 0);
    if (err) return err;
    if (sys::ftruncate(fd, old.size) != 0 || sys::fsync(fd) != 0) return errno;
    return 0;
}

// Rewrites the existing regular file `name` through its own inode, so its
// owner, links and mount stay: overwrite from the start, then cut to size (a
// reader may see a mix of old and new, never an empty file). Its old content is
// kept first and the new size reserved where the file system can, so a full
// disk usually fails before the first byte; a write that fails later puts the
// old content back. Never follows a link.
std::expected<void, FileFailure> write_in_place(int dir_fd, const std::string& name, std::string_view content,
                                                const WriteOptions& options) {
    UniqueFd fd(sys::openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return errno == ELOOP ? failure(FileFailure::Kind::Symlink) : io_failure(errno);
    struct stat st {};
    if (sys::fstat(fd.get(), &st) != 0) return io_failure(errno);
    if (!S_ISREG(st.st_mode)) return failure(FileFailure::Kind::NotRegular);
    if (options.stop.stop_requested()) return failure(FileFailure::Kind::Stopped);
    OldContent old;
    if (int err = keep_old_content(fd.get(), st.st_size, options.keep_in_memory_up_to, old)) return io_failure(err);
    // Reserving alone does not protect an overwrite on a copy-on-write file system;
    // putting the old content back covers what it leaves.
    const off_t size = static_cast<off_t>(content.size());
    if (size > 0 && sys::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS && errno != EINVAL)
        return io_failure(errno);
    if (options.mode && (st.st_mode & 07777) != *options.mode && sys::fchmod(fd.get(), *options.mode) != 0)
        return io_failure(errno);
    int err = pwrite_all(fd.get(), content, 0);
    if (!err && sys::ftruncate(fd.get(), size) != 0) err = errno;
    if (!err && sys::fsync(fd.get()) != 0) err = errno;
    if (err) {
        auto failed = io_failure(err);
        const int lost = put_back(fd.get(), old);
        failed.error().restore = lost ? FileFailure::Restore::Lost : FileFailure::Restore::Restored;
        if (lost) failed.error().restore_error = std::error_code(lost, std::generic_category());
        return failed;
    }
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
