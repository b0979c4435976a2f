// A configurable tool for tests of the registry, the invocation and the executor.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool/tool.hpp"

namespace orvik::tool {

// Every behaviour is a plain field; unset hooks keep the contract's defaults.
class FakeTool final : public Tool {
public:
    using Validate = std::function<Result<void>(const nlohmann::json&, const ToolContext&)>;
    using Check = std::function<Result<PermissionDecision>(const nlohmann::json&, const ToolContext&)>;
    using Execute = std::function<Result<nlohmann::json>(nlohmann::json, ToolContext)>;

    // The nested braces build the JSON object {"type": "object"}. Keep the parentheses around
    // schema_'s initializer, because braces can wrap a JSON value in a one-element array.
    explicit FakeTool(std::string name, nlohmann::json schema = {{"type", "object"}})
        : name_(std::move(name)), schema_(std::move(schema)) {}

    std::vector<std::string> alias_list;
    bool safe = false;
    Validate on_validate;
    Check on_check;
    Execute on_execute;

    ToolDefinition definition() const override { return {name_, "fake " + name_, schema_}; }
    // The views point into alias_list, so changing that list or destroying the tool invalidates
    // them.
    std::vector<std::string_view> aliases() const override { return {alias_list.begin(), alias_list.end()}; }
    Result<void> validate(const nlohmann::json& a, const ToolContext& c) const override {
        // A hook replaces the base check rather than adding to it.
        return on_validate ? on_validate(a, c) : Tool::validate(a, c);
    }
    Result<PermissionDecision> check_permission(const nlohmann::json& a, const ToolContext& c) const override {
        return on_check ? on_check(a, c) : Tool::check_permission(a, c);
    }
    // Ignores the arguments, so the answer is the same for each call until safe changes.
    bool is_concurrency_safe(const nlohmann::json&) const override { return safe; }
    Result<nlohmann::json> execute(nlohmann::json a, ToolContext c) const override {
        // The hook takes over both arguments. As this method is const, a hook that counts calls
        // must keep its counter in captured state.
        if (on_execute) return on_execute(std::move(a), std::move(c));
        return nlohmann::json{{"ok", true}};
    }

private:
    std::string name_;
    nlohmann::json schema_;
};

// Returns the concrete type so a test can still set hooks and safe after creation. Aliases are
// assigned separately because the constructor takes only the name and schema.
inline std::shared_ptr<FakeTool> fake_tool(std::string name, std::vector<std::string> aliases = {},
                                           nlohmann::json schema = {{"type", "object"}}) {
    auto tool = std::make_shared<FakeTool>(std::move(name), std::move(schema));
    tool->alias_list = std::move(aliases);
    return tool;
}

}  // namespace orvik::tool
