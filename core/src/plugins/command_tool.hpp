// Plugin command tools: tool-spec files and the tools that run an outside program once per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_reader.hpp"
#include "plugins/plugin_id.hpp"
#include "tool/tool.hpp"

namespace orvik::plugin {

enum class ToolPermission { Allow, Ask, Deny };

// One tool-spec file as written.
struct ToolSpec {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::uint64_t timeout_ms = 60000;
    bool is_concurrency_safe = false;
    ToolPermission permission = ToolPermission::Ask;
};

// Reads a spec strictly (one object; known keys once and of their type).
std::expected<ToolSpec, orvik::json::ParseError> parse_tool_spec(std::string_view text);
// ManifestParse "failed to read tool spec: {}" or "invalid JSON: {}".
std::expected<ToolSpec, PluginError> load_tool_spec_file(const std::filesystem::path& path);

// Every "${PLUGIN_ROOT}" replaced by `root`, left to right; what is inserted is not scanned again.
std::string expand_plugin_root(std::string_view text, std::string_view root);
std::map<std::string, std::string> expand_plugin_root_in_env(const std::map<std::string, std::string>& env,
                                                             std::string_view root);
// An absolute command stays; one starting with '.' or holding a slash is joined to the root; a bare name is left to PATH.
std::string resolve_plugin_command(const std::string& command, const std::filesystem::path& root);

// A tool whose calls start `command` with the arguments as compact JSON on
// stdin (then EOF) and take one JSON value from its stdout. The program runs
// in the session's directory with exactly the session environment plus the
// spec's `env` (secrets never), in its own process group, killed at the
// time-out or when the call is abandoned.
class PluginCommandTool final : public tool::Tool {
public:
    PluginCommandTool(ToolSpec spec, const std::filesystem::path& root);

    ToolDefinition definition() const override;
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    bool is_plugin_command() const override { return true; }
    bool is_concurrency_safe(const nlohmann::json&) const override { return concurrency_safe_; }
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;

    const std::string& command() const { return command_; }
    const std::vector<std::string>& args() const { return args_; }
    const std::map<std::string, std::string>& env() const { return env_; }

private:
    std::string name_;
    std::string description_;
    ToolSchema input_schema_;
    std::string command_;
    std::vector<std::string> args_;
    std::map<std::string, std::string> env_;
    std::uint64_t timeout_ms_;
    bool concurrency_safe_;
    tool::PermissionDecision permission_;
};

std::shared_ptr<PluginCommandTool> build_plugin_command_tool(ToolSpec spec, const std::filesystem::path& root);

}  // namespace orvik::plugin
