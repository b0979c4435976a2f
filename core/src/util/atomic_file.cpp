// Atomic file replacement and exclusive creation on POSIX, through the system call seam.
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "util/syscalls.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/process_start.hpp"
#include "util/owned_dir.hpp"
#include "util/unique_fd.hpp"

namespace orvik::util {

namespace {

namespace sys = util::sys;
using util::UniqueFd;

constexpr std::string_view kTempPrefix = ".orvik-tmp-";

// ".orvik-tmp-<pid>-<start>-<16 hex digits>": short whatever the target's
// name (which may use all 255 bytes), and naming its writer by process id and
// start time, so a sweep can tell a dead writer's leftover from a live
// writer's file, and a reused id does not fool it. Unlike any name a second
// process sharing the folder picks: a container's process ids repeat those of
// the host, and the random part differs.
std::string temp_name() {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t salt = (std::uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();
    const int pid = int(::getpid());
    // Read once per process (again in a forked child).
    static std::atomic<int> cached_pid{0};
    static std::atomic<std::uint64_t> cached_start{0};
    if (cached_pid.load(std::memory_order_acquire) != pid) {
        cached_start.store(process_start_time(pid).value_or(0), std::memory_order_relaxed);
        cached_pid.store(pid, std::memory_order_release);
    }
    return fmt::format("{}{}-{}-{:016x}", kTempPrefix, pid, cached_start.load(std::memory_order_relaxed),
                       salt + counter.fetch_add(1));
}

// The writer a temp name of the current form names: process id and start time.
std::optional<std::pair<int, std::uint64_t>> temp_writer(std::string_view name) {
    if (!name.starts_with(kTempPrefix)) return std::nullopt;
    name.remove_prefix(kTempPrefix.size());
    std::uint64_t pid = 0, start = 0;
    const char* p = name.data();
    const char* end = name.data() + name.size();
    auto r = std::from_chars(p, end, pid);
    if (r.ec != std::errc() || r.ptr == p || r.ptr == end || *r.ptr != '-' || pid == 0 || pid > 0x7fffffff)
        return std::nullopt;
    p = r.ptr + 1;
    r = std::from_chars(p, end, start);
    if (r.ec != std::errc() || r.ptr == p || r.ptr == end || *r.ptr != '-') return std::nullopt;
    const std::string_view rest(r.ptr + 1, std::size_t(end - r.ptr - 1));
    if (rest.size() != 16 || rest.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return std::nullopt;
    return std::pair{int(pid), start};
}

bool all_of(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

using Step = AtomicWriteFailure::Step;

std::unexpected<AtomicWriteFailure> failed(Step step, int error) {
    return std::unexpected(AtomicWriteFailure{step, error});
}

// A fresh temp file in `dir_fd` holding `bytes`, synced and closed; removed
// by the destructor unless released.
class TempAt {
public:
    explicit TempAt(int dir_fd) : dir_fd_(dir_fd) {}
    ~TempAt() {
        if (!name_.empty()) sys::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    TempAt(const TempAt&) = delete;
    TempAt& operator=(const TempAt&) = delete;

    std::expected<void, AtomicWriteFailure> fill(std::string_view bytes, unsigned create_mode,
                                                 std::optional<unsigned> exact_mode,
                                                 std::optional<AtomicWriteOptions::Owner> owner, bool durable = true) {
        UniqueFd fd;
        int err = 0;
        for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
            std::string candidate = temp_name();
            fd.reset(sys::openat(dir_fd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                 static_cast<mode_t>(create_mode)));
            if (fd) name_ = std::move(candidate);
            else if ((err = errno) != EEXIST) break;
        }
        if (!fd) return failed(Step::CreateTemp, err);
        // Owner first: chown clears set-id bits, which the mode then restores.
        if (owner) {
            struct stat st {};
            if (sys::fstat(fd.get(), &st) != 0) return failed(Step::SetOwner, errno);
            if ((st.st_uid != owner->uid || st.st_gid != owner->gid) &&
                sys::fchown(fd.get(), static_cast<uid_t>(owner->uid), static_cast<gid_t>(owner->gid)) != 0)
                return failed(Step::SetOwner, errno);
        }
        if (exact_mode && sys::fchmod(fd.get(), static_cast<mode_t>(*exact_mode)) != 0)
            return failed(Step::SetMode, errno);
        if (int werr = write_all(fd.get(), bytes)) return failed(Step::Write, werr);
        if (durable && sys::fsync(fd.get()) != 0) return failed(Step::Sync, errno);
        if (sys::close(fd.release()) != 0) return failed(Step::Close, errno);
        return {};
    }
    const std::string& name() const { return name_; }
    void released() { name_.clear(); }

private:
    int dir_fd_;
    std::string name_;
};

}  // namespace

std::string AtomicWriteFailure::message(std::string_view shown) const {
    std::string_view doing = "writing";
    switch (step) {
        case Step::CreateTemp: doing = "creating a temp file for"; break;
        case Step::SetOwner: doing = "setting owner of"; break;
        case Step::SetMode: doing = "setting mode of"; break;
        case Step::Write: break;
        case Step::Sync: doing = "syncing"; break;
        case Step::Close: doing = "closing"; break;
        case Step::Stopped: doing = "stopped before replacing"; break;
        case Step::Replace: doing = "replacing"; break;
    }
    return fmt::format("{} {}: {}", doing, shown, os_error_text(os_error));
}

std::expected<void, AtomicWriteFailure> replace_file_atomically_at(int dir_fd, std::string_view name,
                                                                   std::string_view bytes,
                                                                   const AtomicWriteOptions& options,
                                                                   std::optional<unsigned> exact_mode) {
    const std::string target(name);
    unsigned create_mode = options.new_file_mode;
    struct stat st {};
    if (!exact_mode && options.keep_existing_mode && sys::fstatat(dir_fd, target.c_str(), &st, 0) == 0 &&
        S_ISREG(st.st_mode))
        exact_mode = static_cast<unsigned>(st.st_mode & 07777);
    // Created private, then given the exact bits (the umask would narrow them).
    if (exact_mode) create_mode = 0600;

    TempAt temp(dir_fd);
    if (auto filled = temp.fill(bytes, create_mode, exact_mode, options.owner, options.durable); !filled) return filled;
    if (options.stop.stop_requested()) return failed(Step::Stopped, ECANCELED);
    if (sys::renameat(dir_fd, temp.name().c_str(), dir_fd, target.c_str()) != 0)
        return failed(Step::Replace, errno);
    temp.released();
    // Make the rename itself durable; the new content is already in place, so
    // a folder that cannot be synced is not reported.
    if (options.durable) sys::fsync(dir_fd);
    return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       const AtomicWriteOptions& options) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    UniqueFd dir_fd(sys::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return std::unexpected(fmt::format("creating temp file in {}: {}", dir.string(), os_error_text(errno)));
    auto replaced = replace_file_atomically_at(dir_fd.get(), path.filename().native(), content, options);
    if (!replaced) return std::unexpected(replaced.error().message(path.string()));
    return {};
}

std::expected<void, std::string> write_file_atomically_at(int dir_fd, std::string_view name, std::string_view bytes,
                                                          unsigned mode) {
    AtomicWriteOptions options;
    options.new_file_mode = mode;
    options.keep_existing_mode = false;
    auto replaced = replace_file_atomically_at(dir_fd, name, bytes, options);
    if (!replaced) return std::unexpected(replaced.error().message(name));
    return {};
}

std::expected<bool, std::string> create_file_exclusively_at(int dir_fd, std::string_view name, std::string_view bytes,
                                                            unsigned mode) {
    TempAt temp(dir_fd);
    if (auto filled = temp.fill(bytes, mode, std::nullopt, std::nullopt); !filled)
        return std::unexpected(filled.error().message(name));
    const std::string target(name);
    // link(2) fails with EEXIST instead of replacing, unlike rename(2).
    if (sys::linkat(dir_fd, temp.name().c_str(), dir_fd, target.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(fmt::format("creating {}: {}", name, os_error_text(errno)));
    }
    sys::fsync(dir_fd);
    return true;  // the temp name is removed by its destructor; the new name stays
}

bool is_atomic_temp_name(std::string_view name) {
    constexpr std::string_view kDigits = "0123456789";
    if (name.starts_with(kTempPrefix)) return all_of(name.substr(kTempPrefix.size()), "0123456789abcdef-");
    // The earlier form: "." + target + ".tmp-" + pid + "-" + counter.
    const auto tmp = name.rfind(".tmp-");
    if (!name.starts_with('.') || tmp == std::string_view::npos || tmp < 2) return false;
    const auto rest = name.substr(tmp + 5);
    const auto dash = rest.find('-');
    return dash != std::string_view::npos && all_of(rest.substr(0, dash), kDigits) &&
           all_of(rest.substr(dash + 1), kDigits);
}

void remove_stale_temp_files_at(int dir_fd, bool subfolders) {
    // Without /proc no writer can be told dead: nothing is removed.
    if (!process_start_time(int(::getpid()))) return;
    auto entries = read_dir_entries_at(dir_fd);
    if (!entries) return;
    const uid_t self = ::geteuid();
    for (const auto& entry : *entries) {
        if (entry.kind == EntryKind::Directory && subfolders) {
            if (auto sub = open_subdir_at(dir_fd, entry.name)) remove_stale_temp_files_at(sub->get(), false);
            continue;
        }
        if (entry.kind != EntryKind::Regular) continue;
        const auto writer = temp_writer(entry.name);
        if (!writer) continue;
        struct stat st {};
        if (sys::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != self)
            continue;
        if (process_start_time(writer->first) == writer->second) continue;  // its writer still runs
        sys::unlinkat(dir_fd, entry.name.c_str(), 0);
    }
}

void sweep_temp_files_once(const std::filesystem::path& dir, bool subfolders) {
    UniqueFd fd(sys::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    struct stat st {};
    if (sys::fstat(fd.get(), &st) != 0) return;
    static std::mutex mutex;
    static std::set<std::pair<dev_t, ino_t>> swept;
    {
        std::lock_guard lock(mutex);
        if (!swept.insert({st.st_dev, st.st_ino}).second) return;
    }
    remove_stale_temp_files_at(fd.get(), subfolders);
}

}  // namespace orvik::util
