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
#include "setup_wizard.hpp"
#include "trust/project_trust.hpp"

namespace orvik::cli {

std::expected<void, CliError> run_one_shot(std::string prompt, const SharedOptions& options,
                                           const config::FileConfig& config, const trust::ProjectTrustPtr& trust,
                                           std::shared_ptr<executor::ApprovalHandler> approval_handler,
                                           std::optional<SetupResult> setup);

std::expected<void, CliError> run_repl(std::optional<SetupResult> setup, const SharedOptions& options,
                                       const config::FileConfig& config, const trust::ProjectTrustPtr& trust,
                                       std::shared_ptr<executor::ApprovalHandler> approval_handler);

std::expected<void, CliError> run_serve(const SharedOptions& options, const config::FileConfig& config,
                                        const trust::ProjectTrustPtr& trust);

}  // namespace orvik::cli
