// AgentConfig: defaults, settings from the command line and files, validation.
#include "runtime/agent_config.hpp"

#include <algorithm>
#include <limits>

#include "compaction/summary.hpp"
#include "runtime/child_usage.hpp"
#include "config/file_config.hpp"
#include "executor/settings.hpp"
#include "hooks/hook.hpp"
#include "platform/env.hpp"
#include "prompt/assembly.hpp"
#include "trust/project_trust.hpp"

namespace orvik::runtime {

// Builds an agent's configuration in layers and hands the executor its part of it. Construction
// sets plain member defaults, defaults() adds the process's directory, environment and service
// objects, and from_settings() lays the file and command-line values on top. Nothing here checks
// limits while building, so a caller has to run validate() on the finished configuration.
// Environments are filtered for secrets both when a session's is built and when the executor
// settings are taken.
AgentConfig::AgentConfig() : project_trust(std::make_shared<const trust::ProjectTrust>()) {}
AgentConfig::AgentConfig(const AgentConfig&) = default;
AgentConfig::AgentConfig(AgentConfig&&) noexcept = default;
AgentConfig& AgentConfig::operator=(const AgentConfig&) = default;
AgentConfig& AgentConfig::operator=(AgentConfig&&) noexcept = default;
AgentConfig::~AgentConfig() = default;

// With the default policy attempt 3 gives 500 * 4 = 2000 ms, and attempt 6 gives 500 * 32 = 16000,
// cut to 10000. Attempt 0 is treated as attempt 1.
std::uint64_t RetryPolicy::delay_ms(std::uint64_t attempt) const {
    // Shifting a 64-bit value by 64 or more is undefined, so the exponent stops at 63.
    const std::uint64_t exponent = std::min<std::uint64_t>(attempt == 0 ? 0 : attempt - 1, 63);
    const std::uint64_t factor = std::uint64_t{1} << exponent;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Compares by division because the product itself could wrap round to a short delay. A zero
    // base skips the division and gives a delay of 0.
    const std::uint64_t scaled = base_delay_ms != 0 && factor > max / base_delay_ms ? max : base_delay_ms * factor;
    return std::min(scaled, max_delay_ms);
}

EnvMap session_env_whitelist() { return platform::inherited_session_env(); }

AgentConfig AgentConfig::defaults() {
    AgentConfig config;
    std::error_code ec;
    // The error_code overload reports an unreadable directory without throwing.
    config.cwd = std::filesystem::current_path(ec);
    if (ec) config.cwd = ".";
    config.env = session_env_whitelist();
    config.hooks = std::make_shared<const hooks::HookRegistry>();
    config.compaction_strategy = std::make_shared<const compaction::SummaryCompaction>(
        800000, 12, std::chrono::system_clock::now, config.max_tool_result_chars);
    // Each call makes a new tally; copies of the configuration then share it, so what they record
    // adds up in one place.
    config.child_usage = std::make_shared<ChildUsage>();
    return config;
}

AgentConfig AgentConfig::from_settings(const ConfigOverrides& overrides, const config::FileConfig& file,
                                       std::shared_ptr<executor::ApprovalHandler> approval_handler) {
    AgentConfig config = defaults();
    if (overrides.cwd) {
        // Made absolute once, here, without resolving links or dot-dot: the path
        // rules of the tools compare absolute arguments against it.
        std::error_code ec;
        auto absolute = std::filesystem::absolute(*overrides.cwd, ec);
        config.cwd = ec ? *overrides.cwd : std::move(absolute);
    }
    // Tests whether a value is present, not whether it is non-zero: an override of 0 still beats
    // the file and is left for validate() to reject.
    if (overrides.max_iterations) {
        config.max_iterations = overrides.max_iterations;
    } else if (file.agent && file.agent->max_iterations) {
        config.max_iterations = file.agent->max_iterations;
    }
    config.validate_tool_schemas = !overrides.no_validate_schema;
    config.approval_handler = std::move(approval_handler);
    // Replaces the environment set by defaults(); session_env starts again from the inherited
    // variables.
    config.env = session_env(file);
    return config;
}

EnvMap session_env(const config::FileConfig& file) {
    EnvMap env = session_env_whitelist();
    if (file.env) {
        // A name in the file replaces the inherited value; a plain insert would keep the old one.
        for (const auto& [name, value] : *file.env) env.insert_or_assign(name, value);
    }
    // Provider and service keys never reach a child process, even when the env table names them.
    return platform::without_secrets(std::move(env));
}

Result<void> AgentConfig::validate() const {
    auto fail = [](const char* text) { return std::unexpected(AgentError::config(text)); };
    // An unset limit passes; only an explicit 0 is refused.
    if (max_iterations && *max_iterations == 0) return fail("max_iterations must be greater than 0");
    if (tool_concurrency_limit == 0) return fail("tool_concurrency_limit must be greater than 0");
    if (max_file_read_bytes == 0) return fail("max_file_read_bytes must be greater than 0");
    if (max_tool_result_chars == 0) return fail("max_tool_result_chars must be greater than 0");
    if (token_budget) {
        if (token_budget->max_tokens == 0) return fail("token_budget.max_tokens must be greater than 0");
        if (token_budget->compact_at_tokens == 0) return fail("token_budget.compact_at_tokens must be greater than 0");
        // Equality is allowed: compacting at 100 with a maximum of 100 passes, at 101 it fails.
        if (token_budget->compact_at_tokens > token_budget->max_tokens) {
            return fail("token_budget.compact_at_tokens cannot exceed max_tokens");
        }
    }
    return {};
}

executor::ToolCallSettings AgentConfig::tool_call_settings() const {
    executor::ToolCallSettings settings;
    settings.cwd = cwd;
    settings.project_root = project_root;
    // Filtered again because env is a public field that may have been assigned since session_env
    // built it.
    settings.env = platform::without_secrets(env);
    // Clamped before narrowing: a bare cast would turn 4294967296 into 0, a limit that validate()
    // refuses.
    settings.tool_concurrency_limit = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(tool_concurrency_limit, std::numeric_limits<std::uint32_t>::max()));
    settings.tool_timeout_ms = tool_timeout_ms;
    settings.max_file_read_bytes = max_file_read_bytes;
    settings.validate_tool_schemas = validate_tool_schemas;
    settings.permission_rules = permission_rules;
    // Copies the handle, so the executor asks the same handler as this configuration.
    settings.approval_handler = approval_handler;
    settings.failure_recorder = failure_recorder;
    return settings;
}

}  // namespace orvik::runtime
