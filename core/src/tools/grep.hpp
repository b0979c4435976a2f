// The Grep tool: lines of the working directory's UTF-8 files that contain a literal text.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "tool/tool.hpp"

namespace orvik::tools {

// Stateless and concurrency-safe; files are picked by a confined glob walk.
class GrepTool final : public tool::Tool {
public:
    ToolDefinition definition() const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    // Asks when the glob's literal base lies in a sensitive place.
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    bool is_concurrency_safe(const nlohmann::json& arguments) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// Calls `on_hit` with the number and text of every line of `text` that
// contains `pattern` (lines as Read splits them), until it returns false.
void find_lines(std::string_view text, std::string_view pattern,
                const std::function<bool(std::uint64_t, std::string_view)>& on_hit);

}  // namespace orvik::tools
