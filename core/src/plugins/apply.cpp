#include "plugins/apply.hpp"

#include "mcp/bridge.hpp"
#include "plugins/command_hook.hpp"
#include "plugins/command_tool.hpp"
#include "trace/trace.hpp"

namespace orvik::plugin {

namespace {

constexpr std::string_view kTarget = "orvik_agent::plugin::registry::apply";

// One tool spec of the plugin; true when its tool was registered.
bool load_tool(const InstalledPlugin& plugin, const std::filesystem::path& path, tool::ToolRegistry& tools) {
    const auto& name = plugin.id.name;
    if (!is_inside_plugin(plugin.root, path)) {
        trace::warn(kTarget, "plugin component path escapes the plugin directory \u2014 skipping",
                    {{"plugin", name}, {"path", path.string()}});
        return false;
    }
    auto spec = load_tool_spec_file(path);
    if (!spec) {
        trace::warn(kTarget, "failed to load plugin tool",
                    {{"plugin", name}, {"tool", path.string()}, {"error", spec.error().display()}});
        return false;
    }
    spec->name = "plugin__" + name + "__" + spec->name;
    if (!mcp::is_model_tool_name(spec->name)) {
        trace::warn(kTarget, "plugin tool name is not a valid model tool name \u2014 skipping",
                    {{"plugin", name}, {"tool", spec->name}});
        return false;
    }
    return tool::register_external_tool(tools, build_plugin_command_tool(std::move(*spec), plugin.root));
}

}  // namespace

std::vector<PluginError> apply_plugins(const PluginRegistry& registry, tool::ToolRegistry& tools,
                                       hooks::HookRegistry& hooks) {
    std::vector<PluginError> errors;
    for (const InstalledPlugin* plugin : active_plugins(registry)) {
        std::size_t declared = 0;
        std::size_t loaded = 0;
        for (const auto& path : plugin->tool_spec_files) {
            ++declared;
            if (load_tool(*plugin, path, tools)) ++loaded;
        }
        if (plugin->manifest.hooks) {
            ++declared;
            if (apply_plugin_hooks(hooks, *plugin->manifest.hooks, plugin->id.name) != 0) ++loaded;
        }
        if (declared > 0 && loaded < declared) {
            errors.push_back(PluginError{PluginError::Degraded{plugin->id, loaded, declared}});
        }
    }
    return errors;
}

}  // namespace orvik::plugin
