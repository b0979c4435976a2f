// The input tools.
#include "browser/input_tools.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "browser/page_scripts.hpp"
#include "util/truncate.hpp"
#include "util/unicode.hpp"

namespace orvik::browser {
namespace {

// Turns a click, typing or select request into one script run in the page. The three InputAction
// constants carry the differences, and BrowserInputTool reads its own for the schema, the required
// argument, the approval text and the script. Permission is decided from the arguments alone, by a
// flag or by the words below. Execution holds a session, reports progress, then evaluates the
// script with the arguments embedded as JSON and turns a reported failure into an error.
constexpr std::string_view kSensitiveWords[] = {
    "delete", "remove", "submit", "publish", "send",   "pay",    "purchase", "checkout",
    "login",  "sign in", "password", "token", "secret", "删除", "移除",   "提交",
    "发布",   "发送",   "支付",   "购买",   "结账",   "登录", "密码",   "密钥"};

// Applied to each field of the returned `element` separately, not to the description as a whole.
constexpr std::size_t kDescriptionTextLimit = 200;

// The pointer refers into `arguments`, so it is valid only while that object lives unchanged. A
// non-object, an absent key and a value of another type all give null.
const nlohmann::json* string_member(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) return nullptr;
    const auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

// The address of this constant matters as well as its content: definition() recognises the action
// by it. The empty last field makes validate accept any arguments.
const InputAction kClickAction{"BrowserClick",
                               "Click an indexed browser element. Prefer element_id from BrowserState.",
                               "browser click",
                               "clicking browser element",
                               &kClickActionScript,
                               ""};
const InputAction kTypeAction{"BrowserType",
                              "Type text into an indexed input, textarea, or contenteditable browser element.",
                              "browser typing",
                              "typing into browser element",
                              &kTypeActionScript,
                              "text"};
// The schema's anyOf does not ask for `value`; validate does, through the last field.
const InputAction kSelectAction{"BrowserSelect",
                                "Select a value in an indexed browser select element.",
                                "browser select",
                                "selecting browser option",
                                &kSelectActionScript,
                                "value"};

nlohmann::json browser_input_schema(const nlohmann::json& own_properties) {
    nlohmann::json properties = {{"browser_session_id", {{"type", "string"}}},
                                 {"element_id", {{"type", "string"}}},
                                 {"selector", {{"type", "string"}}},
                                 {"text", {{"type", "string"}}},
                                 {"sensitive", {{"type", "boolean"}}}};
    // A property of the tool's own replaces a shared one of the same name, as BrowserType's `text`
    // does.
    for (const auto& [name, schema] : own_properties.items()) properties[name] = schema;
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"anyOf",
             {{{"required", {"element_id"}}}, {{"required", {"selector"}}}, {{"required", {"text"}}}}}};
}

tool::PermissionDecision check_sensitive_browser_action(std::string_view summary, const nlohmann::json& arguments) {
    if (arguments.is_object()) {
        // Only a boolean true decides here; `sensitive: false` does not skip the word scan below.
        if (const auto it = arguments.find("sensitive"); it != arguments.end() && it->is_boolean() && it->get<bool>())
            return tool::PermissionDecision::ask(fmt::format("{} marked sensitive", summary));
    }
    std::string joined;
    for (const char* key : {"element_id", "selector", "text", "value"}) {
        // The space keeps a single word from forming across two fields: "pa" and "y" give "pa y ",
        // which does not hold "pay".
        if (const auto* value = string_member(arguments, key)) joined += value->get_ref<const std::string&>() + " ";
    }
    // The word list is lower case, so the text must be too: "Delete account" becomes "delete
    // account " and matches "delete".
    const std::string lowered = util::to_lower(joined);
    for (const auto word : kSensitiveWords) {
        // A substring is enough, so "payload" also asks because of "pay".
        if (lowered.find(word) != std::string::npos)
            return tool::PermissionDecision::ask(fmt::format("{} may trigger a sensitive page action", summary));
    }
    return tool::PermissionDecision::allow();
}

// All three keys are present in the result, with null for an argument that is absent or not a
// string. Only `text` is shortened.
nlohmann::json element_locator(const nlohmann::json& arguments) {
    const auto text_or_null = [&](const char* key, std::size_t limit) -> nlohmann::json {
        const auto* value = string_member(arguments, key);
        if (!value) return nullptr;
        return std::string(util::truncate_chars(value->get_ref<const std::string&>(), limit));
    };
    return {{"element_id", text_or_null("element_id", std::string::npos)},
            {"selector", text_or_null("selector", std::string::npos)},
            {"text", text_or_null("text", 80)}};
}

Result<nlohmann::json> evaluate_page_script(BrowserSession& session, std::string_view script,
                                            const nlohmann::json& arguments, std::stop_token stop) {
    // Doubled braces are fmt's escape for one. With {"selector":"#a"} the text becomes (() => {
    // helpers return (script)({"selector":"#a"}); })(), so `script` must be a function expression.
    // The replace handler matters because dump would otherwise throw on invalid UTF-8.
    const std::string expression =
        fmt::format("(() => {{ {} return ({})({}); }})()", kElementHelpersScript, script,
                    arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto value = session.evaluate(expression, stop);
    if (!value) return std::unexpected(value.error());
    if (value->is_object()) {
        // Only a boolean false is a failure; an object with no `ok`, or with one of another type,
        // passes as a result.
        const auto ok = value->find("ok");
        if (ok != value->end() && ok->is_boolean() && !ok->get<bool>()) {
            const auto error = value->find("error");
            // An `error` that is missing or not a string gives the general message instead.
            return std::unexpected(AgentError::tool_execution(
                "Browser", error != value->end() && error->is_string() ? error->get<std::string>() : "browser action failed"));
        }
        // The description's bound holds here, whatever the page did to its script.
        if (const auto element = value->find("element"); element != value->end() && element->is_object())
            for (auto& field : *element) field = page_text_within(field, kDescriptionTextLimit);
    }
    return value;
}

namespace {

ToolDefinition input_definition(const InputAction& action) {
    nlohmann::json own = nlohmann::json::object();
    if (action.name == "BrowserType") {
        // The default of `clear` is only declared in the schema; nothing here adds it to the
        // arguments.
        own = {{"text", {{"type", "string"}}}, {"clear", {{"type", "boolean"}, {"default", true}}}};
    } else if (action.name == "BrowserSelect") {
        own = {{"value", {{"type", "string"}}}};
    }
    return {std::string(action.name), std::string(action.description), browser_input_schema(own)};
}

}  // namespace

ToolDefinition BrowserInputTool::definition() const {
    // Each definition is built once, on the first call, and handed out as a copy.
    static const ToolDefinition kClick = input_definition(kClickAction);
    static const ToolDefinition kType = input_definition(kTypeAction);
    static const ToolDefinition kSelect = input_definition(kSelectAction);
    if (&action_ == &kClickAction) return kClick;
    if (&action_ == &kTypeAction) return kType;
    if (&action_ == &kSelectAction) return kSelect;
    // An action other than the three constants, even a copy of one, has its definition built anew
    // on each call.
    return input_definition(action_);
}

Result<void> BrowserInputTool::validate(const nlohmann::json& arguments, const tool::ToolContext&) const {
    if (action_.required_string.empty()) return {};
    // Checks presence and type only, so an empty string passes. The temporary string supplies the
    // terminating null that a string_view does not promise.
    if (!string_member(arguments, std::string(action_.required_string).c_str()))
        return std::unexpected(AgentError::validation(fmt::format("missing string `{}`", action_.required_string)));
    return {};
}

Result<tool::PermissionDecision> BrowserInputTool::check_permission(const nlohmann::json& arguments,
                                                                    const tool::ToolContext&) const {
    return check_sensitive_browser_action(action_.summary, arguments);
}

Result<nlohmann::json> BrowserInputTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    // `held` has to outlive the evaluation below, which works on the session it refers to. When no
    // session can be held, no progress is reported either.
    auto held = hold_session(*manager_, arguments, context, action_.name);
    if (!held) return std::unexpected(held.error());
    tool::report_browser_progress(context, action_.progress, element_locator(arguments));
    // The script has finished by the time with_blocked_origins is entered, since its arguments are
    // evaluated first; it receives failures as well as results.
    return with_blocked_origins(**held, evaluate_page_script(**held, *action_.script, arguments, context.stop));
}

}  // namespace orvik::browser
