// Start-up's decisions: what asks for trust, the answer, the merge and sandbox by it, and when git status starts.
#include "frontend/startup_decision.hpp"

#include <algorithm>
#include <cstdint>

#include "frontend/runtime.hpp"
#include "frontend/tool_registration.hpp"
#include "mcp/manager.hpp"
#include "places/layout.hpp"
#include "plugins/registry.hpp"
#include "runtime/agent_config.hpp"
#include "sandbox/sandbox.hpp"
#include "trust/config_review.hpp"
#include "trust/git_review.hpp"

namespace orvik::frontend {
namespace {

// How much a confined command may take; the --config file it hides comes from places::set_config_file.
sandbox::SandboxSettings sandbox_settings(const config::FileConfig& config) {
    sandbox::SandboxSettings settings;
    // No data at all would let nothing start: 0 keeps the default.
    if (config.agent && config.agent->sandbox_data_limit_mb.value_or(0) > 0)
        settings.data_limit_bytes =
            std::min<std::uint64_t>(*config.agent->sandbox_data_limit_mb, UINT64_MAX >> 20) * sandbox::kMiB;
    return settings;
}

}  // namespace

StartupDecision decide_startup(const std::optional<config::FileConfig>& user, ProjectInventory& inventory,
                               const StartupRequest& request) {
    const auto tools = builtin_tool_names();
    const auto& project = inventory.config;
    // The configuration and the sandbox's settings follow from the answer alone: set for the
    // decision git status starts ahead of, they are the final one's whenever the answer is the same.
    struct Configured {
        bool trusted;
        config::FileConfig config;
    };
    std::optional<Configured> configured;
    const auto configure_for = [&](bool trusted) -> const config::FileConfig& {
        if (!configured || configured->trusted != trusted) {
            configured.emplace(trusted, trust::merge_with_trust(user, project, trusted, tools));
            sandbox::configure_sandbox(sandbox_settings(configured->config));
        }
        return configured->config;
    };

    trust::TrustRequest gate;
    gate.record_path = request.record_path;
    gate.digest_cache_path = request.digest_cache_path;
    gate.trusted_by_environment = request.trusted_by_environment;
    gate.prompt = request.prompt;
    if (inventory.root) {
        const auto& root = *inventory.root;
        const auto& git = *inventory.git_review;
        gate.project_root = root;
        gate.git = trust::review_state(git);
        gate.git_watch = inventory.git_watch;

        // Everything in the project that takes effect only when trusted.
        if (auto subject = trust::project_config_subject(places::project_config_file(root), user, project, tools))
            gate.subjects.push_back(std::move(*subject));
        const auto& shown = inventory.git_env_review ? *inventory.git_env_review : git;
        for (auto& subject : shown.subjects()) gate.subjects.push_back(std::move(subject));

        // git's time-out runs from its start, so it starts before the decision only where no
        // question can keep the person first, and then for the decision that must follow:
        // the environment's trust, else untrusted (no answer is asked for or recorded).
        // A trust recorded for the project most likely still holds, and then the runtime starts
        // git without the guard: a guarded run now would only be thrown away, after costing a sandbox.
        const bool recorded = !request.trusted_by_environment && request.record_path &&
                              trust::recorded_state(*request.record_path, root, {}) == trust::RecordState::Differs;
        bool may_start = request.start_git_status && !recorded;
        const bool expected = request.trusted_by_environment;
        const auto start_git = [&] {
            if (!may_start) return;
            may_start = false;
            // It may run confined: the sandbox is set for the expected decision before it starts.
            const auto& merged = configure_for(expected);
            const trust::ProjectTrust decision(root, expected, gate.git);
            auto options = project_git_status_options(root, decision, runtime::session_env(merged));
            if (options.run) inventory.git_status = prompt::StartedGitStatus::start(root, std::move(options));
        };
        if (!request.prompt || request.trusted_by_environment) start_git();
        if (inventory.mcp_servers) {
            for (auto& subject : mcp::mcp_trust_subjects(*inventory.mcp_servers, inventory.mcp_file()))
                gate.subjects.push_back(std::move(subject));
        }
        // Plugins behind a link are never loaded, so they ask for nothing.
        if (inventory.plugin_coverage) {
            auto coverage = std::move(*inventory.plugin_coverage);
            inventory.plugin_coverage.reset();
            for (auto& subject : plugin::plugin_trust_subjects(*inventory.plugins, inventory.cwd, std::move(coverage)))
                gate.subjects.push_back(std::move(subject));
        }
        // Nothing asks: the decision is made without a question.
        if (gate.subjects.empty()) start_git();
    }
    auto outcome = trust::decide(gate);
    // The settings git started with are this decision's, unless a trust was recorded meanwhile
    // (the runtime then drops that run, its options being another decision's, and starts its own).
    configure_for(outcome.trust->is_trusted());
    return StartupDecision{std::move(configured->config), std::move(outcome.trust), std::move(outcome.notice)};
}

}  // namespace orvik::frontend
