// The PowerShell tool: one command run by pwsh (or powershell) after a UTF-8 preamble, each output line
// reported as progress.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "shell_tools/shell_tool.hpp"

namespace orvik::shell_tools {

// Sets PowerShell's input and output encodings to UTF-8 before the command.
inline constexpr std::string_view kUtf8Preamble =
    "$OutputEncoding = [System.Text.UTF8Encoding]::new($false); [Console]::InputEncoding = "
    "[System.Text.UTF8Encoding]::new($false); [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";

// The program to run: ORVIK_POWERSHELL_PATH when set and not blank (used as
// is, unchecked), else the real path of the first of pwsh and powershell on
// orvik's PATH outside `project_root` whose version probe runs to its end.
// Looked up afresh on every call.
Result<std::string> resolve_powershell_executable(const std::filesystem::path& project_root = {},
                                                  std::stop_token stop = {});

// Allows a command the PowerShell analysis passes, asks for the rest, and runs it
// with each output line sent as progress.
class PowerShellTool final : public ShellTool {
public:
    explicit PowerShellTool(trust::ProjectTrustPtr trust = {}) : ShellTool(std::move(trust)) {}

    ToolDefinition definition() const override;
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
    tool::ToolPtr with_trust(trust::ProjectTrustPtr trust) const override {
        return std::make_shared<PowerShellTool>(std::move(trust));
    }
};

}  // namespace orvik::shell_tools
