// Approval policy names and the policy lookup of the console approval handler.
#include "config/policy.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace orvik::config {

// Turns the strings of the approval section into policies and settles which policy covers a tool
// call. build_policy_config passes each configured string through parse_approval_policy, and a
// nullopt from there leaves the default or the map as it was. The finished PolicyConfig is then
// queried by policy_for; call_policy feeds it the names gathered by call_match_names.
std::optional<ApprovalPolicy> parse_approval_policy(std::string_view name) {
    const std::string lower = util::to_lower(name);
    if (lower == "allow" || lower == "always_allow" || lower == "always-allow") return ApprovalPolicy::AlwaysAllow;
    if (lower == "ask" || lower == "always_ask" || lower == "always-ask") return ApprovalPolicy::AlwaysAsk;
    if (lower == "deny" || lower == "always_deny" || lower == "always-deny") return ApprovalPolicy::AlwaysDeny;
    return std::nullopt;
}

std::optional<PolicyConfig> build_policy_config(const FileConfig& config) {
    // Nullopt stands for a missing section; an empty section still gives a PolicyConfig, with
    // AlwaysAsk as its default.
    if (!config.approval) return std::nullopt;
    PolicyConfig result;
    if (const auto& name = config.approval->default_policy) {
        if (auto policy = parse_approval_policy(*name)) result.default_policy = *policy;
    }
    if (const auto& policies = config.approval->policies) {
        for (const auto& [tool, name] : *policies) {
            if (auto policy = parse_approval_policy(name)) result.policies.emplace(tool, *policy);
        }
    }
    return result;
}

ApprovalPolicy PolicyConfig::policy_for(std::string_view tool_name, std::span<const std::string> other_names) const {
    auto lookup = [this](std::string_view name) -> std::optional<ApprovalPolicy> {
        // Exact spelling comes first, so with keys "BASH" and "bash" a lookup of "BASH" finds its
        // own entry, while "Bash" falls through to "bash".
        if (auto it = policies.find(std::string(name)); it != policies.end()) return it->second;
        if (auto it = policies.find(util::to_lower(name)); it != policies.end()) return it->second;
        return std::nullopt;
    };
    if (auto p = lookup(tool_name)) return *p;
    for (const auto& name : other_names) {
        if (auto p = lookup(name)) return *p;
    }
    return default_policy;
}

ApprovalPolicy PolicyConfig::call_policy(std::string_view called, std::string_view definition,
                                         std::span<const std::string_view> aliases) const {
    // The definition name is tried before the called one, so its entry outranks an entry for the
    // alias the model used.
    return policy_for(definition, call_match_names(called, definition, aliases));
}

std::vector<std::string> call_match_names(std::string_view called, std::string_view definition,
                                          std::span<const std::string_view> aliases) {
    std::vector<std::string> names{std::string(called)};
    auto add = [&](std::string_view name) {
        // The comparison is case-sensitive: "Bash" and "bash" both stay in the list.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    };
    add(definition);
    for (auto alias : aliases) add(alias);
    return names;
}

}  // namespace orvik::config
