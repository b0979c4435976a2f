// The browser profiles this orvik process has in use, across all its browser managers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace orvik::browser {

// What the registry answers a reservation.
enum class Reservation { Reserved, AtLimit };

// Process-wide: the session cap counts these profiles, the tidy of profiles
// left behind skips them, and a SIGTERM or SIGHUP tidies them as BrowserClose
// would once their browsers have ended. Thread-safe.
class LiveProfiles {
public:
    // Takes a place for the session's folder unless `limit` sessions hold one already.
    static Reservation try_reserve(const std::filesystem::path& artifact_dir, std::uint64_t quota_bytes,
                                   std::size_t limit);
    static void release(const std::filesystem::path& artifact_dir);
    static bool contains(const std::filesystem::path& artifact_dir);
};

}  // namespace orvik::browser
