// Loading the configuration files and finding the project root.
#include "config/loader.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "config/reader.hpp"
#include "git/repository.hpp"
#include "places/layout.hpp"
#include "platform/folders.hpp"
#include "sanitize/sanitize.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace orvik::config {

namespace {

// Metadata through links: a dangling link is no file to read.
bool has_metadata(const fs::path& path) {
    struct stat st {};
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_config_text(const fs::path& path) {
    if (!has_metadata(path)) return std::optional<std::string>{};
    // Only a regular file of bounded size: a cloned project's `.orvik.toml ->
    // /dev/zero` would exhaust memory, a FIFO would block start-up, and
    // `/dev/stdin` would make the daemon read its own commands as TOML.
    auto read = util::read_regular_file(path, kMaxConfigFileBytes);
    if (!read) return std::unexpected(read.error().cause(kMaxConfigFileBytes));
    if (!*read) return std::optional<std::string>{};
    if (auto bad = util::find_invalid_utf8(**read); bad != std::string::npos)
        return std::unexpected(fmt::format("stream did not contain valid UTF-8 (byte offset {})", bad));
    return std::move(*read);
}

std::expected<FileConfig, ConfigError> parse_config_text(const fs::path& path, std::string_view text) {
    auto config = parse_file_config(text);
    if (!config)
        return std::unexpected(ConfigError{fmt::format("failed to parse config file: {}", path.string()), config.error()});
    return std::move(*config);
}

LoadResult load_config_file(const fs::path& path) {
    auto text = read_config_text(path);
    if (!text)
        return std::unexpected(ConfigError{fmt::format("failed to read config file: {}", path.string()), text.error()});
    if (!*text) return std::optional<FileConfig>{};
    auto config = parse_config_text(path, **text);
    if (!config) return std::unexpected(config.error());
    if (config->agent && config->agent->provider_wait_limit_secs)
        config->agent->provider_wait_limit_file = path.string();
    // Registered per file: a user key the project's file overrides is still a key.
    if (config->env) sanitize::register_secrets(*config->env);
    return std::optional<FileConfig>(std::move(*config));
}

std::optional<fs::path> default_user_config_path() {
    auto dir = places::user_config_dir();
    if (!dir) return std::nullopt;
    return *dir / places::kUserConfigFileName;
}

namespace {

// The person's own limits must leave a call room to succeed; a project's file is bounded at the merge instead.
LoadResult refuse_unusable_limits(const fs::path& path, LoadResult loaded) {
    if (!loaded || !*loaded || !(*loaded)->agent) return loaded;
    const auto& wait = (*loaded)->agent->provider_wait_limit_secs;
    if (wait && *wait < kMinProviderWaitLimitSecs)
        return std::unexpected(ConfigError{fmt::format("failed to parse config file: {}", path.string()),
                                           fmt::format("key agent.provider_wait_limit_secs = {} must be at least {}",
                                                       *wait, kMinProviderWaitLimitSecs)});
    return loaded;
}

}  // namespace

LoadResult load_user_config(const std::optional<fs::path>& explicit_path) {
    if (explicit_path) return refuse_unusable_limits(*explicit_path, load_config_file(*explicit_path));
    auto path = default_user_config_path();
    if (!path) return std::unexpected(ConfigError{"could not determine user config directory", ""});
    return refuse_unusable_limits(*path, load_config_file(*path));
}

std::expected<fs::path, std::error_code> find_project_root(const fs::path& start) {
    std::error_code ec;
    fs::path canonical_start = fs::canonical(start, ec);
    if (ec) return std::unexpected(ec);
    // Any local user may make a `.git` or `.orvik.toml` in a shared temp folder.
    const char* tmpdir = std::getenv("TMPDIR");
    git::TopSearch search{.also_marker = places::kProjectConfigFileName.data()};  // a literal: NUL-terminated
    search.stop_before = platform::walk_stop(
        canonical_start,
        platform::shared_temp_folders(tmpdir ? std::optional<std::string_view>(tmpdir) : std::nullopt));
    if (auto top = git::find_repository_top(canonical_start, search)) return *top;
    return canonical_start;
}

LoadResult load_project_config(const fs::path& root) { return load_config_file(places::project_config_file(root)); }

}  // namespace orvik::config
