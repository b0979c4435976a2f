// The `subagent` tool: its model-facing definition, argument checks, dispatch between agent and fork mode, and its registration.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "provider/traits.hpp"
#include "runtime/agent_config.hpp"
#include "subagents/agent_definition.hpp"
#include "tool/registry.hpp"
#include "tool/tool.hpp"

namespace orvik::async {
class TaskSet;
}

namespace orvik::subagents {

// The model's way to delegate: a child agent with its own turn loop (in the
// foreground, as a background task or in a worktree) or several single-call
// fork lenses. Holds copies of what a child needs, taken at registration: the
// parent's configuration, the tool registry as it stood without this tool
// (so no child can start another child), the provider and the agent types.
// Read-only after construction except for the set of background runs, which
// it owns: destroying the tool cancels and joins the runs still going.
class SubagentTool final : public tool::Tool {
public:
    SubagentTool(runtime::AgentConfig config, tool::ToolRegistry tools,
                 std::shared_ptr<const provider::ModelProvider> provider, AgentRegistry agents);
    ~SubagentTool() override;

    ToolDefinition definition() const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    // Asks before an isolated run whose worktree could only be made unconfined.
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;

    const runtime::AgentConfig& config() const { return config_; }
    const tool::ToolRegistry& tools() const { return tools_; }
    const std::shared_ptr<const provider::ModelProvider>& provider() const { return provider_; }
    const AgentRegistry& agents() const { return agents_; }
    // Where background children run; shared so a run's thread is joined before the tool's copies go.
    async::TaskSet& background_runs() const { return *background_; }

private:
    runtime::AgentConfig config_;
    tool::ToolRegistry tools_;
    std::shared_ptr<const provider::ModelProvider> provider_;
    AgentRegistry agents_;
    std::unique_ptr<async::TaskSet> background_;
};

ToolDefinition subagent_tool_definition();

// Adds plugin agents to the registry and returns the display texts of the
// components that failed to load. Supplied by whoever knows the plugins.
using PluginAgentLoader = std::function<std::vector<std::string>(AgentRegistry&)>;

// Builds the agent registry (the built-ins, then the plugin agents that
// `load_plugin_agents` adds; each failure is a warning), copies the registry
// and the configuration as they stand, and registers the tool. Never fails.
void register_subagent_tool(tool::ToolRegistry& registry, std::shared_ptr<const provider::ModelProvider> provider,
                            const runtime::AgentConfig& config, const PluginAgentLoader& load_plugin_agents = {});

}  // namespace orvik::subagents
