// Reading and updating the list of sessions this installation wrote failure lines for.
#include "diagnostics/own_sessions.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <cerrno>
#include <vector>

#include "places/layout.hpp"
#include "util/atomic_file.hpp"
#include "util/lines.hpp"
#include "util/os_error.hpp"
#include "util/owned_dir.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"
#include "util/unique_fd.hpp"

namespace orvik::diagnostics {
namespace {

namespace fs = std::filesystem;

// Far above kOwnSessionLimit ids; a larger file is not ours.
constexpr std::uint64_t kFileLimit = 4ull * 1024 * 1024;

// Returns the non-empty lines in file order, oldest id first. A missing, unreadable or oversized
// file gives an empty list, so callers need no error path for it.
std::vector<std::string> read_ids(const fs::path& path) {
    std::vector<std::string> ids;
    auto text = util::read_regular_file(path, kFileLimit);
    if (!text || !*text) return ids;
    util::for_each_line(**text, [&](std::string_view line) {
        if (!line.empty()) ids.emplace_back(line);
    });
    return ids;
}

}  // namespace

std::optional<fs::path> own_sessions_path() {
    return places::user_data_file(places::kDiagnosticsSessionsFileName);
}

std::expected<void, std::string> record_own_session(const fs::path& path, std::string_view session_id,
                                                    std::size_t limit) {
    // An id is one line; the recorder's ids are sanitised to one line already.
    if (session_id.empty() || session_id.find_first_of("\r\n") != std::string_view::npos) return {};
    std::error_code ec;
    // A failure here is not reported on its own: without the folder, opening the lock file fails
    // next and returns the error.
    fs::create_directories(path.parent_path(), ec);
    const fs::path lock_path = path.string() + ".lock";
    // The lock is taken before the list is read and held until the function returns. If two
    // processes read first and locked later, both would start from the same list and the second
    // write would drop the first one's id.
    const auto lock = util::lock_file_at(AT_FDCWD, lock_path.c_str(), LOCK_EX, 0600);
    if (!lock)
        return std::unexpected(fmt::format("{} {}: {}", lock.error().opening ? "opening" : "locking", lock_path.string(),
                                           util::os_error_text(lock.error().error)));

    std::vector<std::string> ids = read_ids(path);
    std::erase(ids, session_id);
    ids.emplace_back(session_id);
    // With limit 3 and the list a, b, c, recording b gives a, c, b and drops nothing. Recording d
    // then makes four ids, so `drop` is 1 and c, b, d are written.
    const std::size_t drop = ids.size() > limit ? ids.size() - limit : 0;
    std::string text;
    for (std::size_t i = drop; i < ids.size(); ++i) text += ids[i] + "\n";
    return util::write_file_atomically(path, text, {.new_file_mode = 0600});
}

// Takes no lock: the list is replaced atomically, so a reader gets the old list or the new one,
// never half of one. The order is lost, as callers only test membership.
std::unordered_set<std::string> load_own_sessions(const fs::path& path) {
    auto ids = read_ids(path);
    return {std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end())};
}

}  // namespace orvik::diagnostics
