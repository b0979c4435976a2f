// Applying the active plugins: their command tools into the tool registry and their hooks into the hook registry.
#pragma once

#include <vector>

#include "hooks/hook.hpp"
#include "plugins/registry.hpp"
#include "tool/registry.hpp"

namespace orvik::plugin {

// For every active plugin, in id order: each tool spec becomes the tool
// "plugin__{name}__{tool}" (paths that leave the plugin folder, unusable
// names and schemas that do not compile are skipped with a warning), then the
// manifest's hooks are registered. A plugin that loads fewer components than
// it declares gives one Degraded error; everything else is a trace event.
std::vector<PluginError> apply_plugins(const PluginRegistry& registry, tool::ToolRegistry& tools,
                                       hooks::HookRegistry& hooks);

}  // namespace orvik::plugin
