/*
 * Loads the agent files that active plugins declare and files them in the agent registry under
 * names prefixed with the plugin's name. Each declared path is either listed as a directory or
 * taken as a single file, and both routes end in the same loading step, which keeps a per-plugin
 * tally. One bad file does not stop the rest: failures are collected, and a shortfall in the tally
 * adds one closing error for the plugin.
 */
#include "plugins/agents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "subagents/agent_file.hpp"
#include "util/owned_dir.hpp"

namespace orvik::plugin {

namespace fs = std::filesystem;

namespace {

// A plugin's agent files counted against what its paths declare.
struct AgentTally {
    std::size_t declared = 0;
    std::size_t loaded = 0;
};

void load_agent_file(const InstalledPlugin& plugin, const fs::path& path, subagents::AgentRegistry& agents,
                     AgentTally& tally, std::vector<PluginError>& errors) {
    // Counted before the checks, so a file that is skipped or fails to parse still shows up as a
    // gap between declared and loaded.
    ++tally.declared;
    if (!stays_inside_plugin(plugin, path)) return;
    auto definition = load_plugin_agents(path, plugin.id.name);
    if (!definition) {
        errors.push_back(PluginError{PluginError::ComponentLoadFailed{
            plugin.id, fmt::format("failed to load agent {}: {}", path.string(), definition.error().display())}});
        return;
    }
    agents.insert(std::move(*definition));
    ++tally.loaded;
}

// The ".md" entries of an agent directory in path order (they are not checked to be files), or the listing's error.
std::expected<std::vector<fs::path>, std::string> list_agent_dir(const fs::path& dir) {
    auto entries = util::read_dir_entries(dir);
    if (!entries) return std::unexpected(std::generic_category().message(entries.error()));
    std::vector<fs::path> files;
    for (const auto& entry : *entries) {
        if (fs::path(entry.name).extension() == ".md") files.push_back(dir / entry.name);
    }
    // The order decides which definition survives: if a.md and b.md both name agent x, b.md is
    // inserted last and wins.
    std::ranges::sort(files);
    return files;
}

void register_agents_of(const InstalledPlugin& plugin, subagents::AgentRegistry& agents,
                        std::vector<PluginError>& errors) {
    AgentTally tally;
    for (const auto& path : plugin.agent_paths) {
        std::error_code ec;
        // A missing path is not a directory either, so it takes the single-file route and is
        // reported there as a read failure.
        if (!fs::is_directory(path, ec)) {
            load_agent_file(plugin, path, agents, tally, errors);
            continue;
        }
        if (!stays_inside_plugin(plugin, path)) {
            // The directory is never listed, so it counts as one declared component however many
            // files it holds.
            ++tally.declared;
            continue;
        }
        auto files = list_agent_dir(path);
        if (!files) {
            // Nothing is added to the tally here, so this path alone yields a load error but no
            // Degraded entry.
            errors.push_back(PluginError{PluginError::ComponentLoadFailed{
                plugin.id, fmt::format("failed to read agent dir {}: {}", path.string(), files.error())}});
            continue;
        }
        for (const auto& file : *files) load_agent_file(plugin, file, agents, tally, errors);
    }
    if (tally.declared > 0 && tally.loaded < tally.declared) {
        errors.push_back(PluginError{PluginError::Degraded{plugin.id, tally.loaded, tally.declared}});
    }
}

}  // namespace

Result<subagents::AgentDefinition> load_plugin_agents(const fs::path& path, std::string_view plugin) {
    auto text = read_plugin_text(path);
    if (!text) {
        return std::unexpected(
            AgentError::config(fmt::format("failed to read agent file {}: {}", path.string(), text.error())));
    }
    auto definition = subagents::parse_agent_definition(
        *text, subagents::AgentSource::plugin_file(std::string(plugin), path.string()));
    if (!definition) return std::unexpected(std::move(definition.error()));
    // The prefix keeps a plugin's "Explore" apart from the built-in agent of that name.
    definition->name = fmt::format("{}:{}", plugin, definition->name);
    return definition;
}

std::vector<PluginError> register_plugin_agents(const PluginRegistry& registry, subagents::AgentRegistry& agents) {
    std::vector<PluginError> errors;
    for (const InstalledPlugin* plugin : active_plugins(registry)) register_agents_of(*plugin, agents, errors);
    return errors;
}

}  // namespace orvik::plugin
