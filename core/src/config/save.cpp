// Read-modify-write of the user configuration file for the first-run setup.
#include "config/save.hpp"

#include <fmt/format.h>

#include "config/loader.hpp"
#include "config/writer.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"

namespace orvik::config {

void apply_setup_values(FileConfig& config, const SetupValues& values) {
    AgentSection& agent = config.agent ? *config.agent : config.agent.emplace();
    agent.provider = values.provider;
    ModelsSection& models = agent.models ? *agent.models : agent.models.emplace();
    models.thinking = values.thinking_model;
    models.fast = values.fast_model;
    if (values.deepseek_api_key) {
        auto& env = config.env ? *config.env : config.env.emplace();
        env.insert_or_assign("DEEPSEEK_API_KEY", *values.deepseek_api_key);
    }
}

std::expected<void, ConfigError> write_config_file(const std::filesystem::path& path, const FileConfig& config) {
    auto text = serialize_file_config(config);
    if (!text) return std::unexpected(ConfigError{"failed to serialize config", text.error()});
    std::error_code ec;
    if (auto dir = path.parent_path(); !dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return std::unexpected(ConfigError{fmt::format("failed to create config directory: {}", dir.string()),
                                               util::os_error_text(ec)});
    }
    util::AtomicWriteOptions options{.new_file_mode = 0600, .keep_existing_mode = false};
    if (auto written = util::write_file_atomically(path, *text, options); !written)
        return std::unexpected(ConfigError{fmt::format("failed to write config file: {}", path.string()), written.error()});
    return {};
}

std::expected<void, ConfigError> save_setup_config(const std::filesystem::path& path, const SetupValues& values) {
    auto existing = load_config_file(path);
    if (!existing) return std::unexpected(existing.error());
    FileConfig config = existing->value_or(FileConfig{});
    apply_setup_values(config, values);
    return write_config_file(path, config);
}

}  // namespace orvik::config
