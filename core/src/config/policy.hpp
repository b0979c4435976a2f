// Approval policies from the configuration's approval section.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/file_config.hpp"

namespace orvik::config {

enum class ApprovalPolicy : std::uint8_t { AlwaysAllow, AlwaysAsk, AlwaysDeny };

// A registered tool as its approval policy sees it: its definition name and
// its aliases, the names a call may use.
struct ToolNames {
    std::string_view name;
    std::vector<std::string_view> aliases;
};

// What the console approval handler consults before it asks the user.
struct PolicyConfig {
    ApprovalPolicy default_policy = ApprovalPolicy::AlwaysAsk;
    std::map<std::string, ApprovalPolicy> policies;  // tool name exactly as written in the file

    // The first of `tool_name`, then `other_names`, with an entry decides, each
    // tried as given and then lower-cased; else the default.
    ApprovalPolicy policy_for(std::string_view tool_name, std::span<const std::string> other_names = {}) const;

    // A call of the tool `definition` made under `called`, looked up as the
    // approval handler looks it up.
    ApprovalPolicy call_policy(std::string_view called, std::string_view definition,
                               std::span<const std::string_view> aliases) const;

    bool operator==(const PolicyConfig&) const = default;
};

// The names an approval request carries for a call: the name the model used,
// then the tool's definition name and its aliases, without repeats.
std::vector<std::string> call_match_names(std::string_view called, std::string_view definition,
                                          std::span<const std::string_view> aliases);

// "allow", "always_allow", "always-allow", "ask"..., "deny"... after full
// Unicode lower-casing, no trimming; anything else is no policy.
std::optional<ApprovalPolicy> parse_approval_policy(std::string_view name);

// Only with an approval section; unrecognised entries are dropped silently.
std::optional<PolicyConfig> build_policy_config(const FileConfig& config);

}  // namespace orvik::config
