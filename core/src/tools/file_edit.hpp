// The Edit tool: exact-text replacement in a file the model has read, or
// creation of a new file from an empty `old_string`.
#pragma once

#include "tool/tool.hpp"

namespace orvik::tools {

// Stateless; consults and refreshes the session's read-state map.
class FileEditTool final : public tool::Tool {
public:
    ToolDefinition definition() const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// Non-overlapping occurrences of `needle` in `text`, scanning left to right.
std::size_t count_occurrences(std::string_view text, std::string_view needle);

}  // namespace orvik::tools
