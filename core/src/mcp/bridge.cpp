#include "mcp/bridge.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "tool/harness_tags.hpp"
#include "trace/trace.hpp"

namespace orvik::mcp {

namespace {

constexpr std::string_view kTarget = "orvik_agent::mcp::manager";

}  // namespace

bool is_model_tool_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

McpBridgeTool::McpBridgeTool(std::string server, McpToolInfo info, McpManagerPtr manager)
    : server_(std::move(server)), info_(std::move(info)), schema_(info_.input_schema), manager_(std::move(manager)) {}

ToolDefinition McpBridgeTool::definition() const {
    return {bridge_tool_name(server_, info_.name), "[MCP:" + server_ + "] " + info_.description, schema_};
}

Result<tool::PermissionDecision> McpBridgeTool::check_permission(const nlohmann::json&,
                                                                 const tool::ToolContext&) const {
    return tool::PermissionDecision::ask("MCP tool '" + info_.name + "' from server '" + server_ + "'");
}

Result<nlohmann::json> McpBridgeTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    // The server's own configuration decides its directory and environment;
    // only the stop token is taken, so an abandoned call lets go of the server.
    auto result = manager_->call_tool(server_, info_.name, std::move(arguments), context.stop);
    // What a server answers is data: it cannot pass for the harness's tags.
    if (result) tool::defuse_harness_tags_in(*result);
    return result;
}

std::size_t register_mcp_tools(const McpManagerPtr& manager, tool::ToolRegistry& registry) {
    std::set<std::string> offered;
    for (auto& [server, info] : manager->list_tools()) {
        const std::string name = bridge_tool_name(server, info.name);
        if (!is_model_tool_name(name)) {
            trace::warn(kTarget, "MCP tool name is not a valid model tool name \u2014 skipping",
                        {{"server", server}, {"tool", info.name}});
            continue;
        }
        // The schema's texts reach the model too. Its values are the server's contract and
        // cannot be changed: a tool whose contract holds a reminder tag is not offered.
        if (!tool::defuse_schema_annotations(info.input_schema)) {
            const std::string note = fmt::format(
                "MCP tool {} is not offered: its input schema's values hold a <system-reminder> tag\n", name);
            std::fwrite(note.data(), 1, note.size(), stderr);
            std::fflush(stderr);
            continue;
        }
        if (tool::register_external_tool(registry, std::make_shared<McpBridgeTool>(server, std::move(info), manager))) {
            offered.insert(name);
        }
    }
    const std::size_t count = offered.size();
    manager->set_offered(std::move(offered));
    return count;
}

std::string McpSection::render(const prompt::RenderContext&) const {
    const auto tools = manager_->offered_tools();
    if (tools.empty()) return {};
    std::string text = "## MCP Tools";
    for (const auto& [server, info] : tools) {
        text += "\n- **" + bridge_tool_name(server, info.name) + "**: " + info.description;
    }
    return text;
}

}  // namespace orvik::mcp
