// Provider and agent runtime for the modes that run turns, built from the command line and the configuration.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "command_line.hpp"
#include "config/file_config.hpp"
#include "error_report.hpp"
#include "executor/approval.hpp"
#include "frontend/runtime.hpp"
#include "provider/selection.hpp"
#include "runtime/agent_config.hpp"
#include "setup_wizard.hpp"
#include "tool/registry.hpp"
#include "trust/project_trust.hpp"

namespace orvik::cli {

// What start-up hands a mode: the parsed options, the merged configuration and the trust decision.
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
    // What start-up began (StartupConfig::started).
    frontend::StartedWork started;
};

provider::ConfigOverrides shared_options_to_overrides(const SharedOptions& options);

// The frontend runtime for the working directory, its configuration holding
// `approval_handler`, `trust` and, unless diagnostics are off, the failure log.
// `started` is what start-up began, taken over where it fits the project.
std::expected<frontend::FrontendRuntime, CliError> build_runtime_from_options(
    const SharedOptions& options, const config::FileConfig& config, const trust::ProjectTrustPtr& trust,
    std::shared_ptr<executor::ApprovalHandler> approval_handler, frontend::StartedWork started = {});

std::expected<provider::ResolvedProvider, CliError> resolve_provider_from_options(const SharedOptions& options,
                                                                                  const config::FileConfig& config);
std::expected<provider::ResolvedProvider, CliError> build_provider_from_setup(const SetupResult& setup);

// Tells the runtime (for learned memories) and its failure log the provider's key, so neither stores it.
void redact_provider_key(frontend::FrontendRuntime& rt, const provider::ResolvedProvider& resolved);

}  // namespace orvik::cli
