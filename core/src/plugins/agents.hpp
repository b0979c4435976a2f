// Agent definitions that the active plugins bring, for the subagent tool.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "plugins/registry.hpp"
#include "subagents/agent_definition.hpp"
#include "types/error.hpp"

namespace orvik::plugin {

// One agent file of a plugin: read as UTF-8 text (Config "failed to read
// agent file {path}: {error}"), parsed with the plugin as its source, and
// named "{plugin}:{name}".
Result<subagents::AgentDefinition> load_plugin_agents(const std::filesystem::path& path, std::string_view plugin);

// Files every active plugin's agents into `agents` under their full names; a
// later definition of one name replaces the earlier. A directory gives its
// ".md" entries in path order, anything else is loaded as one file, and a
// path that leaves the plugin folder is skipped with a warning. Returns what
// failed to load (ComponentLoadFailed) and one Degraded per plugin that
// loaded fewer agents than it declares.
std::vector<PluginError> register_plugin_agents(const PluginRegistry& registry, subagents::AgentRegistry& agents);

}  // namespace orvik::plugin
