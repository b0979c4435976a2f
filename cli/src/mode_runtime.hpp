// The set-up the modes that run turns share: the runtime and its provider, built from what start-up handed over.
#pragma once

#include <atomic>

#include <expected>
#include <memory>
#include <optional>

#include "command_line.hpp"
#include "config/file_config.hpp"
#include "error_report.hpp"
#include "executor/approval.hpp"
#include "frontend/runtime.hpp"
#include "provider/traits.hpp"
#include "setup_wizard.hpp"
#include "trust/project_trust.hpp"

namespace orvik::cli {

// What start-up hands a mode: the parsed options, the merged configuration and the trust decision.
// The referenced options and configuration outlive the mode.
struct ModeInputs {
    const SharedOptions& options;
    const config::FileConfig& config;
    // What the end-of-session diagnostics pass reads: the merged configuration
    // with the filing settings of the user's own file.
    const config::FileConfig& diagnostics_config;
    trust::ProjectTrustPtr trust;
    // The setup wizard's answers when it ran; else the options and the configuration name the provider.
    std::optional<SetupResult> setup;
    std::shared_ptr<executor::ApprovalHandler> approval_handler;
    // The project as start-up found it (StartupConfig::inventory).
    frontend::ProjectInventory inventory;
};

// Where one mode's set-up differs from another's.
struct ModeTraits {
    // A one-shot run on the mock says so, and its one answer is a placeholder reply.
    bool placeholder_on_mock = false;
    // A session that waits for its first prompt collects git status during set-up.
    bool waits_for_prompt = false;
    // Raised by the daemon when its client has said it is leaving; set before the sub-agents
    // are registered, so their copies of the configuration share it.
    std::shared_ptr<const std::atomic<bool>> client_leaving;
};

// What a mode's loop runs its turns with: the runtime and its provider, and what
// of start-up the loop and the end-of-session pass still read. set_up_mode builds it.
struct ModeRuntime {
    frontend::FrontendRuntime rt;
    std::shared_ptr<const provider::ModelProvider> provider;
    // The provider is the mock (the daemon says so on its first turn).
    bool mock = false;
    const SharedOptions& options;
    const config::FileConfig& config;
    const config::FileConfig& diagnostics_config;
    trust::ProjectTrustPtr trust;
};

// The runtime for the working directory with the approval handler and, unless
// diagnostics are off, the failure log; then the provider, its key redacted
// from memories and failure records, the sub-agents on it and the prompt
// assembled over the final tool set.
std::expected<ModeRuntime, CliError> set_up_mode(ModeInputs inputs, ModeTraits traits);

// The end-of-session diagnostics pass over the session's failure log.
void run_diagnostics_pass(const ModeRuntime& mode);

// Says on standard error that no real model answers.
void note_mock_provider();

}  // namespace orvik::cli
