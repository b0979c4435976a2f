// What a managed browser's profile may hold: the storage quota Chromium keeps
// while it runs, and the clean-up when its session closes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvik::browser {

// The browser's XDG_CONFIG_HOME, relative to the session's folder: inside the profile.
inline constexpr const char* kProfileConfigFolder = "profile/xdg-config";

// Site storage of all origins together, on top of which the HTTP cache gets an eighth.
inline constexpr std::uint64_t kProfileQuotaBytes = std::uint64_t(200) << 20;

// Chromium's arguments that hold the profile's site storage and HTTP cache to the quota.
std::vector<std::string> profile_quota_arguments(std::uint64_t quota_bytes);

// Once the browser has ended: removes the profile's caches (a page fills them
// unasked, and they are rebuilt as needed), keeping cookies and local storage
// so that logins last. A profile still over `quota_bytes` then keeps only its
// cookies and settings. Nothing below <artifact_dir>/profile is followed
// through a link; what cannot be removed stays.
void tidy_closed_profile(const std::filesystem::path& artifact_dir, std::uint64_t quota_bytes);

// At a session's start: its own profile and those of the project's other
// sessions that no running browser and no session of this process
// (`held_here`) holds are tidied as a close would have, so a profile left by
// a killed orvik (whose session id was new each run) does not stay over its
// quota. Only folders holding a profile Chromium wrote ("Local State") are touched.
void tidy_left_profiles(const std::filesystem::path& artifact_dir, std::uint64_t quota_bytes,
                        const std::function<bool(const std::filesystem::path&)>& held_here);

// Whether a running browser holds the profile (its SingletonLock names a live process).
bool profile_in_use(const std::filesystem::path& artifact_dir);

// The bytes of the profile's site-data folders (Local Storage, IndexedDB and
// the like, which Chromium's own quota does not all cover), measured without
// following links; 0 when there is no profile yet.
std::uint64_t site_data_bytes(const std::filesystem::path& artifact_dir);

}  // namespace orvik::browser
