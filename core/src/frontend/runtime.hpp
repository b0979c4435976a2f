// The frontend runtime: the agent configuration and every service built for a working directory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/file_config.hpp"
#include "diagnostics/failure_log.hpp"
#include "memory/store.hpp"
#include "prompt/assembly.hpp"
#include "prompt/project_context.hpp"
#include "provider/traits.hpp"
#include "runtime/agent_config.hpp"
#include "tool/registry.hpp"
#include "trust/project_trust.hpp"

namespace orvik::frontend {

// What a front end runs sessions with. Built once per mode by
// build_frontend_runtime; then register_subagents and refresh_prompt_assembly
// are called once, in that order, before the first session is created from
// `config`. The services inside `config` are shared handles that outlive the
// runtime as long as a session's copy holds them.
//
// A one-shot run reads:
//   auto rt = build_frontend_runtime(overrides, file, approval, trust);
//   rt->register_subagents(provider); rt->refresh_prompt_assembly();
//   auto session = runtime::AgentSession::create(std::move(rt->config));
//   auto turn = runtime::start_turn_stream(*session, provider, rt->tools, prompt);
//   while (auto item = turn->next()) ...   // events, or one final error
struct FrontendRuntime {
    runtime::AgentConfig config;
    tool::ToolRegistry tools;
    std::optional<std::filesystem::path> project_root;
    // The root whose `.orvik` keeps the memories and the failure log
    // (frontend::project_state); none: the per-user folders keep them.
    std::optional<std::filesystem::path> state_root;
    // The instruction file, and git status once collected: the first prompt waits for git,
    // the rest of start-up does not. Never null.
    std::shared_ptr<const prompt::PendingProjectContext> project_context =
        std::make_shared<const prompt::PendingProjectContext>();
    // The memory store opened for the project (or the user's memory without one).
    memory::MemoryStorePtr memory_store;
    // Where the failure log lives, once the front end installed it; absent when diagnostics are off.
    std::optional<diagnostics::DiagnosticsPaths> diagnostics;
    // Keys the configuration, the command line or the provider hold, kept out of learned memories.
    std::vector<std::string> secrets;

    // Registers the `subagent` tool with a second reference to the provider.
    Result<void> register_subagents(std::shared_ptr<const provider::ModelProvider> provider);
    // Rebuilds the prompt assembly from the current tools and context (after register_subagents).
    void refresh_prompt_assembly();
};

// What start-up began before the runtime is built, each taken over only
// when it fits the project the runtime is built for.
struct StartedWork {
    // A git status run, taken when it has the project's root and the options
    // git would get here; otherwise dropped and git starts anew.
    std::optional<prompt::StartedGitStatus> git_status;
    // The registry start-up's trust step read, used when it is of the
    // project's plugins folder; otherwise the plugins are discovered here.
    std::shared_ptr<plugin::PluginRegistry> plugins;
    // The project's memory, loading (frontend::start_loading_memory).
    memory::MemoryStorePtr memory;
};

// The start-up git status runs on the repository the trust review read, named
// to git explicitly, or not at all (GIT_DIR from the environment aside: git goes there).
void aim_at_reviewed_repository(prompt::GitStatusOptions& git, const std::optional<trust::ReviewedRepository>& reviewed);

// Builds the runtime for the working directory of `overrides` (else the
// process's). `file` is already merged as `project_trust` says; git runs with
// its guard and the session environment. Blocks while it reads files. Fails
// when the current directory is needed and unreadable.
Result<FrontendRuntime> build_frontend_runtime(const runtime::ConfigOverrides& overrides,
                                               const config::FileConfig& file,
                                               std::shared_ptr<executor::ApprovalHandler> approval_handler,
                                               trust::ProjectTrustPtr project_trust, StartedWork started = {});

// The built-in sections for the configuration and a registry snapshot, then the project context sections.
prompt::PromptAssemblyPtr assemble_prompt(const runtime::AgentConfig& config, const tool::ToolRegistry& tools,
                                          std::shared_ptr<const prompt::PendingProjectContext> context);

// "orvik · <dir> · <label or instruction file>", leaving out missing parts and "?".
std::string session_header_line(const std::optional<std::string>& label,
                                const std::optional<std::filesystem::path>& path,
                                const prompt::ProjectContext& context);

}  // namespace orvik::frontend
