// Atomic file replacement on POSIX.
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "util/fd_io.hpp"
#include "util/os_error.hpp"

namespace orvik::util {

namespace {

class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // Creates a fresh name; O_EXCL so a planted file or link is never reused.
    int create(const std::filesystem::path& dir, const std::string& stem, unsigned mode) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto name = fmt::format(".{}.tmp-{}-{}", stem, ::getpid(), counter.fetch_add(1));
            auto candidate = dir / name;
            int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            static_cast<mode_t>(mode));
            if (fd >= 0) {
                fd_ = fd;
                path_ = candidate;
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    int close() {
        int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }
    // After a successful rename the name belongs to the target.
    void committed() { path_.clear(); }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       const AtomicWriteOptions& options) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    unsigned mode = options.new_file_mode;
    std::optional<unsigned> exact_mode;
    struct stat st {};
    if (options.keep_existing_mode && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Created private, then given the old bits exactly (the umask would narrow them).
        exact_mode = static_cast<unsigned>(st.st_mode & 07777);
        mode = 0600;
    }

    TempFile temp;
    if (int err = temp.create(dir, path.filename().string(), mode))
        return std::unexpected(fmt::format("creating temp file in {}: {}", dir.string(), os_error_text(err)));
    if (exact_mode && ::fchmod(temp.fd(), static_cast<mode_t>(*exact_mode)) != 0)
        return std::unexpected(fmt::format("setting mode of {}: {}", temp.path().string(), os_error_text(errno)));
    if (int err = write_all(temp.fd(), content))
        return std::unexpected(fmt::format("writing {}: {}", temp.path().string(), os_error_text(err)));
    if (::fsync(temp.fd()) != 0)
        return std::unexpected(fmt::format("syncing {}: {}", temp.path().string(), os_error_text(errno)));
    if (int err = temp.close())
        return std::unexpected(fmt::format("closing {}: {}", temp.path().string(), os_error_text(err)));
    if (::rename(temp.path().c_str(), path.c_str()) != 0)
        return std::unexpected(fmt::format("replacing {}: {}", path.string(), os_error_text(errno)));
    temp.committed();

    // Make the rename itself durable; the new content is already in place, so
    // a folder that cannot be synced is not reported.
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace orvik::util
