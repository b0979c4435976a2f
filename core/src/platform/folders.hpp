// Per-user folders and the system temp folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvik::platform {

// $XDG_CONFIG_HOME, else ~/.config; nullopt when neither can be found.
std::optional<std::filesystem::path> config_dir();
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> data_dir();
// Same as data_dir() on POSIX (Windows separates roaming and local data).
std::optional<std::filesystem::path> local_data_dir();
// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// `path` as a person reads it: the home folder at its start shown as "~".
std::string path_for_display(const std::filesystem::path& path);

}  // namespace orvik::platform
