// Read-modify-write of the user configuration file for the first-run setup.
#include "config/save.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "config/loader.hpp"
#include "config/writer.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"

namespace orvik::config {
namespace {

namespace fs = std::filesystem;

// Where a write of `path` lands: the end of its chain of symbolic links, so a
// dotfile manager's link survives the save and its target gets the new text.
std::expected<fs::path, std::string> final_link_target(fs::path path) {
    constexpr int kMaxHops = 40;  // the kernel's own limit
    for (int hop = 0; hop < kMaxHops; ++hop) {
        std::error_code ec;
        // A path that does not exist is no link either, so a first save gets its own path back,
        // and so does a link whose target is still to be created.
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(util::os_error_text(ec));
        // A relative target counts from the link's own directory, not the working directory:
        // /a/cfg pointing to ../b/cfg becomes /a/../b/cfg.
        path = target.is_absolute() ? std::move(target) : path.parent_path() / target;
    }
    // Reached when 40 hops still end on a link, as in a loop of links.
    return std::unexpected(util::os_error_text(ELOOP));
}

}  // namespace

void apply_setup_values(FileConfig& config, const SetupValues& values) {
    // An existing section is reused, so settings the setup does not ask for, such as
    // max_iterations, survive.
    AgentSection& agent = config.agent ? *config.agent : config.agent.emplace();
    agent.provider = values.provider;
    ModelsSection& models = agent.models ? *agent.models : agent.models.emplace();
    models.thinking = values.thinking_model;
    models.fast = values.fast_model;
    // Without a key the env section is left alone, and an earlier key stays in place.
    if (values.deepseek_api_key) {
        auto& env = config.env ? *config.env : config.env.emplace();
        // Replaces an earlier key, where insert would keep the old one.
        env.insert_or_assign("DEEPSEEK_API_KEY", *values.deepseek_api_key);
    }
}

std::expected<void, ConfigError> write_config_file(const std::filesystem::path& path, const FileConfig& config) {
    // Done before the disk is touched, so a failure here creates no directory.
    auto text = serialize_file_config(config);
    if (!text) return std::unexpected(ConfigError{"failed to serialize config", text.error()});
    std::error_code ec;
    // A bare file name has an empty parent and needs no directory.
    if (auto dir = path.parent_path(); !dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return std::unexpected(ConfigError{fmt::format("failed to create config directory: {}", dir.string()),
                                               util::os_error_text(ec)});
    }
    const auto write_error = [&](std::string cause) {
        return std::unexpected(ConfigError{fmt::format("failed to write config: {}", path.string()), std::move(cause)});
    };
    auto target = final_link_target(path);
    if (!target) return write_error(target.error());
    // Owner-only access, since the env section may hold an API key.
    util::AtomicWriteOptions options{.new_file_mode = 0600, .keep_existing_mode = false};
    if (auto written = util::write_file_atomically(*target, *text, options); !written)
        return write_error(written.error());
    return {};
}

std::expected<void, ConfigError> save_setup_config(const std::filesystem::path& path, const SetupValues& values) {
    auto text = read_config_text(path);
    if (!text)
        return std::unexpected(ConfigError{fmt::format("failed to read config: {}", path.string()), text.error()});
    FileConfig config;
    // With no text to start from, the setup values go into an empty config.
    if (*text) {
        auto parsed = parse_config_text(path, **text);
        // Returning here keeps a file that can't be parsed from being overwritten.
        if (!parsed) return std::unexpected(parsed.error());
        config = std::move(*parsed);
    }
    apply_setup_values(config, values);
    return write_config_file(path, config);
}

}  // namespace orvik::config
