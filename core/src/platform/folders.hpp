// Per-user folders and the system temp folder.
#pragma once

#include <filesystem>
#include <optional>

namespace orvik::platform {

// $XDG_CONFIG_HOME, else ~/.config; nullopt when neither can be found.
std::optional<std::filesystem::path> config_dir();
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> data_dir();
// Same as data_dir() on POSIX (Windows separates roaming and local data).
std::optional<std::filesystem::path> local_data_dir();
// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

}  // namespace orvik::platform
