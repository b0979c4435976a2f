#include "platform/folders.hpp"

#include <cstdlib>

namespace orvik::platform {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    // XDG says relative values are invalid and must be ignored.
    if (value && *value == '/') return std::filesystem::path(value);
    return std::nullopt;
}

std::optional<std::filesystem::path> home_sub(const char* sub) {
    if (auto home = env_path("HOME")) return *home / sub;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
    if (auto dir = env_path("XDG_CONFIG_HOME")) return dir;
    return home_sub(".config");
}

std::optional<std::filesystem::path> data_dir() {
    if (auto dir = env_path("XDG_DATA_HOME")) return dir;
    return home_sub(".local/share");
}

std::optional<std::filesystem::path> local_data_dir() { return data_dir(); }

std::filesystem::path temp_dir() {
    if (auto dir = env_path("TMPDIR")) return *dir;
    return "/tmp";
}

}  // namespace orvik::platform
