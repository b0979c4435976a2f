// The plugin manifest plugin.json and its nested records (hooks, MCP and LSP servers, author, dependencies, options).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict_reader.hpp"

namespace orvik::plugin {

struct PluginAuthor {
    std::string name;
    std::optional<std::string> email;
    std::optional<std::string> url;
};

// A plugin name, or a name with its marketplace.
struct DependencyRef {
    std::string name;
    std::optional<std::string> marketplace;
};

// One hook definition: a command, or a type this system does not know.
struct HookDef {
    enum class Kind { Command, Unknown };
    Kind kind = Kind::Unknown;
    std::string command;
    std::vector<std::string> args;
    std::uint64_t timeout_ms = 30000;
};

struct HookMatcher {
    std::optional<std::string> matcher;
    std::vector<HookDef> hooks;
};

struct McpServerEntry {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool auto_connect = true;
    std::uint64_t timeout_ms = 60000;
};

using McpServerMap = std::map<std::string, McpServerEntry>;

// A path of a file holding the entries, or the entries themselves.
struct McpServersConfig {
    std::variant<std::string, McpServerMap> form;
};

struct LspServerEntry {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> extension_to_language;
    std::string transport = "stdio";
    std::map<std::string, std::string> env;
};

struct LspServersConfig {
    std::variant<std::string, std::map<std::string, LspServerEntry>> form;
};

enum class UserConfigOptionType { String, Number, Boolean, Directory, File };

struct UserConfigOption {
    UserConfigOptionType type = UserConfigOptionType::String;
    std::string title;
    std::string description;
    bool required = false;
    std::optional<nlohmann::json> default_value;
    bool sensitive = false;
    std::optional<double> min;
    std::optional<double> max;
};

// Everything plugin.json says. Fields that the file leaves out (or sets to
// null where that is allowed) hold no value; name, keywords and dependencies
// default to empty. Read once at discovery, never changed.
struct PluginManifest {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> description;
    std::optional<PluginAuthor> author;
    std::optional<std::string> homepage;
    std::optional<std::string> repository;
    std::optional<std::string> license;
    std::vector<std::string> keywords;
    std::vector<DependencyRef> dependencies;
    std::optional<std::vector<std::string>> tools;
    std::optional<std::map<std::string, std::vector<HookMatcher>>> hooks;
    std::optional<std::vector<std::string>> skills;
    std::optional<std::vector<std::string>> agents;
    std::optional<McpServersConfig> mcp_servers;
    std::optional<LspServersConfig> lsp_servers;
    std::optional<std::vector<std::string>> prompt_sections;
    std::optional<std::vector<std::string>> output_styles;
    std::optional<std::map<std::string, nlohmann::json>> settings;
    std::optional<std::map<std::string, UserConfigOption>> user_config;
};

// Reads a manifest strictly: one object, known keys at most once (unknown
// ones skipped, even repeated), every value of its key's type. The error
// names what was wrong, with line and column.
std::expected<PluginManifest, orvik::json::ParseError> parse_plugin_manifest(std::string_view text);

// The server entries of a plugin's MCP server file (the object at `pointer`
// of `document`), in name order; the first failing entry's own error.
std::expected<McpServerMap, orvik::json::ParseError> decode_mcp_server_map(const orvik::json::LocatedDocument& document,
                                                                           const std::string& pointer);

}  // namespace orvik::plugin
