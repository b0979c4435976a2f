// Provider and agent runtime for the modes that run turns, built from the command line and the configuration.
#pragma once

#include "command_line.hpp"
#include "error_report.hpp"
#include "provider/selection.hpp"
#include "runtime/agent_config.hpp"
#include "setup_wizard.hpp"
#include "tool/registry.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

namespace orvik::cli {

// What a mode owns for its turns: the agent configuration (with the approval
// handler it was given), the tool registry and the project root it was built for.
struct ModeRuntime {
    runtime::AgentConfig config;
    tool::ToolRegistry tools;
    std::filesystem::path root;
};

provider::ConfigOverrides shared_options_to_overrides(const SharedOptions& options);

std::expected<ModeRuntime, CliError> build_runtime_from_options(
    const SharedOptions& options, const config::FileConfig& config,
    std::shared_ptr<executor::ApprovalHandler> approval_handler);

std::expected<provider::ResolvedProvider, CliError> resolve_provider_from_options(const SharedOptions& options,
                                                                                  const config::FileConfig& config);
provider::ResolvedProvider build_provider_from_setup(const SetupResult& setup);

// "orvik · <root folder> · <label>", parts that are missing or "?" left out.
std::string session_header_line(const std::optional<std::string>& label, const std::filesystem::path& root);

}  // namespace orvik::cli
