// Where orvik keeps its own things: the person's folders (configuration, data) and the project's
// state folder. Header-only: the names, and the folders they give under the platform's folders.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.hpp"
#include "util/ascii.hpp"

namespace orvik::places {

// The name of orvik's folder under the per-user configuration and data folders.
inline constexpr std::string_view kUserFolderName = "orvik";
// The project's state folder (tasks, code index, memory, plugins, browser profiles, diagnostics).
inline constexpr std::string_view kProjectStateFolder = ".orvik";
// A repository's entry in its work tree.
inline constexpr std::string_view kGitEntryName = ".git";

// The project's own names as a case-folding file system compares them (WSL's /mnt/c, ext4
// casefold, macOS): there `.ORVIK` is the state folder itself. ASCII case is folded everywhere;
// on a file system that keeps case apart this only asks more.
inline bool is_state_folder_name(std::string_view name) { return util::ascii_iequal(name, kProjectStateFolder); }
inline bool is_git_entry_name(std::string_view name) { return util::ascii_iequal(name, kGitEntryName); }

// The offset of the slash before the first component of `path` at or after `from` that
// names the state folder (is_state_folder_name), or npos.
inline std::size_t find_state_component(std::string_view path, std::size_t from = 0) {
    for (std::size_t at = path.find('/', from); at != std::string_view::npos; at = path.find('/', at + 1)) {
        const std::size_t end = std::min(path.find('/', at + 1), path.size());
        if (is_state_folder_name(path.substr(at + 1, end - at - 1))) return at;
    }
    return std::string_view::npos;
}
// The person's configuration file inside orvik's configuration folder.
inline constexpr std::string_view kUserConfigFileName = "config.toml";

// The folders of the project's state folder.
inline constexpr std::string_view kTasksFolder = "tasks";
inline constexpr std::string_view kCodeIndexFolder = "index";
inline constexpr std::string_view kCodeIndexFileName = "code_index.json";
inline constexpr std::string_view kMemoryFolder = "memory";
inline constexpr std::string_view kPluginsFolder = "plugins";
inline constexpr std::string_view kBrowserFolder = "browser";
inline constexpr std::string_view kDiagnosticsFolder = "diagnostics";  // also in orvik's data folder

// What orvik keeps in its data folder.
inline constexpr std::string_view kTrustRecordsFileName = "trusted-projects.json";
inline constexpr std::string_view kTrustDigestsFileName = "trust-digests";
inline constexpr std::string_view kTrustListingsFileName = "trust-listings";
inline constexpr std::string_view kMemoryIndexFileName = "memory-index";
inline constexpr std::string_view kDiagnosticsSessionsFileName = "diagnostics-sessions";
inline constexpr std::string_view kBrowserSessionsFileName = "browser-sessions";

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

// `name` in orvik's data folder; nullopt when no data folder is known.
inline std::optional<std::filesystem::path> user_data_file(std::string_view name) {
    auto dir = user_data_dir();
    if (!dir) return std::nullopt;
    return *dir / name;
}

// orvik's own folders of the person: the shell analysis keeps commands out of
// each and the sandbox blanks each, both from this list.
inline std::vector<std::filesystem::path> user_folders() {
    std::vector<std::filesystem::path> out;
    for (auto dir : {user_config_dir(), user_data_dir()})
        if (dir) out.push_back(std::move(*dir));
    return out;
}

// `root`/.orvik.
inline std::filesystem::path project_state_dir(const std::filesystem::path& root) { return root / kProjectStateFolder; }

// `.orvik/<name>`: a folder of the project's state, relative to the folder the state folder lies in.
inline std::filesystem::path project_state_relative(std::string_view name) {
    return std::filesystem::path(kProjectStateFolder) / name;
}

}  // namespace orvik::places

// The project's files read at start-up.
namespace orvik::places {

// The project's configuration file, in its root (it marks the root as `.git` does).
inline constexpr std::string_view kProjectConfigFileName = ".orvik.toml";
inline bool is_project_config_name(std::string_view name) { return util::ascii_iequal(name, kProjectConfigFileName); }
// The folder of installed plugins inside the plugins folder, one folder per plugin.
inline constexpr std::string_view kInstalledPluginsFolder = "installed";

// `root`/.orvik.toml.
inline std::filesystem::path project_config_file(const std::filesystem::path& root) {
    return root / kProjectConfigFileName;
}

// Pathspec magic that leaves the project's state folder out of a git command.
inline std::string project_state_exclusion() { return ":(exclude)" + std::string(kProjectStateFolder); }

// The project's list of MCP servers: `root`/.quillmote/mcp.json.
inline constexpr std::string_view kProjectMcpFolder = ".quillmote";
inline constexpr std::string_view kProjectMcpFileName = "mcp.json";
inline std::filesystem::path project_mcp_file(const std::filesystem::path& root) {
    return root / kProjectMcpFolder / kProjectMcpFileName;
}

// `.orvik/plugins` and `.orvik/plugins/installed`, relative to the project's root.
inline std::filesystem::path project_plugins_relative() { return project_state_relative(kPluginsFolder); }
inline std::filesystem::path installed_plugins_relative() {
    return project_plugins_relative() / kInstalledPluginsFolder;
}

}  // namespace orvik::places
