// The browser profile's quota and its clean-up at close.
#include "browser/profile.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string_view>

#include "util/owned_dir.hpp"
#include "util/tree_at.hpp"

namespace orvik::browser {
namespace {

// Relative to the profile folder.
constexpr std::string_view kCaches[] = {
    "Default/Cache",         "Default/Code Cache",     "Default/GPUCache",        "Default/Service Worker/CacheStorage",
    "Default/DawnGraphiteCache", "Default/DawnWebGPUCache", "GPUPersistentCache",  "GrShaderCache",
    "ShaderCache",           "GraphiteDawnCache"};
// What an over-quota profile keeps: its logins and its settings.
constexpr std::string_view kKeptAtTop[] = {"Default", "Local State"};
// The journal stays beside its database: SQLite needs it to roll back a write that a killed
// browser left half done.
constexpr std::string_view kKeptInDefault[] = {"Cookies", "Cookies-journal", "Preferences", "Secure Preferences"};
// Relative to the profile's Default folder: what the sites stored.
constexpr std::string_view kSiteData[] = {"Local Storage", "Session Storage", "IndexedDB", "File System",
                                          "Service Worker", "blob_storage", "WebStorage", "databases"};

// Compares whole names, so `Cookies-journal` needs its own entry beside `Cookies`.
bool is_kept(std::span<const std::string_view> kept, const std::string& name) {
    return std::find(kept.begin(), kept.end(), name) != kept.end();
}

// Removes every entry of the folder but the kept ones.
void keep_only(int dir_fd, std::span<const std::string_view> kept) {
    // A folder that cannot be listed is left as it is.
    auto entries = util::read_dir_entries_at(dir_fd);
    if (!entries) return;
    for (const auto& entry : *entries)
        if (!is_kept(kept, entry.name)) util::remove_tree_at(dir_fd, entry.name);
}

// <project>/.orvik/browser/<session>/profile, to be opened link-free from the project down.
struct ProfilePath {
    std::filesystem::path project;
    std::filesystem::path relative;
};

// Splits by position alone: `/p/.orvik/browser/s1` gives project `/p` and relative
// `.orvik/browser/s1/profile`. A trailing slash on `artifact_dir` would shift every part by one
// level.
ProfilePath profile_path_of(const std::filesystem::path& artifact_dir) {
    const auto browser_dir = artifact_dir.parent_path();
    return {browser_dir.parent_path().parent_path(),
            browser_dir.parent_path().filename() / browser_dir.filename() / artifact_dir.filename() / "profile"};
}

}  // namespace

// With 200 MiB (209715200 bytes) the disk cache gets 26214400 bytes, 25 MiB, on top of the site
// storage.
std::vector<std::string> profile_quota_arguments(std::uint64_t quota_bytes) {
    return {fmt::format("--enable-features=StorageQuotaSettings:PoolSizeBytes/{}", quota_bytes),
            fmt::format("--disk-cache-size={}", quota_bytes / 8)};
}

bool profile_in_use(const std::filesystem::path& artifact_dir) {
    // "<host>-<pid>", as Chromium writes it; another machine's lock on a shared folder counts too.
    std::error_code ec;
    // The lock is a symlink whose target is text rather than a real path, so it is read as a link;
    // an existence check would follow it and find nothing.
    const auto target = std::filesystem::read_symlink(artifact_dir / "profile" / "SingletonLock", ec).string();
    if (ec) return false;
    // Split at the last dash, since a host name may hold dashes itself: `build-box-4242` is host
    // `build-box`, pid 4242.
    const auto dash = target.rfind('-');
    // A lock in an unknown form counts as held, which leaves the profile alone.
    if (dash == std::string::npos) return true;
    // Zero-filled and passed one byte short, so the name stays terminated even when cut.
    char hostname[256] = {};
    ::gethostname(hostname, sizeof hostname - 1);
    if (target.substr(0, dash) != hostname) return true;
    const int pid = std::atoi(target.c_str() + dash + 1);
    // Signal 0 only tests that the process exists, and EPERM means it does but belongs to another
    // user. The `pid > 0` test comes first because `kill` takes 0 and negative values as process
    // groups; `atoi` gives 0 for text that is no number.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

void tidy_left_profiles(const std::filesystem::path& artifact_dir, std::uint64_t quota_bytes,
                        const std::function<bool(const std::filesystem::path&)>& held_here) {
    if (!profile_in_use(artifact_dir)) tidy_closed_profile(artifact_dir, quota_bytes);
    const auto [project, own_profile] = profile_path_of(artifact_dir);
    const auto sessions = own_profile.parent_path().parent_path();
    auto dir = util::open_owned_dir(project, sessions, false);
    if (!dir) return;
    auto entries = util::read_dir_entries_at(dir->get());
    if (!entries) return;
    for (const auto& entry : *entries) {
        const auto other = project / sessions / entry.name;
        // The starting session was dealt with above. The comparison is by path text, so
        // `artifact_dir` must be spelled as `project / sessions / name` gives it.
        if (entry.kind != util::EntryKind::Directory || other == artifact_dir || held_here(other) ||
            profile_in_use(other))
            continue;
        // Only a folder that holds a profile Chromium wrote is touched.
        auto profile = util::open_owned_dir(project, sessions / entry.name / "profile", false);
        struct stat state {};
        if (!profile || ::fstatat(profile->get(), "Local State", &state, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(state.st_mode))
            continue;
        tidy_closed_profile(other, quota_bytes);
    }
}

std::uint64_t site_data_bytes(const std::filesystem::path& artifact_dir) {
    const auto [project, profile_path] = profile_path_of(artifact_dir);
    auto defaults = util::open_owned_dir(project, profile_path / "Default", false);
    if (!defaults) return 0;
    std::uint64_t total = 0;
    for (const auto folder : kSiteData) {
        auto dir = util::open_subdir_at(defaults->get(), folder);
        if (!dir) continue;
        // A folder that cannot be measured adds nothing, so the total may be too low.
        if (auto bytes = util::tree_bytes_at(dir->get())) total += *bytes;
    }
    return total;
}

void tidy_closed_profile(const std::filesystem::path& artifact_dir, std::uint64_t quota_bytes) {
    const auto [project, profile_path] = profile_path_of(artifact_dir);
    auto profile = util::open_owned_dir(project, profile_path, false);
    if (!profile) return;
    // Caches go before the size is taken, so a profile over its quota only through them keeps its
    // site data.
    for (const auto cache : kCaches) {
        const std::filesystem::path path(cache);
        // For `Default/Service Worker/CacheStorage` this opens `Default/Service Worker` and
        // removes only `CacheStorage` in it.
        auto parent = util::open_owned_dir(project, profile_path / path.parent_path(), false);
        if (parent) util::remove_tree_at(parent->get(), path.filename().native());
    }
    const auto bytes = util::tree_bytes_at(profile->get());
    // Exactly at the quota is still within it; a size that could not be measured is treated as
    // over.
    if (bytes && *bytes <= quota_bytes) return;
    // `keep_only` looks at one level, so `Default` survives whole here and is trimmed next.
    // Keeping `Local State` also lets `tidy_left_profiles` recognise the folder at a later start.
    keep_only(profile->get(), kKeptAtTop);
    if (auto defaults = util::open_subdir_at(profile->get(), "Default")) keep_only(defaults->get(), kKeptInDefault);
}

}  // namespace orvik::browser
