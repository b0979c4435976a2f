// Owned project folders on POSIX: openat with O_NOFOLLOW from the root down.
// The atomic and exclusive writes declared beside these live in atomic_file.cpp.
#include "util/owned_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"

namespace orvik::util {

namespace {

namespace sys = util::sys;
using util::UniqueFd;
namespace fs = std::filesystem;

// Looks at the entry itself, not its target. A failed fstatat counts as no link, and it may change
// errno, so callers save theirs first.
bool is_link_at(int dir_fd, const char* name) {
    struct stat st {};
    return sys::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::expected<UniqueFd, int> open_subdir_at(int dir_fd, std::string_view name) {
    // openat needs a terminated string, which a view does not promise. O_NOFOLLOW guards only the
    // last component, so `name` must be a single one.
    const std::string target(name);
    UniqueFd fd(sys::openat(dir_fd, target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(errno);
    return fd;
}

namespace {

// Everything in a marked folder is the program's own state: memories, logs, browser profiles.
constexpr std::string_view kIgnoreEverything = "*\n";

// Where a walk below the root stopped: `fd` is the folder reached, else
// `shown` is the part it stopped at, and `link` says whether that is a link.
struct Walk {
    // Empty after a failed walk, with `error` then filled. `shown` is set only when opening a
    // folder below the root failed.
    UniqueFd fd;
    fs::path shown;
    std::string error;
    bool link = false;
};

// Each step opens one part relative to the folder already held open, so renaming a parent
// meanwhile cannot redirect the walk. For root /p and .orvik/tasks it opens /p, then .orvik in it,
// then tasks in that.
Walk walk_owned_dir(const fs::path& root, const fs::path& relative, bool create, std::string_view ignored_folder) {
    Walk walk;
    UniqueFd fd(sys::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        walk.error = fmt::format("opening {}: {}", root.string(), os_error_text(errno));
        return walk;
    }
    fs::path shown = root;
    for (const auto& part : relative) {
        // A trailing slash yields an empty part, and "." stays in place; neither needs a step.
        if (part.empty() || part == ".") continue;
        shown /= part;
        // Refused before any mkdirat or open, since ".." is no link and O_NOFOLLOW would let it
        // climb out.
        if (part == "..") {
            walk.error = fmt::format("refusing to use {}: it leaves the project", shown.string());
            return walk;
        }
        bool created = false;
        if (create) {
            created = sys::mkdirat(fd.get(), part.c_str(), 0777) == 0;
            // EEXIST is no failure here, but says nothing of what holds the name: it may be a file
            // or a link. The open below decides that.
            if (!created && errno != EEXIST) {
                walk.error = fmt::format("creating {}: {}", shown.string(), os_error_text(errno));
                return walk;
            }
        }
        auto next = open_subdir_at(fd.get(), part.native());
        if (!next) {
            const int err = next.error();
            walk.shown = shown;
            // A link opened with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR, as a plain file
            // does; only a look at the entry tells the two apart.
            walk.link = err == ELOOP || (err == ENOTDIR && is_link_at(fd.get(), part.c_str()));
            walk.error = walk.link ? fmt::format("refusing to use {}: it is a symbolic link", shown.string())
                                   : fmt::format("opening {}: {}", shown.string(), os_error_text(err));
            return walk;
        }
        // Only into the folder this call made and holds open: never one that was there.
        if (created && !ignored_folder.empty() && part.native() == ignored_folder)
            (void)create_file_exclusively_at(next->get(), ".gitignore", kIgnoreEverything);
        // Closes the parent, so one folder is held between steps. It must come after the last use
        // of `fd` and `next` for this part.
        fd = std::move(*next);
    }
    walk.fd = std::move(fd);
    return walk;
}

}  // namespace

std::expected<UniqueFd, std::string> open_owned_dir(const fs::path& root, const fs::path& relative, bool create,
                                                    std::string_view ignored_folder) {
    auto walk = walk_owned_dir(root, relative, create, ignored_folder);
    if (!walk.fd) return std::unexpected(std::move(walk.error));
    return std::move(walk.fd);
}

std::optional<fs::path> owned_dir_link(const fs::path& root, const fs::path& relative) {
    // With create off, the question itself makes no folder and writes no .gitignore.
    auto walk = walk_owned_dir(root, relative, false, {});
    // Other failures, such as a missing folder or "..", leave `link` false and so give nullopt.
    if (walk.link) return std::move(walk.shown);
    return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> read_regular_file_at(int dir_fd, std::string_view name,
                                                                            std::uint64_t limit) {
    std::string target(name);
    auto read = read_bounded_regular_file_at(dir_fd, target.c_str(), limit, false);
    if (read) return std::move(*read);
    using Kind = RegularReadError::Kind;
    // Separates a failed system call from a file that was reached but not accepted, so the message
    // says "reading" or "refusing to read".
    if (read.error().kind == Kind::Os)
        return std::unexpected(fmt::format("reading {}: {}", name, read.error().cause(limit)));
    return std::unexpected(fmt::format("refusing to read {}: {}", name, read.error().cause(limit)));
}

namespace {

// Records straight from the kernel: fdopendir's fstat and two fcntl calls cost more
// than the listing itself of the small folders start-up reads by the hundred.
std::expected<void, int> visit_dir_entries(
    int fd, const std::function<int(int dir_fd, const char* name, unsigned char type)>& visit) {
    // On the stack: a thread_local buffer would be cleared in every new thread.
    alignas(struct dirent64) char buf[16384];
    for (;;) {
        // One call fills the buffer with as many whole records as fit; further calls go on from
        // the descriptor's offset until one returns 0.
        const ssize_t got = sys::getdents64(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        if (got == 0) return {};
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
            // Records differ in length, so each one's own d_reclen leads to the next. Advancing
            // here lets the `continue` below move on too.
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (const int err = visit(fd, entry->d_name, entry->d_type); err != 0) return std::unexpected(err);
        }
    }
}

}  // namespace

std::expected<std::vector<DirEntry>, int> read_dir_entries(UniqueFd fd) {
    // `fd` was taken by value, so the folder closes on return, after a failure as well.
    return read_fresh_dir_entries(fd.get());
}

std::expected<std::vector<DirEntry>, int> read_fresh_dir_entries(int fd) {
    std::vector<DirEntry> entries;
    auto listed = visit_dir_entries(fd, [&](int dir_fd, const char* name, unsigned char type) {
        EntryKind kind = EntryKind::Other;
        switch (type) {
            case DT_DIR: kind = EntryKind::Directory; break;
            case DT_REG: kind = EntryKind::Regular; break;
            case DT_LNK: kind = EntryKind::Link; break;
            case DT_UNKNOWN: {
                struct stat st {};
                // Returning 0 here skips the push_back below: an entry deleted meanwhile is left
                // out and the listing goes on. Any other errno ends it.
                if (sys::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
                kind = S_ISDIR(st.st_mode)   ? EntryKind::Directory
                       : S_ISREG(st.st_mode) ? EntryKind::Regular
                       : S_ISLNK(st.st_mode) ? EntryKind::Link
                                             : EntryKind::Other;
                break;
            }
            default: break;
        }
        entries.push_back(DirEntry{std::string(name), kind});
        return 0;
    });
    if (!listed) return std::unexpected(listed.error());
    return entries;
}

std::expected<void, int> visit_dir_entries_at(int dir_fd,
                                              const std::function<int(std::string_view name, unsigned char type)>& visit) {
    // Listing moves the descriptor's offset: list through a fresh one.
    UniqueFd fd(sys::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    // `fd` lives until the visit ends, so the descriptor closes only after the last callback.
    return visit_dir_entries(fd.get(), [&](int, const char* name, unsigned char type) { return visit(name, type); });
}

std::expected<std::vector<DirEntry>, int> read_dir_entries_at(int dir_fd) {
    // Listing moves the descriptor's offset: list through a fresh one.
    UniqueFd fd(sys::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return read_dir_entries(std::move(fd));
}

std::expected<std::vector<DirEntry>, int> read_dir_entries(const fs::path& dir) {
    // No O_NOFOLLOW, unlike the walk above: the caller's path may be a link.
    UniqueFd fd(sys::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return read_dir_entries(std::move(fd));
}

std::expected<std::vector<std::string>, std::string> list_dir_at(int dir_fd) {
    auto entries = read_dir_entries_at(dir_fd);
    if (!entries) return std::unexpected(fmt::format("listing a folder: {}", os_error_text(entries.error())));
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& entry : *entries) names.push_back(std::move(entry.name));
    return names;
}

namespace {

std::expected<util::UniqueFd, LockFailure> open_lock_file(int dir_fd, const char* name, unsigned mode) {
    // Without O_NONBLOCK, opening a special file could wait. The flag does not make flock return
    // early; `operation` decides that.
    util::UniqueFd fd(sys::openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd) return std::unexpected(LockFailure{true, errno});
    struct stat st {};
    if (sys::fstat(fd.get(), &st) != 0) return std::unexpected(LockFailure{true, errno});
    // Checked on the open descriptor, so the file tested is the very one that gets locked, even if
    // the name is replaced meanwhile.
    if (!S_ISREG(st.st_mode)) return std::unexpected(LockFailure{true, EINVAL});
    return fd;
}

}  // namespace

// The lock belongs to the open file behind the returned descriptor, so the caller must keep that
// open for as long as it needs the lock.
std::expected<util::UniqueFd, LockFailure> lock_file_at(int dir_fd, const char* name, int operation, unsigned mode) {
    auto fd = open_lock_file(dir_fd, name, mode);
    if (!fd) return fd;
    // A signal can interrupt the wait, which then starts again; any other error is reported with
    // `opening` false.
    while (sys::flock(fd->get(), operation) != 0)
        if (errno != EINTR) return std::unexpected(LockFailure{false, errno});
    return fd;
}

std::expected<util::UniqueFd, LockFailure> lock_file_within(int dir_fd, const char* name, int operation, unsigned mode,
                                                            std::chrono::milliseconds wait) {
    auto fd = open_lock_file(dir_fd, name, mode);
    if (!fd) return fd;
    // The errno comes from lock_within, so no other call may slip in between.
    if (!lock_within(fd->get(), operation, wait)) return std::unexpected(LockFailure{false, errno});
    return fd;
}

std::optional<std::uint64_t> read_generation(int fd) {
    // The largest 64-bit count has 20 digits, so with its line feed it fits in 21 bytes.
    char buffer[32];
    // pread leaves the descriptor's offset alone, so repeated reads start at the front each time.
    const ssize_t n = sys::pread(fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return 0;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(buffer, buffer + n, value);
    // Only the end of the data or a line feed may follow the digits: "12" and "12\n" give 12,
    // "12x" gives nothing. What comes after the line feed is not looked at.
    if (error != std::errc() || (end != buffer + n && *end != '\n')) return std::nullopt;
    return value;
}

bool write_generation(int fd, std::uint64_t generation) {
    const auto text = fmt::format("{}\n", generation);
    // Writing comes before cutting. Putting "9\n" over "100\n" leaves "9\n0\n" for a moment, which
    // still reads as 9; cutting to nothing first would let a reader see an empty file, which means
    // 0.
    return sys::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
           sys::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

}  // namespace orvik::util
