// A plugin's MCP servers: read from its server file or manifest, named plugin__{plugin}__{key}, added unconnected.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "mcp/manager.hpp"
#include "plugins/manifest.hpp"
#include "plugins/plugin_id.hpp"
#include "trust/project_trust.hpp"

namespace orvik::plugin {

// The server configurations a plugin declares, each under
// "plugin__{plugin}__{key}". A file form is read relative to `root`; it may
// hold the server map directly or under "mcpServers". Io "failed to read
// plugin MCP config {}: {}", Json "failed to parse plugin MCP config {}: {}"
// or Json "failed to decode plugin MCP servers: {}".
std::expected<mcp::ServerConfigs, PluginError> plugin_mcp_server_configs(const McpServersConfig& servers,
                                                                         const std::filesystem::path& root,
                                                                         std::string_view plugin_name);

// Adds the plugin's servers to the manager without connecting them; on a
// failure none of them is added.
std::expected<void, PluginError> load_plugin_mcp_config(mcp::McpManager& manager, const McpServersConfig& servers,
                                                        const std::filesystem::path& root,
                                                        std::string_view plugin_name);

}  // namespace orvik::plugin
