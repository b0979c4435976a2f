// The input tools BrowserClick, BrowserType and BrowserSelect: one element of the page, found by
// data-orvik-id, selector or text, acted on by a page script.
#pragma once

#include <string_view>

#include "browser/tool_support.hpp"

namespace orvik::browser {

// What distinguishes the three tools; the behaviour is shared.
struct InputAction {
    std::string_view name;
    std::string_view description;
    std::string_view summary;   // approval reasons start with it
    std::string_view progress;  // the progress message
    const std::string_view* script;
    std::string_view required_string;  // "" when validate checks nothing
};

class BrowserInputTool final : public BrowserSessionTool {
public:
    BrowserInputTool(std::shared_ptr<BrowserManager> manager, const InputAction& action)
        : BrowserSessionTool(std::move(manager)), action_(action) {}
    ToolDefinition definition() const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;

private:
    const InputAction& action_;
};

extern const InputAction kClickAction;
extern const InputAction kTypeAction;
extern const InputAction kSelectAction;

// The shared properties plus the tool's own, and anyOf element_id / selector / text.
nlohmann::json browser_input_schema(const nlohmann::json& own_properties);
// Ask when `sensitive` is true or the locator, text or value holds a risky word.
tool::PermissionDecision check_sensitive_browser_action(std::string_view summary, const nlohmann::json& arguments);
// The progress data {element_id, selector, text (80 characters)}.
nlohmann::json element_locator(const nlohmann::json& arguments);
// Runs an action script with the arguments; {ok: false} becomes a "Browser" failure.
Result<nlohmann::json> evaluate_page_script(BrowserSession& session, std::string_view script,
                                            const nlohmann::json& arguments, std::stop_token stop = {});

}  // namespace orvik::browser
