// The Write tool: creates a UTF-8 text file or replaces one the model has read.
#pragma once

#include "tool/tool.hpp"

namespace orvik::tools {

// Stateless; consults and refreshes the session's read-state map.
class FileWriteTool final : public tool::Tool {
public:
    ToolDefinition definition() const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

}  // namespace orvik::tools
