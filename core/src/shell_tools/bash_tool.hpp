// The Bash tool: one command text run with `bash -c` in the working directory, after the command analysis.
#pragma once

#include <memory>

#include "shell_tools/shell_tool.hpp"

namespace orvik::shell_tools {

// Allows a command the analysis passes, asks for the rest, and runs it whole.
class BashTool final : public ShellTool {
public:
    explicit BashTool(trust::ProjectTrustPtr trust = {}) : ShellTool(std::move(trust)) {}

    ToolDefinition definition() const override;
    // A question names every program of the project the command runs; one the untrusted
    // repository ships is the person's alone to allow (no rule or policy answers it).
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
    tool::ToolPtr with_trust(trust::ProjectTrustPtr trust) const override {
        return std::make_shared<BashTool>(std::move(trust));
    }
};

}  // namespace orvik::shell_tools
