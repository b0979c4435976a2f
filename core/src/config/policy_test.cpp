// Tests for approval policy names and the policy lookup by tool name.
#include "config/policy.hpp"

#include <gtest/gtest.h>

#include "config/reader.hpp"

namespace orvik::config {
namespace {

// Checks the path from configuration text to a policy in three steps: single names through
// parse_approval_policy, whole texts through policies_of, and lookups on hand-built PolicyConfig
// values. policies_of chains parse_file_config and build_policy_config, so those tests also depend
// on the TOML reader. The lookup tests skip the reader and fix the order in which names and
// spellings are tried.
TEST(ParseApprovalPolicy, NameTable) {
    using P = ApprovalPolicy;
    struct Case {
        std::string_view name;
        std::optional<P> policy;
    } cases[] = {
        {"allow", P::AlwaysAllow}, {"always_allow", P::AlwaysAllow}, {"ALWAYS-ALLOW", P::AlwaysAllow},
        {"Ask", P::AlwaysAsk},     {"always_ask", P::AlwaysAsk},     {"always-ask", P::AlwaysAsk},
        {"deny", P::AlwaysDeny},   {"always_deny", P::AlwaysDeny},   {"Always-Deny", P::AlwaysDeny},
        {" deny", std::nullopt},   {"deny ", std::nullopt},          {"never", std::nullopt},
        {"", std::nullopt},        {"always deny", std::nullopt},    {"alwaysallow", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_approval_policy(c.name), c.policy) << c.name;
}

PolicyConfig policies_of(std::string_view text) {
    auto config = parse_file_config(text);
    // The streamed part is evaluated just when the check fails, which is when error() may be
    // called.
    EXPECT_TRUE(config) << config.error();
    auto built = build_policy_config(*config);
    EXPECT_TRUE(built);
    return built.value_or(PolicyConfig{});
}

TEST(BuildPolicyConfig, OnlyWithAnApprovalSection) {
    EXPECT_FALSE(build_policy_config(FileConfig{}));
    // The bare header makes the section present but empty, so the result exists and equals a
    // default-built PolicyConfig.
    EXPECT_EQ(policies_of("[approval]\n"), PolicyConfig{});
}

TEST(BuildPolicyConfig, DefaultAndEntries) {
    // "Always-Deny" is recognised after lower-casing, while "sometimes" is no policy, so Write
    // gets no map entry and falls to the default.
    auto built = policies_of("[approval]\ndefault_policy = \"Always-Deny\"\n[approval.policies]\n"
                             "Bash = \"allow\"\nWrite = \"sometimes\"\n");
    EXPECT_EQ(built.default_policy, ApprovalPolicy::AlwaysDeny);
    EXPECT_EQ(built.policies, (std::map<std::string, ApprovalPolicy>{{"Bash", ApprovalPolicy::AlwaysAllow}}));
    EXPECT_EQ(policies_of("[approval]\ndefault_policy = \"never\"\n").default_policy, ApprovalPolicy::AlwaysAsk);
    // The leading space is not trimmed, so the string is unknown and AlwaysAsk stays.
    EXPECT_EQ(policies_of("[approval]\ndefault_policy = \" deny\"\n").default_policy, ApprovalPolicy::AlwaysAsk);
}

TEST(PolicyConfigLookup, ExactThenLowerCasedNamesInOrder) {
    PolicyConfig config{.default_policy = ApprovalPolicy::AlwaysAsk,
                        .policies = {{"bash", ApprovalPolicy::AlwaysAllow},
                                     {"BASH", ApprovalPolicy::AlwaysDeny},
                                     {"shell", ApprovalPolicy::AlwaysDeny},
                                     {"Edit", ApprovalPolicy::AlwaysAllow}}};
    std::vector<std::string> aliases{"shell"};
    EXPECT_EQ(config.policy_for("Bash", aliases), ApprovalPolicy::AlwaysAllow);  // "bash" via lower-casing
    EXPECT_EQ(config.policy_for("Bash"), ApprovalPolicy::AlwaysAllow);
    EXPECT_EQ(config.policy_for("BASH"), ApprovalPolicy::AlwaysDeny);  // exact first
    // Neither "Sh" nor "sh" is a key, so the alias "shell" decides.
    EXPECT_EQ(config.policy_for("Sh", aliases), ApprovalPolicy::AlwaysDeny);
    EXPECT_EQ(config.policy_for("edit"), ApprovalPolicy::AlwaysAsk);  // keys are never lower-cased
    EXPECT_EQ(config.policy_for("Read", aliases), ApprovalPolicy::AlwaysDeny);
    EXPECT_EQ(config.policy_for("Read"), ApprovalPolicy::AlwaysAsk);
    PolicyConfig upper_only{.policies = {{"BASH", ApprovalPolicy::AlwaysAllow}}};
    // The lookup tries "Bash" and "bash"; the upper-case key matches neither.
    EXPECT_EQ(upper_only.policy_for("Bash"), ApprovalPolicy::AlwaysAsk);
}

}  // namespace
}  // namespace orvik::config
