// Provider and agent runtime for the modes that run turns, built from the command line and the configuration.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "command_line.hpp"
#include "error_report.hpp"
#include "frontend/runtime.hpp"
#include "frontend/provider_selection.hpp"
#include "runtime/agent_config.hpp"
#include "setup_wizard.hpp"
#include "tool/registry.hpp"
#include "trust/project_trust.hpp"

namespace orvik::cli {

frontend::ConfigOverrides shared_options_to_overrides(const SharedOptions& options);

// The frontend runtime for the working directory, its configuration holding
// `approval_handler`, `trust` and, unless diagnostics are off, the failure log.
// `started` is what start-up began, taken over where it fits the project.
std::expected<frontend::FrontendRuntime, CliError> build_runtime_from_options(
    const SharedOptions& options, const config::FileConfig& config, const trust::ProjectTrustPtr& trust,
    std::shared_ptr<executor::ApprovalHandler> approval_handler, frontend::StartedWork started = {});

std::expected<frontend::ResolvedProvider, CliError> resolve_provider_from_options(const SharedOptions& options,
                                                                                  const config::FileConfig& config);
std::expected<frontend::ResolvedProvider, CliError> build_provider_from_setup(const SetupResult& setup);

// Tells the runtime (for learned memories) and its failure log the provider's key, so neither stores it.
void redact_provider_key(frontend::FrontendRuntime& rt, const frontend::ResolvedProvider& resolved);

}  // namespace orvik::cli
