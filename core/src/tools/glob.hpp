// The Glob tool: lists the paths under the working directory that match a pattern.
#pragma once

#include "tool/tool.hpp"

namespace orvik::tools {

// Stateless and concurrency-safe; every hit is confined to the working directory.
class GlobTool final : public tool::Tool {
public:
    ToolDefinition definition() const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    // Asks when the pattern's literal base lies in a sensitive place.
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    bool is_concurrency_safe(const nlohmann::json& arguments) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

}  // namespace orvik::tools
