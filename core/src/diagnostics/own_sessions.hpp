// The sessions this installation recorded failures for, kept in the user's data folder, so that only lines we
// wrote are ever filed.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace orvik::diagnostics {

// The most recent sessions kept; older ones fall out.
inline constexpr std::size_t kOwnSessionLimit = 4096;

// "diagnostics-sessions" in the `orvik` folder of the per-user data folder,
// or nothing when the platform has none.
std::optional<std::filesystem::path> own_sessions_path();

// Adds `session_id` as the newest entry (moving it there when present) and
// keeps the newest `limit`. Serialised across processes by a lock file beside
// it and written atomically, so concurrent sessions lose no id.
std::expected<void, std::string> record_own_session(const std::filesystem::path& path, std::string_view session_id,
                                                    std::size_t limit = kOwnSessionLimit);

// The recorded ids; none when the file is missing or unreadable.
std::unordered_set<std::string> load_own_sessions(const std::filesystem::path& path);

}  // namespace orvik::diagnostics
