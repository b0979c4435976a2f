// BrowserStart and BrowserClose: starting or reusing a managed browser session, and ending one.
#pragma once

#include "browser/tool_support.hpp"

namespace orvik::browser {

class BrowserStartTool final : public BrowserSessionTool {
public:
    using BrowserSessionTool::BrowserSessionTool;
    ToolDefinition definition() const override;
    // Starting a browser without its sandbox needs approval.
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

class BrowserCloseTool final : public BrowserSessionTool {
public:
    using BrowserSessionTool::BrowserSessionTool;
    ToolDefinition definition() const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// Ask when the call would launch a browser with `no_sandbox` true; nullopt otherwise.
std::optional<std::string> no_sandbox_ask_reason(const BrowserManager& manager, const nlohmann::json& arguments,
                                                 const tool::ToolContext& context);

}  // namespace orvik::browser
