// The browser profile's quota and its clean-up at close.
#include "browser/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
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
constexpr std::string_view kKeptInDefault[] = {"Cookies", "Cookies-journal", "Preferences", "Secure Preferences"};

bool is_kept(std::span<const std::string_view> kept, const std::string& name) {
    return std::find(kept.begin(), kept.end(), name) != kept.end();
}

// Removes every entry of the folder but the kept ones.
void keep_only(int dir_fd, std::span<const std::string_view> kept) {
    auto entries = util::read_dir_entries_at(dir_fd);
    if (!entries) return;
    for (const auto& entry : *entries)
        if (!is_kept(kept, entry.name)) util::remove_tree_at(dir_fd, entry.name);
}

}  // namespace

std::vector<std::string> profile_quota_arguments(std::uint64_t quota_bytes) {
    return {fmt::format("--enable-features=StorageQuotaSettings:PoolSizeBytes/{}", quota_bytes),
            fmt::format("--disk-cache-size={}", quota_bytes / 8)};
}

void tidy_closed_profile(const std::filesystem::path& artifact_dir, std::uint64_t quota_bytes) {
    // <project>/.orvik/browser/<session>, opened link-free from the project down.
    const auto browser_dir = artifact_dir.parent_path();
    const auto project = browser_dir.parent_path().parent_path();
    const auto profile_path =
        browser_dir.parent_path().filename() / browser_dir.filename() / artifact_dir.filename() / "profile";
    auto profile = util::open_owned_dir(project, profile_path, false);
    if (!profile) return;
    for (const auto cache : kCaches) {
        const std::filesystem::path path(cache);
        auto parent = util::open_owned_dir(project, profile_path / path.parent_path(), false);
        if (parent) util::remove_tree_at(parent->get(), path.filename().native());
    }
    const auto bytes = util::tree_bytes_at(profile->get());
    if (bytes && *bytes <= quota_bytes) return;
    keep_only(profile->get(), kKeptAtTop);
    if (auto defaults = util::open_subdir_at(profile->get(), "Default")) keep_only(defaults->get(), kKeptInDefault);
}

}  // namespace orvik::browser
