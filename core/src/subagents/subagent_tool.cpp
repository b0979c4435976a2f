// The subagent tool as the model sees it, its checks, its dispatch and its registration.
#include "subagents/subagent_tool.hpp"

#include <fmt/format.h>

#include "async/task_set.hpp"
#include "sandbox/sandbox.hpp"
#include "subagents/agent_mode.hpp"
#include "subagents/fork.hpp"
#include "subagents/worktree.hpp"
#include "trace/trace.hpp"
#include "trust/project_trust.hpp"

namespace orvik::subagents {

namespace {

constexpr std::string_view kDescription =
    "Delegate to a specialized subagent with its own turn loop. Run in parallel or background.";

// The order of the tests matters: indexing a const value by a missing key is undefined, so
// presence is settled first.
bool is_string(const nlohmann::json& arguments, const char* key) {
    return arguments.is_object() && arguments.contains(key) && arguments[key].is_string();
}

// A missing key or another type is simply not equal, so a `mode` of 1 is treated as agent mode and
// not as an error.
bool string_equals(const nlohmann::json& arguments, const char* key, std::string_view value) {
    return is_string(arguments, key) && arguments[key].get_ref<const std::string&>() == value;
}

AgentError invalid(std::string text) { return AgentError::validation(std::move(text)); }

}  // namespace

// Only `prompt` is required here. That fork mode also needs `forks` depends on the value of
// `mode`, and validate checks it.
ToolDefinition subagent_tool_definition() {
    using nlohmann::json;
    const json string_type = {{"type", "string"}};
    json fork_item = {
        {"type", "object"},
        {"properties",
         {{"lens", string_type},
          {"system_prompt", string_type},
          {"task", string_type},
          {"output_schema", {{"type", "object"}}},
          {"allowed_tools", {{"type", "array"}, {"items", string_type}}}}},
        {"required", {"lens", "system_prompt", "task"}},
    };
    json schema = {
        {"type", "object"},
        {"required", {"prompt"}},
        {"properties",
         {
             {"description", {{"type", "string"}, {"description", "Short 3-5 word description of what the agent will do"}}},
             {"prompt", string_type},
             {"subagent_type",
              {{"type", "string"}, {"description", "Specialized agent type to use; defaults to general-purpose"}}},
             {"system_prompt", string_type},
             {"max_iterations", {{"type", "integer"}}},
             {"model",
              {{"type", "string"}, {"enum", {"thinking", "execution", "recovery", "summarization", "inherit"}}}},
             {"run_in_background", {{"type", "boolean"}}},
             {"isolation", {{"type", "string"}, {"enum", {"none", "worktree"}}}},
             {"mode",
              {{"type", "string"},
               {"enum", {"agent", "fork"}},
               {"description", "When 'fork', runs multiple concurrent lenses instead of a full agent session"}}},
             {"forks", {{"type", "array"}, {"items", std::move(fork_item)}}},
         }},
    };
    return ToolDefinition{"subagent", std::string(kDescription), std::move(schema)};
}

SubagentTool::SubagentTool(runtime::AgentConfig config, tool::ToolRegistry tools,
                           std::shared_ptr<const provider::ModelProvider> provider, AgentRegistry agents)
    : config_(std::move(config)),
      tools_(std::move(tools)),
      provider_(std::move(provider)),
      agents_(std::move(agents)),
      background_(std::make_unique<async::TaskSet>(kMaxBackgroundChildren)) {}

// Defined here because destroying the unique_ptr needs async::TaskSet as a complete type.
// Destroying the set cancels and joins the background children still going.
SubagentTool::~SubagentTool() = default;

ToolDefinition SubagentTool::definition() const {
    // Built on the first call and then copied; initialization of a local static is safe across
    // threads.
    static const ToolDefinition kDefinition = subagent_tool_definition();
    return kDefinition;
}

// The first three checks apply to both modes, and the rest to fork mode alone. The first one also
// proves that `arguments` is an object, which the later lookups count on.
Result<void> SubagentTool::validate(const nlohmann::json& arguments, const tool::ToolContext&) const {
    if (!is_string(arguments, "prompt")) return std::unexpected(invalid("missing string `prompt`"));
    // Only the boolean true asks for a background run here; a string "true" does not compare
    // equal.
    if (arguments.is_object() && arguments.contains("run_in_background") && arguments["run_in_background"] == true &&
        !config_.task_manager) {
        return std::unexpected(invalid("run_in_background requires AgentConfig.task_manager"));
    }
    if (is_string(arguments, "subagent_type")) {
        const auto& type = arguments["subagent_type"].get_ref<const std::string&>();
        if (!agents_.find(type)) {
            std::string names;
            // The separator goes before each name but the first, so two names read "a, b". The
            // list lets the model correct its choice.
            for (const auto& name : agents_.names()) names += (names.empty() ? "" : ", ") + name;
            return std::unexpected(invalid(fmt::format("unknown subagent_type `{}`. Available agents: {}", type, names)));
        }
    }
    // An absent or different `mode` means agent mode, which needs none of the checks below.
    if (!string_equals(arguments, "mode", "fork")) return {};
    if (string_equals(arguments, "isolation", "worktree"))
        return std::unexpected(invalid("worktree isolation is only supported in agent mode"));
    const auto forks = arguments.find("forks");
    if (forks == arguments.end() || !forks->is_array()) return std::unexpected(invalid("fork mode requires `forks` array"));
    if (forks->empty()) return std::unexpected(invalid("fork mode requires at least one fork entry"));
    // One bad entry refuses the whole call, where collect_fork_lenses would skip it. The index
    // counts from zero, so a fault in the second entry is reported as fork[1].
    for (std::size_t i = 0; i < forks->size(); ++i) {
        const auto& entry = (*forks)[i];
        for (const char* key : {"lens", "system_prompt", "task"}) {
            if (!is_string(entry, key)) return std::unexpected(invalid(fmt::format("fork[{}] missing `{}`", i, key)));
        }
    }
    return {};
}

Result<tool::PermissionDecision> SubagentTool::check_permission(const nlohmann::json& arguments,
                                                                const tool::ToolContext&) const {
    // Fork mode and agent runs without a worktree are allowed without asking; only an isolated
    // agent run goes on to the trust and sandbox question.
    if (string_equals(arguments, "mode", "fork") || !string_equals(arguments, "isolation", "worktree"))
        return tool::PermissionDecision::allow();
    // No reason means there is nothing to ask about, and the run is allowed below.
    if (auto reason = isolated_run_ask_reason(config_.project_trust->is_trusted(), sandbox::Sandbox::here()))
        return tool::PermissionDecision::ask(std::move(*reason));
    return tool::PermissionDecision::allow();
}

Result<nlohmann::json> SubagentTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    // Everything except an exact "fork" goes to agent mode, background launches included.
    if (!string_equals(arguments, "mode", "fork")) return run_agent_mode_subagent(*this, context, arguments);

    const auto forks = arguments.find("forks");
    // Checked again because execute can be called without validate, as the tests do.
    if (forks == arguments.end() || !forks->is_array()) return std::unexpected(invalid("fork mode requires `forks` array"));
    const auto lenses = collect_fork_lenses(forks->get_ref<const nlohmann::json::array_t&>());
    // Reached when every entry was dropped as unusable; a mix of good and bad entries goes on with
    // the good ones.
    if (lenses.empty())
        return std::unexpected(invalid("fork mode requires at least one lens with `lens`, `system_prompt`, and `task`"));
    // Without a conversation the history is null, which the lenses treat as empty. The call's stop
    // and the usage ledger go along, so one stop reaches every lens and their spending lands in
    // the configured ledger.
    const ForkContext fork{provider_, tools_, context.conversation ? context.conversation->get() : nullptr, context.stop,
                           config_.child_usage};
    // Returns only after all the lens jobs have been joined.
    auto outcomes = run_forked_subagents(fork, lenses);
    // A stop during the run discards even the lenses that did finish; otherwise the caller would
    // see cut-off lenses as ordinary failures.
    if (context.stop.stop_requested()) return std::unexpected(AgentError::cancelled());
    // `lens_count` is the number of usable entries and equals the length of `results`, so it can
    // be smaller than the `forks` array given to execute.
    return nlohmann::json{{"mode", "fork"}, {"lens_count", lenses.size()}, {"results", collect_fork_results(outcomes)}};
}

void register_subagent_tool(tool::ToolRegistry& registry, std::shared_ptr<const provider::ModelProvider> provider,
                            const runtime::AgentConfig& config, const PluginAgentLoader& load_plugin_agents) {
    // Plugin agents have to be added before the tool is built, since the registry of agents is
    // moved into it.
    auto agents = builtin_agent_registry();
    if (config.plugin_registry && load_plugin_agents) {
        // A component that fails to load is only logged; the tool is still registered with the
        // agents that did load.
        for (const auto& failure : load_plugin_agents(agents)) {
            trace::warn("orvik_agent::subagent", "failed to load plugin subagent component", {{"error", failure}});
        }
    }
    // The tool takes its copy of `registry` before it is added itself, so that copy does not gain
    // this tool. Tools registered afterwards are missing from it too, which makes the order of
    // registration matter.
    auto tool = std::make_shared<const SubagentTool>(config.clone(), registry, std::move(provider), std::move(agents));
    // A fixed schema: it compiles or the program is broken, which the registration test shows.
    (void)tool::register_tool(registry, std::move(tool));
}

}  // namespace orvik::subagents
