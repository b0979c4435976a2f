// Finding, reading and merging the user and project configuration files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "config/config_error.hpp"
#include "config/file_config.hpp"

namespace orvik::config {

// No value: the file is not there (or its metadata cannot be read).
using LoadResult = std::expected<std::optional<FileConfig>, ConfigError>;

// Configuration files are read up to this size.
inline constexpr std::uint64_t kMaxConfigFileBytes = 1 << 20;

// The text of a configuration file: nullopt when it is not there (or its
// metadata cannot be read); the cause alone when it cannot be read as UTF-8
// text of a regular file of at most kMaxConfigFileBytes.
std::expected<std::optional<std::string>, std::string> read_config_text(const std::filesystem::path& path);

// "failed to parse config file: {path}" for bad TOML or values.
std::expected<FileConfig, ConfigError> parse_config_text(const std::filesystem::path& path, std::string_view text);

// "failed to read config file: {path}" for unreadable or non-UTF-8 files (a
// directory, a device, a FIFO or a file over kMaxConfigFileBytes included),
// "failed to parse config file: {path}" for bad TOML or values.
LoadResult load_config_file(const std::filesystem::path& path);

// "config.toml" in the "orvik" folder of the per-user configuration directory.
std::optional<std::filesystem::path> default_user_config_path();

// The explicit --config path as given, else the default; without either,
// "could not determine user config directory".
LoadResult load_user_config(const std::optional<std::filesystem::path>& explicit_path);

// The project root for configuration, trust, the runtime and every subsystem:
// the nearest directory from the canonical `start` upward that holds an entry
// of any kind (a dangling link too) named ".orvik.toml" or ".git"; the walk
// never looks at a shared temp folder (/tmp, /var/tmp, /dev/shm, $TMPDIR) that
// holds the start, or above it. Without a marker the
// canonical start directory. Fails only when `start` cannot be canonicalised.
std::expected<std::filesystem::path, std::error_code> find_project_root(const std::filesystem::path& start);

// ".orvik.toml" in the project root.
LoadResult load_project_config(const std::filesystem::path& root);

// Section by section, key by key; the project wins where both set a value.
FileConfig merge_config(std::optional<FileConfig> user, std::optional<FileConfig> project);

}  // namespace orvik::config
