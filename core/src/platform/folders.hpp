// Per-user folders and the system temp folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// $XDG_CONFIG_HOME, else ~/.config; nullopt when neither can be found.
std::optional<std::filesystem::path> config_dir();
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> data_dir();
// Same as data_dir() on POSIX (Windows separates roaming and local data).
std::optional<std::filesystem::path> local_data_dir();
// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// The folders any local user may write in: /tmp, /var/tmp, /dev/shm and
// `tmpdir` (an absolute $TMPDIR), each as written and by its real path.
std::vector<std::string> shared_temp_folders(std::optional<std::string_view> tmpdir);
// Where a walk up from `start` for a repository or project stops: the nearest
// of `folders` that is or holds `start` (the walk looks at nothing from there up).
std::optional<std::filesystem::path> walk_stop(const std::filesystem::path& start,
                                               const std::vector<std::string>& folders);

// `path` as a person reads it: the home folder at its start shown as "~".
std::string path_for_display(const std::filesystem::path& path);

}  // namespace orvik::platform
