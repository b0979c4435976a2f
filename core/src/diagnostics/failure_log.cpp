// Appending records to tool-failures.jsonl: one write per line, rotation at a size bound.
#include "diagnostics/failure_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "diagnostics/own_sessions.hpp"
#include "places/layout.hpp"
#include "platform/folders.hpp"
#include "trace/trace.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "places/owned_folders.hpp"
#include "util/owned_dir.hpp"
#include "util/syscalls.hpp"

namespace orvik::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace sys = util::sys;
using util::UniqueFd;

// How long a record waits for another process's append or rotation.
constexpr auto kLockWait = std::chrono::seconds(1);

AgentError os_failure(std::string_view doing, int error) {
    return AgentError::config(fmt::format("{} {}: {}", doing, kLogName, util::os_error_text(error)));
}

// Moves the full log aside unless another process did so first: the lock on
// the old file and the check that the name still means it make two
// processes rotate once, never over a file the other has just begun.
void rotate(int dir_fd, int log_fd, const struct stat& opened) {
    if (!util::lock_within(log_fd, LOCK_EX, kLockWait)) return;
    struct stat now {};
    const std::string name(kLogName), previous(kPreviousLogName);
    if (sys::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == opened.st_ino &&
        now.st_dev == opened.st_dev)
        sys::renameat(dir_fd, name.c_str(), dir_fd, previous.c_str());
    sys::flock(log_fd, LOCK_UN);
}

}  // namespace

std::expected<UniqueFd, std::string> DiagnosticsPaths::open_dir(bool create, const fs::path& sub) const {
    return places::open_orvik_dir(base, sub.empty() ? relative : relative / sub, create);
}

std::expected<std::optional<UniqueFd>, std::string> DiagnosticsPaths::open_existing_dir() const {
    auto fd = open_dir(false);
    if (fd) return std::optional<UniqueFd>(std::move(*fd));
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) return std::optional<UniqueFd>();
    return std::unexpected(fd.error());
}

std::expected<DiagnosticsPaths, DiagnosticsError> diagnostics_dir(const std::optional<fs::path>& project_root) {
    DiagnosticsPaths paths;
    if (project_root) {
        paths.base = *project_root;
        paths.relative = places::project_state_relative(places::kDiagnosticsFolder);
    } else {
        auto data = platform::data_dir();
        if (!data) return std::unexpected(DiagnosticsError{"could not determine data directory", {}});
        paths.base = *data;
        paths.relative = fs::path(places::kUserFolderName) / places::kDiagnosticsFolder;
    }
    paths.dir = paths.base / paths.relative;
    paths.log_path = paths.dir / kLogName;
    return paths;
}

ToolFailureLog::ToolFailureLog(DiagnosticsPaths paths, std::vector<std::string> secrets, std::uint64_t rotate_bytes)
    : paths_(std::move(paths)), rotate_bytes_(rotate_bytes), secrets_(std::move(secrets)) {}

void ToolFailureLog::add_secret(std::string value) {
    std::lock_guard lock(mutex_);
    secrets_.push_back(std::move(value));
}

void ToolFailureLog::note_sessions_in(fs::path own_sessions) {
    std::lock_guard lock(mutex_);
    own_sessions_ = std::move(own_sessions);
}

Result<void> ToolFailureLog::record(executor::ToolFailureEvent failure) {
    std::vector<std::string> secrets;
    {
        std::lock_guard lock(mutex_);
        secrets = secrets_;
    }
    const auto roots = sanitize::RedactionRoots::for_context(failure.cwd, failure.env, secrets);
    return append(ToolFailureEvent::create(failure, roots));
}

Result<void> ToolFailureLog::append(const ToolFailureEvent& event) {
    const std::string line = failure_event_line(event);
    std::lock_guard lock(mutex_);
    // Noted before the line exists, so a pass never meets our line unnoted.
    if (own_sessions_ && !noted_.contains(event.session_id)) {
        if (auto noted = record_own_session(*own_sessions_, event.session_id); noted)
            noted_.insert(event.session_id);
        else
            trace::warn("orvik_agent::diagnostics", fmt::format("failed to note the session: {}", noted.error()));
    }
    auto dir = paths_.open_dir(true);
    if (!dir) return std::unexpected(AgentError::config(dir.error()));
    const std::string name(kLogName);
    for (int attempt = 0;; ++attempt) {
        // O_NONBLOCK: a FIFO planted under the name must not hang the call.
        UniqueFd fd(sys::openat(dir->get(), name.c_str(),
                             O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
        if (!fd) return std::unexpected(os_failure("opening", errno));
        struct stat st {};
        if (sys::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure("reading", errno));
        if (!S_ISREG(st.st_mode))
            return std::unexpected(AgentError::config(fmt::format("{} is not a regular file", kLogName)));
        if (attempt == 0 && st.st_size > 0 && std::uint64_t(st.st_size) + line.size() > rotate_bytes_) {
            rotate(dir->get(), fd.get(), st);
            continue;
        }
        auto appended = util::append_record(fd.get(), line, dir->get(), name.c_str(), kLockWait);
        if (!appended)
            return std::unexpected(AgentError::config(fmt::format("writing {}: {}", kLogName, appended.error())));
        // Another process moved the log aside meanwhile: the record goes to the new one.
        if (!*appended) {
            if (attempt < 3) continue;
            return std::unexpected(AgentError::config(fmt::format("writing {}: moved by another process", kLogName)));
        }
        return {};
    }
}

std::expected<std::optional<DiagnosticsPaths>, DiagnosticsError> open_tool_failure_log(
    std::shared_ptr<executor::ToolFailureRecorder>& recorder, const config::FileConfig& config,
    const std::optional<fs::path>& project_root, std::vector<std::string> secrets) {
    if (config.diagnostics && config.diagnostics->enabled == false) {
        recorder.reset();
        return std::nullopt;
    }
    auto paths = diagnostics_dir(project_root);
    if (!paths) return std::unexpected(paths.error());
    // The per-user data folder is the user's own and may not exist yet; the
    // folders below it (and everything below a project root) are created
    // without following links.
    if (!project_root) {
        std::error_code ec;
        fs::create_directories(paths->base, ec);
    }
    if (auto dir = paths->open_dir(true); !dir)
        return std::unexpected(DiagnosticsError{
            fmt::format("failed to create diagnostics directory: {}", paths->dir.string()), dir.error()});
    auto log = std::make_shared<ToolFailureLog>(*paths, std::move(secrets));
    if (auto own = own_sessions_path()) log->note_sessions_in(*own);
    recorder = std::move(log);
    return std::optional<DiagnosticsPaths>(std::move(*paths));
}

}  // namespace orvik::diagnostics
