// Where orvik keeps its own things: the person's folders (configuration, data) and the project's
// state folder. Header-only: the names, and the folders they give under the platform's folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/folders.hpp"

namespace orvik::places {

// The name of orvik's folder under the per-user configuration and data folders.
inline constexpr std::string_view kUserFolderName = "orvik";
// The project's state folder (tasks, code index, memory, plugins, browser profiles, diagnostics).
inline constexpr std::string_view kProjectStateFolder = ".orvik";
// The person's configuration file inside orvik's configuration folder.
inline constexpr std::string_view kUserConfigFileName = "config.toml";

// $XDG_CONFIG_HOME/orvik (else ~/.config/orvik); nullopt when no folder can be found.
inline std::optional<std::filesystem::path> user_config_dir() {
    auto dir = platform::config_dir();
    if (!dir) return std::nullopt;
    return *dir / kUserFolderName;
}

// $XDG_DATA_HOME/orvik (else ~/.local/share/orvik).
inline std::optional<std::filesystem::path> user_data_dir() {
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    return *dir / kUserFolderName;
}

// `root`/.orvik.
inline std::filesystem::path project_state_dir(const std::filesystem::path& root) { return root / kProjectStateFolder; }

}  // namespace orvik::places

// The project's files read at start-up.
namespace orvik::places {

// The project's configuration file, in its root (it marks the root as `.git` does).
inline constexpr std::string_view kProjectConfigFileName = ".orvik.toml";
// The project's plugins, below the root: their state file and `installed/`, one folder per plugin.
inline constexpr std::string_view kProjectPluginsFolder = ".orvik/plugins";
inline constexpr std::string_view kInstalledPluginsFolder = ".orvik/plugins/installed";
// The project's task store and memories, below the root.
inline constexpr std::string_view kProjectTasksFolder = ".orvik/tasks";
inline constexpr std::string_view kProjectMemoryFolder = ".orvik/memory";

// `root`/.orvik.toml.
inline std::filesystem::path project_config_file(const std::filesystem::path& root) {
    return root / kProjectConfigFileName;
}

}  // namespace orvik::places
