/*
 * Finds per-user and temporary folders from environment variables, and relates paths to them.
 * Lookups go through one helper that accepts absolute values only, so an unset, empty or relative
 * variable falls through to the next choice. The list of shared temp folders has the form
 * walk_stop takes as its candidates.
 */
#include "platform/folders.hpp"

#include <cstdlib>

#include "util/real_path.hpp"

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

std::vector<std::string> shared_temp_folders(std::optional<std::string_view> tmpdir) {
    std::vector<std::string> out;
    const auto add = [&](std::string_view folder) {
        if (!folder.starts_with('/')) return;
        out.push_back(util::lexically_normal(std::string(folder)));
        std::error_code ec;
        // A folder that does not exist makes canonical fail, and then only the written form is
        // listed. If /tmp links to /private/tmp, both are.
        if (auto real = std::filesystem::canonical(out.back(), ec); !ec && real.native() != out.back())
            out.push_back(real.native());
    };
    for (std::string_view folder : {"/tmp", "/var/tmp", "/dev/shm"}) add(folder);
    if (tmpdir) add(*tmpdir);
    return out;
}

std::optional<std::filesystem::path> walk_stop(const std::filesystem::path& start,
                                               const std::vector<std::string>& folders) {
    std::optional<std::filesystem::path> nearest;
    // Folders that hold the same start lie on one path, so the longest is the nearest: for
    // /tmp/a/b, /tmp/a beats /tmp. The root is skipped because it would hold every absolute path.
    for (const auto& folder : folders)
        if (folder != "/" && util::is_within(start.native(), folder) &&
            (!nearest || folder.size() > nearest->native().size()))
            nearest = folder;
    return nearest;
}

std::string path_for_display(const std::filesystem::path& path) {
    std::string text = path.string();
    auto home = env_path("HOME");
    if (!home) return text;
    // Without its trailing slashes, a home of /home/u/ is 7 characters long, so /home/u/x keeps
    // "/x" and becomes "~/x".
    std::string prefix = home->string();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix == "/") return text;
    if (text == prefix) return "~";
    if (util::is_within(text, prefix)) return "~" + text.substr(prefix.size());
    return text;
}

}  // namespace orvik::platform
