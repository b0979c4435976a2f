// Saving the first-run setup's choices into the user configuration file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config_error.hpp"
#include "config/file_config.hpp"

namespace orvik::config {

struct SetupValues {
    std::string provider;  // as written to agent.provider, e.g. "deepseek"
    std::string thinking_model;
    std::string fast_model;
    std::optional<std::string> deepseek_api_key;  // stored as env.DEEPSEEK_API_KEY
};

// Sets the setup's values on `config`, leaving everything else as it is.
void apply_setup_values(FileConfig& config, const SetupValues& values);

// Writes the whole configuration to `path`: the folder is created when
// missing, and the file is replaced atomically and always left with mode 0600,
// since it can hold an API key. When `path` is a symbolic link, its final
// target is replaced and the link stays. "failed to write config: {path}".
std::expected<void, ConfigError> write_config_file(const std::filesystem::path& path, const FileConfig& config);

// Read-modify-write of `path`: reads it when present with the start-up reader,
// applies the values and writes it back. A file that cannot be read ("failed
// to read config: {path}") or parsed (the loader's error) is left untouched.
std::expected<void, ConfigError> save_setup_config(const std::filesystem::path& path, const SetupValues& values);

}  // namespace orvik::config
