// The Bash tool: one command text run with `bash -c` in the working directory, after the command analysis.
#pragma once

#include "tool/tool.hpp"
#include "trust/project_trust.hpp"

namespace orvik::shell_tools {

// Stateless apart from the project's trust record, which decides whether a
// git command the analysis passes must still be approved. Never
// concurrency-safe: each call runs in a batch of its own.
class BashTool final : public tool::Tool {
public:
    explicit BashTool(trust::ProjectTrustPtr trust = {}) : trust_(std::move(trust)) {}

    ToolDefinition definition() const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;

private:
    trust::ProjectTrustPtr trust_;
};

}  // namespace orvik::shell_tools
