// The settings and service handles of one agent, with their defaults, overrides and checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/cancellation_token.hpp"
#include "prompt/profile.hpp"
#include "runtime/services.hpp"

// Held by pointer or named in declarations only: the files that use them
// include them, the many that only pass a configuration along do not.
namespace orvik::async {
class Clock;
}
namespace orvik::compaction {
class CompactionStrategy;
}
namespace orvik::config {
struct FileConfig;
}
namespace orvik::executor {
struct PermissionRule;
struct ToolCallSettings;
class ApprovalHandler;
class ToolFailureRecorder;
}  // namespace orvik::executor
namespace orvik::hooks {
class HookRegistry;
}
namespace orvik::prompt {
class PromptAssembly;
}
namespace orvik::trust {
class ProjectTrust;
}

namespace orvik::runtime {

class ChildUsage;

using EnvMap = std::map<std::string, std::string>;

// The hard budget of the history's token estimate, and where compaction starts.
struct TokenBudget {
    std::uint64_t max_tokens = 0;
    std::uint64_t compact_at_tokens = 0;
};

struct RetryPolicy {
    std::uint64_t max_retries = 3;
    std::uint64_t base_delay_ms = 500;
    std::uint64_t max_delay_ms = 10000;

    // The delay before retry number `attempt` (from 1): base * 2^(attempt-1),
    // saturating, capped at max_delay_ms.
    std::uint64_t delay_ms(std::uint64_t attempt) const;
};

// The command-line values that win over the configuration files.
struct ConfigOverrides {
    std::optional<std::filesystem::path> cwd;
    std::optional<std::uint64_t> max_iterations;
    bool no_validate_schema = false;
};

// The memory store with the limits of the relevant-memories reminder.
struct MemoryRuntime {
    std::shared_ptr<const MemorySource> store;
    std::size_t max_memories = 5;
    double min_score = 0.1;
};

// The skill registry with the limit of the skill reminder.
struct SkillDiscovery {
    std::shared_ptr<const prompt::SkillSource> skills;
    std::size_t max_skills = 3;
};

// Plain data plus shared handles: copying a configuration copies the values
// and shares every handle (hooks, cancellation token, prompt assembly and all
// services), so a copy stops together with its original unless it is given a
// token of its own. Owned by a session; copied for every tool call and sub-agent.
struct AgentConfig {
    std::filesystem::path cwd;
    std::filesystem::path project_root;  // as in tool::ToolContext
    EnvMap env;
    std::optional<std::uint64_t> max_iterations;
    std::optional<TokenBudget> token_budget;
    std::optional<std::uint64_t> tool_timeout_ms;
    std::optional<std::string> system_prompt;
    std::shared_ptr<prompt::PromptAssembly> prompt_assembly;
    prompt::PromptProfile prompt_profile = prompt::PromptProfile::Minimal;
    prompt::TaskPath task_path = prompt::TaskPath::Standard;
    std::optional<std::vector<executor::PermissionRule>> permission_rules;
    bool validate_tool_schemas = true;
    std::uint64_t tool_concurrency_limit = 10;
    std::uint64_t max_file_read_bytes = 52428800;
    std::uint64_t max_tool_result_chars = 50000;
    std::uint64_t max_tool_result_total_chars = 300000;
    RetryPolicy retry_policy;
    std::shared_ptr<const hooks::HookRegistry> hooks;
    async::CancellationToken cancellation;
    std::shared_ptr<const compaction::CompactionStrategy> compaction_strategy;
    std::shared_ptr<SessionStore> session_store;
    std::shared_ptr<executor::ToolFailureRecorder> failure_recorder;
    std::shared_ptr<executor::ApprovalHandler> approval_handler;
    std::shared_ptr<tasks::TaskManager> task_manager;
    std::shared_ptr<const prompt::SkillSource> skill_registry;
    std::shared_ptr<plugin::PluginRegistry> plugin_registry;
    std::shared_ptr<const MemoryRuntime> memory_runtime;
    std::shared_ptr<const SkillDiscovery> skill_discovery;
    std::shared_ptr<mcp::McpManager> mcp_manager;
    // The user's trust decision for the project, made once at start-up.
    std::shared_ptr<const trust::ProjectTrust> project_trust;  // untrusted by default
    // The clock the retry back-off waits on, the steady clock when empty; tests put a fake here.
    std::shared_ptr<const async::Clock> clock;
    // What sub-agents spend, for the turn cost of the session that started them.
    std::shared_ptr<ChildUsage> child_usage;
    // Raised by the front end once its client has said it is leaving (the daemon's quit or
    // end of input held during a run): a model request that then times out is not sent
    // again, so the run ends at its first time-out. A request that is answering runs on.
    std::shared_ptr<const std::atomic<bool>> client_leaving;

    // Every value at its default and the project untrusted. The special members
    // are out of line, where the types behind the pointers above are complete.
    AgentConfig();
    AgentConfig(const AgentConfig&);
    AgentConfig(AgentConfig&&) noexcept;
    AgentConfig& operator=(const AgentConfig&);
    AgentConfig& operator=(AgentConfig&&) noexcept;
    ~AgentConfig();

    // The built-in defaults; the working directory is the process's, "." when unreadable.
    static AgentConfig defaults();
    // Defaults adjusted by the command line and the merged configuration file.
    static AgentConfig from_settings(const ConfigOverrides& overrides, const config::FileConfig& file,
                                     std::shared_ptr<executor::ApprovalHandler> approval_handler);

    // The first broken limit as a Config error ("max_iterations must be greater than 0", ...).
    Result<void> validate() const;
    AgentConfig clone() const { return *this; }

    // What the tool executor takes from this configuration.
    executor::ToolCallSettings tool_call_settings() const;
};

// The variables a session inherits from this process for its child processes.
EnvMap session_env_whitelist();
// A session's child environment: the whitelist with `file`'s [env] laid over it, without secrets.
EnvMap session_env(const config::FileConfig& file);

}  // namespace orvik::runtime
