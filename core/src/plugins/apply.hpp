// Applying the active plugins: tools, hooks, MCP servers, the LSP and output-style notices, skills and prompt sections.
#pragma once

#include <vector>

#include "hooks/hook.hpp"
#include "mcp/manager.hpp"
#include "plugins/registry.hpp"
#include "prompt/assembly.hpp"
#include "skills/registry.hpp"
#include "tool/registry.hpp"

namespace orvik::plugin {

// Where the active plugins' components go while the runtime is built; none
// of these is shared yet.
struct PluginTargets {
    tool::ToolRegistry& tools;
    hooks::HookRegistry& hooks;
    skills::SkillRegistry& skills;
    mcp::McpManager& mcp;
    prompt::PromptAssembly& sections;
};

// For every active plugin, in id order, one component kind after the other:
// each tool spec becomes the tool "plugin__{name}__{tool}"; the manifest's
// hooks are registered; its MCP servers are added to the manager (connected
// later with the project's); LSP servers and output styles are only
// reported; skills are filed by name (a later plugin's replaces an earlier
// one's); prompt sections "plugin_{name}_{stem}" are appended with
// ${PLUGIN_ROOT} expanded. Paths that leave the plugin folder are skipped with
// a warning. A plugin that loads fewer components than it declares gives one
// Degraded error; everything else is a trace event.
std::vector<PluginError> apply_plugins(const PluginRegistry& registry, const PluginTargets& targets);

}  // namespace orvik::plugin
