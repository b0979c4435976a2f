// The PowerShell tool: one command run by pwsh (or powershell) after a UTF-8 preamble, each output line
// reported as progress.
#pragma once

#include <string>

#include "tool/tool.hpp"
#include "trust/project_trust.hpp"

namespace orvik::shell_tools {

// Sets PowerShell's input and output encodings to UTF-8 before the command.
inline constexpr std::string_view kUtf8Preamble =
    "$OutputEncoding = [System.Text.UTF8Encoding]::new($false); [Console]::InputEncoding = "
    "[System.Text.UTF8Encoding]::new($false); [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";

// The program to run: ORVIK_POWERSHELL_PATH when set and not blank (used as
// is, unchecked), else the first of pwsh and powershell whose version probe
// runs to its end. Looked up afresh on every call.
Result<std::string> resolve_powershell_executable(std::stop_token stop = {});

// Stateless apart from the project's trust record; never concurrency-safe.
class PowerShellTool final : public tool::Tool {
public:
    explicit PowerShellTool(trust::ProjectTrustPtr trust = {}) : trust_(std::move(trust)) {}

    ToolDefinition definition() const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;

private:
    trust::ProjectTrustPtr trust_;
};

}  // namespace orvik::shell_tools
