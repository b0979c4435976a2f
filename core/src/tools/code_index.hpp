// The code index tools: CodeSearch, CodeContext and CodeIndexRefresh over
// the index of the call's working directory.
#pragma once

#include "tool/tool.hpp"

namespace orvik::tools {

// Finds indexed lines containing a text; builds the index on first use.
class CodeSearchTool final : public tool::Tool {
public:
    ToolDefinition definition() const override;
    bool is_concurrency_safe(const nlohmann::json& arguments) const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// Returns the indexed lines around one line of one entry.
class CodeContextTool final : public tool::Tool {
public:
    ToolDefinition definition() const override;
    bool is_concurrency_safe(const nlohmann::json& arguments) const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// Rebuilds the index file whole.
class CodeIndexRefreshTool final : public tool::Tool {
public:
    ToolDefinition definition() const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

}  // namespace orvik::tools
