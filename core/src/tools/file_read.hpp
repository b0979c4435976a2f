// The Read tool: a UTF-8 text file with numbered lines, whole or as a window.
#pragma once

#include "tool/tool.hpp"

namespace orvik::tools {

// Stateless; records every successful read in the session's read-state map.
class FileReadTool final : public tool::Tool {
public:
    ToolDefinition definition() const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    // Asks for a file in a sensitive place, as the shell's readers do.
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    bool is_concurrency_safe(const nlohmann::json& arguments) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// The numbered-line window of a text (the `content` of a Read result) and
// whether it leaves part of the text out.
struct ReadWindow {
    std::string content;
    std::uint64_t total_lines = 0;
    bool is_partial = false;
};
ReadWindow read_window(std::string_view text, std::uint64_t first_line, std::optional<std::uint64_t> count);

}  // namespace orvik::tools
