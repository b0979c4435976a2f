// The three modes that run turns: one-shot prompt, chat loop and JSON-line daemon.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "command_line.hpp"
#include "config/file_config.hpp"
#include "error_report.hpp"
#include "executor/approval.hpp"
#include "frontend/runtime.hpp"
#include "prompt/project_context.hpp"
#include "setup_wizard.hpp"
#include "trust/project_trust.hpp"

namespace orvik::cli {

// `diagnostics_config` is what the end-of-session diagnostics pass reads: the
// merged configuration with the filing settings of the user's own file.
// `started` is what start-up began (StartupConfig::started).
std::expected<void, CliError> run_one_shot(std::string prompt, const SharedOptions& options,
                                           const config::FileConfig& config, const trust::ProjectTrustPtr& trust,
                                           std::shared_ptr<executor::ApprovalHandler> approval_handler,
                                           std::optional<SetupResult> setup,
                                           const config::FileConfig& diagnostics_config,
                                           frontend::StartedWork started = {});

std::expected<void, CliError> run_repl(std::optional<SetupResult> setup, const SharedOptions& options,
                                       const config::FileConfig& config, const trust::ProjectTrustPtr& trust,
                                       std::shared_ptr<executor::ApprovalHandler> approval_handler,
                                       const config::FileConfig& diagnostics_config,
                                       frontend::StartedWork started = {});

std::expected<void, CliError> run_serve(const SharedOptions& options, const config::FileConfig& config,
                                        const trust::ProjectTrustPtr& trust, frontend::StartedWork started = {});

}  // namespace orvik::cli
