// MCP tools as agent tools: the bridge tool, its registration at start-up and the `mcp` prompt section.
#pragma once

#include <string>
#include <string_view>

#include "mcp/manager.hpp"
#include "prompt/section.hpp"
#include "tool/registry.hpp"
#include "tool/tool.hpp"

namespace orvik::mcp {

// Whether a composite tool name can go to the model: ^[A-Za-z0-9_-]{1,64}$.
// One name outside it would make every model request fail.
bool is_model_tool_name(std::string_view name);

// One tool of one server, offered as "mcp__{server}__{tool}". Always asks
// before it runs; not concurrency-safe. A call is one tools/call whose
// "result" reaches the model unchanged.
class McpBridgeTool final : public tool::Tool {
public:
    McpBridgeTool(std::string server, McpToolInfo info, McpManagerPtr manager);

    ToolDefinition definition() const override;
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;

private:
    std::string server_;
    McpToolInfo info_;
    ToolSchema schema_;  // built once: definitions are asked for on every turn
    McpManagerPtr manager_;
};

// The start-up step after connect_all: one bridge tool per listed tool.
// Names the model cannot take and schemas that do not compile are skipped
// with a warning; what was registered is what the `mcp` section lists.
// Returns the number of tools registered.
std::size_t register_mcp_tools(const McpManagerPtr& manager, tool::ToolRegistry& registry);

// "## MCP Tools" and one "- **mcp__{server}__{tool}**: {description}" line per
// offered tool, rendered afresh every time; empty without tools.
class McpSection final : public prompt::PromptSection {
public:
    explicit McpSection(McpManagerPtr manager) : manager_(std::move(manager)) {}
    std::string name() const override { return "mcp"; }
    bool is_dynamic() const override { return true; }
    std::string render(const prompt::RenderContext& context) const override;

private:
    McpManagerPtr manager_;
};

}  // namespace orvik::mcp
