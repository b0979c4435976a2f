// BrowserStart and BrowserClose.
#include "browser/lifecycle_tools.hpp"

#include <nlohmann/json.hpp>

#include "browser/profile.hpp"
#include "tool/paths.hpp"

namespace orvik::browser {

// Asks only for a literal boolean true: a missing flag, false, the string "true" or the number 1
// gives no reason. The session is named by the same rule that get_or_start() uses, so the question
// concerns the session the call would really use.
std::optional<std::string> no_sandbox_ask_reason(const BrowserManager& manager, const nlohmann::json& arguments,
                                                 const tool::ToolContext& context) {
    const auto it = arguments.is_object() ? arguments.find("no_sandbox") : arguments.end();
    // The order matters: `it` may be dereferenced only once it is known not to be the end
    // iterator.
    if (!arguments.is_object() || it == arguments.end() || !it->is_boolean() || !it->get<bool>()) return std::nullopt;
    // A running session ignores the flag.
    if (manager.get(browser_session_id_arg(arguments, context))) return std::nullopt;
    return "starting Chromium without its sandbox (no_sandbox) requires approval";
}

ToolDefinition BrowserStartTool::definition() const {
    // Built on the first call and copied out on later ones; initialising a local static is
    // thread-safe.
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        const nlohmann::json string_list = {{"type", "array"}, {"items", {{"type", "string"}}}};
        return {"BrowserStart",
                "Start or reuse an isolated managed Chromium browser session.",
                {{"type", "object"},
                 {"properties",
                  {{"browser_session_id", {{"type", "string"}}},
                   {"headless", {{"type", "boolean"}, {"default", true}}},
                   {"width", {{"type", "integer"}, {"default", 1280}}},
                   {"height", {{"type", "integer"}, {"default", 900}}},
                   {"allowed_domains", string_list},
                   {"prohibited_domains", string_list},
                   {"no_sandbox",
                    {{"type", "boolean"},
                     {"description", "Only set when Chromium cannot run in the current sandbox."}}}}}}};
    }();
    return kDefinition;
}

Result<tool::PermissionDecision> BrowserStartTool::check_permission(const nlohmann::json& arguments,
                                                                    const tool::ToolContext& context) const {
    if (auto reason = no_sandbox_ask_reason(*manager_, arguments, context))
        return tool::PermissionDecision::ask(std::move(*reason));
    return tool::PermissionDecision::allow();
}

// get_or_start() either finds or launches the session, and the hold then gives this call exclusive
// use, so the domain lists cannot change while they are copied into the answer. If the hold fails,
// a session just started stays registered and can be used by a later call.
Result<nlohmann::json> BrowserStartTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto started = manager_->get_or_start(arguments, context);
    if (!started) return std::unexpected(started.error());
    auto held = hold_session(started->session, context);
    if (!held) return std::unexpected(held.error());
    // Refers into the held session, so `held` must live until the answer has been built.
    const auto& session = **held;
    const auto headless = arguments.find("headless");
    return nlohmann::json{
        {"allowed_domains", session.allowed_domains},
        {"artifact_dir", tool::display_path(context.cwd, session.artifact_dir)},
        {"browser_session_id", started->id},
        {"headless", headless != arguments.end() && headless->is_boolean() ? headless->get<bool>() : true},
        {"prohibited_domains", session.prohibited_domains},
        {"started", started->started},
        {"viewport", {{"height", session.viewport_height}, {"width", session.viewport_width}}}};
}

ToolDefinition BrowserCloseTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"BrowserClose", "Close a managed browser session.", session_only_schema()};
    }();
    return kDefinition;
}

// The session leaves the map first, so new calls no longer find it, and is then held, ended and
// finally released.
Result<nlohmann::json> BrowserCloseTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    const std::string id = browser_session_id_arg(arguments, context);
    auto handle = manager_->remove(id);
    // An unknown id is an ordinary answer, not an error, so closing the same session twice does no
    // harm.
    if (!handle) return nlohmann::json{{"browser_session_id", id}, {"closed", false}, {"reason", "session not found"}};
    // A copy, taken because the handle is moved away on the next line and the failure path still
    // needs the folder.
    const auto artifact_dir = handle->artifact_dir();
    auto held = hold_session(std::move(handle), context);
    if (!held) {
        // The call still using it ends the browser when it lets go.
        manager_->release_profile(artifact_dir);
        return std::unexpected(held.error());
    }
    auto& session = **held;
    // The stop token reaches only the site-data step; terminating the browser and tidying its
    // profile go ahead regardless.
    end_session(session, manager_->profile_quota_bytes(), context.stop);
    // Comes after the browser has ended, since releasing the folder lets another session start in
    // it.
    manager_->release_profile(session.artifact_dir);
    return nlohmann::json{{"artifact_dir", tool::path_text(session.artifact_dir)},
                          {"browser_session_id", session.id},
                          {"closed", true},
                          {"profile_dir", tool::path_text(session.profile_dir)}};
}

}  // namespace orvik::browser
