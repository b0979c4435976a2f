// Agent mode: one delegated task run by a child session with its own turn loop, tool set and system prompt.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/traits.hpp"
#include "runtime/agent_config.hpp"
#include "runtime/turn_event.hpp"
#include "subagents/agent_definition.hpp"
#include "tool/registry.hpp"
#include "tool/tool.hpp"

namespace orvik::subagents {

class SubagentTool;

// Characters of a sub-agent's final text that reach the parent.
inline constexpr std::size_t kFinalTextChars = 2000;

// What a finished child run hands back.
struct ChildRunOutcome {
    std::string session_id;
    std::string final_text;  // at most kFinalTextChars characters
    bool final_text_truncated = false;
    std::uint64_t event_count = 0;
    std::uint64_t tool_call_count = 0;
};

// One child run: the parent's configuration copy (changed for the child
// inside run_child_session), the agent type, the resolved limits and texts,
// and the context whose progress sender hears the child's events.
struct ChildRun {
    runtime::AgentConfig config;
    AgentDefinition definition;
    std::optional<std::uint64_t> max_iterations;
    tool::ToolRegistry tools;
    std::string task;
    std::string system_prompt;  // the full child prompt (subagent_prompt_sections)
    std::shared_ptr<const provider::ModelProvider> provider;
    std::string agent_id;
    tool::ToolContext context;
    // Ends the child at once (a dropped call, a closing program): the run fails with Cancelled.
    std::stop_token stop;
    // Where the child's model usage goes as it spends it, failed runs included.
    std::shared_ptr<runtime::ChildUsage> usage;
};

// The child's configuration: the parent's with the call's working directory
// and environment, no session store, the fixed prompt, no prompt assembly,
// no approval handler (an Ask fails as permission_required) and the
// iteration limit when one was resolved.
runtime::AgentConfig child_agent_config(runtime::AgentConfig config, const tool::ToolContext& context,
                                        std::string system_prompt, std::optional<std::uint64_t> max_iterations);

// Runs the child's one turn to its end, reporting its events as progress.
Result<ChildRunOutcome> run_child_session(ChildRun run);

// The agent branch of the tool: resolves the call, creates the worktree when
// asked, then runs the child in the foreground or launches it in the background.
Result<nlohmann::json> run_agent_mode_subagent(const SubagentTool& tool, const tool::ToolContext& context,
                                               const nlohmann::json& arguments);

// "agent_{slug}_{unix nanoseconds}"; never the same id twice in one process.
std::string subagent_agent_id(std::string_view agent_type);
// One byte per character: A-Z lowered, a-z and 0-9 kept, everything else '_'.
std::string agent_type_slug(std::string_view agent_type);

// The child's iteration limit: the call's value, else the definition's (0
// becomes 1), and never above the limit the user set for the parent, which
// also applies when neither asks for one.
std::optional<std::uint64_t> child_max_iterations(std::optional<std::uint64_t> asked,
                                                  std::optional<std::uint64_t> definition,
                                                  std::optional<std::uint64_t> user_limit);

// Appends `name` unless the list is empty or "*" (all tools already) or holds it.
void add_allowed_tool_name(std::vector<std::string>& names, std::string_view name);
// The snapshot filtered by the definition's tools (plus Skill when it
// declares skills, plus the memory tools) minus its disallowed tools.
tool::ToolRegistry subagent_tool_set(const tool::ToolRegistry& snapshot, const AgentDefinition& definition);
// The trimmed prompt, the skills section when skills are declared, the
// learning and output-contract sections, joined by blank lines.
std::string subagent_prompt_sections(const AgentDefinition& definition, std::string_view system_prompt);
// The progress message and data for a child's ProviderRequest, ToolCall and TurnFinished; nothing for the rest.
std::optional<std::pair<std::string, nlohmann::json>> subagent_progress_event(const runtime::TurnEvent& event,
                                                                               std::string_view agent_id,
                                                                               std::string_view agent_type);

}  // namespace orvik::subagents
