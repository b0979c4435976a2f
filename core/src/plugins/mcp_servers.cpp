/*
 * Turns the MCP servers declared by a plugin into configurations for the MCP manager. Entries come
 * either from a JSON file under the plugin root or straight from the manifest, and both ways meet
 * in one map before names are prefixed. Failures to read, parse or decode the file become a
 * PluginError and end the work early. The manager is handed the finished set in one call, after
 * the last step that can return an error.
 */
#include "plugins/mcp_servers.hpp"

#include <fmt/format.h>

#include "json/strict_reader.hpp"
#include "plugins/registry.hpp"

namespace orvik::plugin {

namespace fs = std::filesystem;

namespace {

std::expected<McpServerMap, PluginError> read_server_file(const fs::path& path) {
    auto text = read_plugin_text(path);
    if (!text) {
        return std::unexpected(PluginError{
            PluginError::Io{fmt::format("failed to read plugin MCP config {}: {}", path.string(), text.error())}});
    }
    auto document = orvik::json::parse_located(*text);
    if (!document) {
        return std::unexpected(PluginError{PluginError::Json{fmt::format(
            "failed to parse plugin MCP config {}: {}", path.string(), document.error().to_string())}});
    }
    const auto& value = document->value;
    // A top-level "mcpServers" key selects the wrapped form, and then only the object under it is
    // decoded; keys beside it are not looked at. Without that key the root itself is the server
    // map.
    const bool wrapped = value.is_object() && value.contains("mcpServers");
    auto servers = decode_mcp_server_map(*document, wrapped ? "/mcpServers" : "");
    if (!servers) {
        return std::unexpected(PluginError{
            PluginError::Json{"failed to decode plugin MCP servers: " + servers.error().to_string()}});
    }
    // The move is needed because *servers is not a plain local name, so returning it alone would
    // copy the map.
    return std::move(*servers);
}

}  // namespace

std::expected<mcp::ServerConfigs, PluginError> plugin_mcp_server_configs(const McpServersConfig& servers,
                                                                         const fs::path& root,
                                                                         std::string_view plugin_name) {
    McpServerMap entries;
    if (const auto* file = std::get_if<std::string>(&servers.form)) {
        auto read = read_server_file(root / *file);
        if (!read) return std::unexpected(std::move(read.error()));
        entries = std::move(*read);
    } else {
        // Copies the entries, as the manifest is const here. The loop below can then move strings
        // out of them and leave the manifest intact for later calls.
        entries = std::get<McpServerMap>(servers.form);
    }
    mcp::ServerConfigs configs;
    // Keys are unique in the map and share one prefix, so the resulting names cannot collide
    // within a plugin: key "s" of plugin "shop" becomes "plugin__shop__s".
    for (auto& [key, entry] : entries) {
        // Used as written: neither resolved against the plugin root nor expanded.
        configs.emplace(fmt::format("plugin__{}__{}", plugin_name, key),
                        mcp::McpServerConfig{.command = std::move(entry.command),
                                             .args = std::move(entry.args),
                                             .cwd = std::nullopt,
                                             .timeout_ms = entry.timeout_ms,
                                             .env = std::move(entry.env),
                                             .auto_connect = entry.auto_connect});
    }
    return configs;
}

std::expected<void, PluginError> load_plugin_mcp_config(mcp::McpManager& manager, const McpServersConfig& servers,
                                                        const fs::path& root, std::string_view plugin_name) {
    // Builds the complete set before touching the manager, so an error in one entry returns with
    // the manager unchanged.
    auto configs = plugin_mcp_server_configs(servers, root, plugin_name);
    if (!configs) return std::unexpected(std::move(configs.error()));
    manager.add_servers(std::move(*configs));
    return {};
}

}  // namespace orvik::plugin
