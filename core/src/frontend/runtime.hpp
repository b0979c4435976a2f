// The frontend runtime: the agent configuration and every service built for a working directory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/file_config.hpp"
#include "diagnostics/failure_log.hpp"
#include "frontend/project_inventory.hpp"
#include "memory/store.hpp"
#include "prompt/assembly.hpp"
#include "prompt/project_context.hpp"
#include "provider/traits.hpp"
#include "runtime/agent_config.hpp"
#include "tool/registry.hpp"
#include "trust/project_trust.hpp"

namespace orvik::frontend {

// What a front end runs sessions with. Built once per mode by
// build_frontend_runtime from the project inventory start-up took; then
// register_subagents and assemble_prompt are called once, in that order,
// before the first session is created from `config`. The services inside
// `config` are shared handles that outlive the runtime as long as a session's
// copy holds them.
//
// A one-shot run reads:
//   auto rt = build_frontend_runtime(overrides, file, approval, trust, std::move(inventory));
//   rt->register_subagents(provider); rt->assemble_prompt();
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

    // The active plugins' prompt sections, read while they were applied; assemble_prompt takes them.
    std::unique_ptr<prompt::PromptAssembly> plugin_sections = std::make_unique<prompt::PromptAssembly>();

    // Registers the `subagent` tool with a second reference to the provider.
    Result<void> register_subagents(std::shared_ptr<const provider::ModelProvider> provider);
    // Assembles the system prompt over the final tool set (after register_subagents), once:
    // the built-in sections, the project context, the plugin sections, then the `mcp` one.
    void assemble_prompt();
};

// The start-up git status runs on the repository the trust review read, named
// to git explicitly, or not at all (GIT_DIR from the environment aside: git goes there).
void aim_at_reviewed_repository(prompt::GitStatusOptions& git, const std::optional<trust::ReviewedRepository>& reviewed);

// How the project's start-up `git status` runs under `trust` with the session
// environment `env`: the one decision, asked by the runtime and by start-up,
// which starts git early for the answer it expects and hands the run over.
prompt::GitStatusOptions project_git_status_options(const std::filesystem::path& root, const trust::ProjectTrust& trust,
                                                    std::map<std::string, std::string> env);

// Builds the runtime for the working directory of `overrides` (else the
// process's) and the project `inventory` found there, taking over what it
// began (git status when it is the run that would start here, the memory's
// loading). `file` is already merged as `project_trust` says (null: no
// decision, untrusted); git runs with its guard and the session environment.
// Blocks while it reads files. Fails when the current directory is needed and
// unreadable, and refuses a decision made for another root than the inventory's.
Result<FrontendRuntime> build_frontend_runtime(const runtime::ConfigOverrides& overrides,
                                               const config::FileConfig& file,
                                               std::shared_ptr<executor::ApprovalHandler> approval_handler,
                                               trust::ProjectTrustPtr project_trust, ProjectInventory inventory);

// "orvik · <dir> · <label or instruction file>", leaving out missing parts and "?".
std::string session_header_line(const std::optional<std::string>& label,
                                const std::optional<std::filesystem::path>& path,
                                const prompt::ProjectContext& context);

}  // namespace orvik::frontend
