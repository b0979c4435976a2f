// Owned project folders on POSIX: openat with O_NOFOLLOW from the root down.
#include "util/owned_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/read_file.hpp"

namespace orvik::util {

namespace {

using platform::UniqueFd;
namespace fs = std::filesystem;

bool is_link_at(int dir_fd, const char* name) {
    struct stat st {};
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string temp_name(std::string_view name) {
    static std::atomic<unsigned> counter{0};
    return fmt::format(".{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
}

// A fresh temp file in `dir_fd` holding `bytes`, synced; removed unless released.
class TempAt {
public:
    explicit TempAt(int dir_fd) : dir_fd_(dir_fd) {}
    ~TempAt() {
        if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    std::expected<void, std::string> fill(std::string_view target, std::string_view bytes, unsigned mode) {
        UniqueFd fd;
        for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
            std::string candidate = temp_name(target);
            fd.reset(::openat(dir_fd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              static_cast<mode_t>(mode)));
            if (fd) name_ = std::move(candidate);
            else if (errno != EEXIST) break;
        }
        if (!fd) return std::unexpected(fmt::format("creating a temp file for {}: {}", target, os_error_text(errno)));
        if (int err = write_all(fd.get(), bytes))
            return std::unexpected(fmt::format("writing {}: {}", target, os_error_text(err)));
        if (::fsync(fd.get()) != 0) return std::unexpected(fmt::format("syncing {}: {}", target, os_error_text(errno)));
        if (::close(fd.release()) != 0)
            return std::unexpected(fmt::format("closing {}: {}", target, os_error_text(errno)));
        return {};
    }
    const std::string& name() const { return name_; }
    void released() { name_.clear(); }

private:
    int dir_fd_;
    std::string name_;
};

}  // namespace

std::expected<UniqueFd, std::string> open_owned_dir(const fs::path& root, const fs::path& relative, bool create) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(fmt::format("opening {}: {}", root.string(), os_error_text(errno)));
    fs::path shown = root;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        shown /= part;
        if (part == "..") return std::unexpected(fmt::format("refusing to use {}: it leaves the project", shown.string()));
        if (create && ::mkdirat(fd.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(fmt::format("creating {}: {}", shown.string(), os_error_text(errno)));
        UniqueFd next(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!next) {
            int err = errno;
            if (err == ELOOP || (err == ENOTDIR && is_link_at(fd.get(), part.c_str())))
                return std::unexpected(fmt::format("refusing to use {}: it is a symbolic link", shown.string()));
            return std::unexpected(fmt::format("opening {}: {}", shown.string(), os_error_text(err)));
        }
        fd = std::move(next);
    }
    return fd;
}

std::expected<void, std::string> write_file_atomically_at(int dir_fd, std::string_view name, std::string_view bytes,
                                                          unsigned mode) {
    TempAt temp(dir_fd);
    if (auto filled = temp.fill(name, bytes, mode); !filled) return filled;
    std::string target(name);
    if (::renameat(dir_fd, temp.name().c_str(), dir_fd, target.c_str()) != 0)
        return std::unexpected(fmt::format("replacing {}: {}", name, os_error_text(errno)));
    temp.released();
    // The content is in place; a folder that cannot be synced is not reported.
    ::fsync(dir_fd);
    return {};
}

std::expected<bool, std::string> create_file_exclusively_at(int dir_fd, std::string_view name, std::string_view bytes,
                                                            unsigned mode) {
    TempAt temp(dir_fd);
    if (auto filled = temp.fill(name, bytes, mode); !filled) return std::unexpected(filled.error());
    std::string target(name);
    if (::linkat(dir_fd, temp.name().c_str(), dir_fd, target.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(fmt::format("creating {}: {}", name, os_error_text(errno)));
    }
    ::fsync(dir_fd);
    return true;  // the temp name is removed by its destructor; the new name stays
}

std::expected<std::optional<std::string>, std::string> read_regular_file_at(int dir_fd, std::string_view name,
                                                                            std::uint64_t limit) {
    std::string target(name);
    auto read = read_bounded_regular_file_at(dir_fd, target.c_str(), limit, false);
    if (read) return std::move(*read);
    using Kind = RegularReadError::Kind;
    if (read.error().kind == Kind::Os)
        return std::unexpected(fmt::format("reading {}: {}", name, read.error().cause(limit)));
    return std::unexpected(fmt::format("refusing to read {}: {}", name, read.error().cause(limit)));
}

std::expected<std::vector<std::string>, std::string> list_dir_at(int dir_fd) {
    // fdopendir takes over the descriptor and moves its offset: list through a fresh one.
    UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(fmt::format("listing a folder: {}", os_error_text(errno)));
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return std::unexpected(fmt::format("listing a folder: {}", os_error_text(errno)));
    fd.release();
    std::vector<std::string> names;
    int err = 0;
    while (true) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) {
            err = errno;
            break;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    if (err != 0) return std::unexpected(fmt::format("listing a folder: {}", os_error_text(err)));
    return names;
}

}  // namespace orvik::util
