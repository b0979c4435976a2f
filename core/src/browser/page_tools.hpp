// The page tools: BrowserNavigate, BrowserState, BrowserBack, BrowserScroll and BrowserScreenshot.
#pragma once

#include "browser/tool_support.hpp"

namespace orvik::browser {

// Opens an http(s) page, starting the session on demand; the only tool that
// applies the session's domain lists. A local or private target, or a start
// without the sandbox, asks for approval.
class BrowserNavigateTool final : public BrowserSessionTool {
public:
    using BrowserSessionTool::BrowserSessionTool;
    ToolDefinition definition() const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// Lists the visible interactive elements (marking them data-orvik-id) with the page text and scroll state.
class BrowserStateTool final : public BrowserSessionTool {
public:
    using BrowserSessionTool::BrowserSessionTool;
    ToolDefinition definition() const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

class BrowserBackTool final : public BrowserSessionTool {
public:
    using BrowserSessionTool::BrowserSessionTool;
    ToolDefinition definition() const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

class BrowserScrollTool final : public BrowserSessionTool {
public:
    using BrowserSessionTool::BrowserSessionTool;
    ToolDefinition definition() const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

class BrowserScreenshotTool final : public BrowserSessionTool {
public:
    using BrowserSessionTool::BrowserSessionTool;
    ToolDefinition definition() const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// The origin of `url` when navigating there needs the user's approval: its host
// is local or private by name or resolves to such an address, or the session's
// proxy refused it, and the session has not approved it yet. `ledger` is the
// session's, null before it starts.
std::optional<web::Origin> origin_needing_approval(const BrowserManager& manager, const OriginLedger* ledger,
                                                   std::string_view url);
// The same for an origin whose host leads to `addresses`.
std::optional<web::Origin> origin_needing_approval(const web::Origin& origin, const OriginLedger* ledger,
                                                   const std::vector<std::string>& addresses);
// The addresses an origin leads to now: a literal's own, else what its name resolves to.
std::vector<std::string> origin_addresses(const BrowserManager& manager, const web::Origin& origin);
// "browser navigation to the local or private origin `{}` requires approval";
// asked again for an origin approved at other addresses, it names them:
// "(approved for 127.0.0.2, now 127.0.0.1)".
std::string local_origin_ask_reason(const web::Origin& origin, const OriginLedger* ledger,
                                    const std::vector<std::string>& addresses);

}  // namespace orvik::browser
