// Tests for what an untrusted project's configuration file may still do.
#include "trust/config_review.hpp"

#include <gtest/gtest.h>

#include "config/loader.hpp"
#include "config/policy.hpp"
#include "config/reader.hpp"

namespace orvik::trust {
namespace {

using config::ApprovalPolicy;

config::FileConfig parse(std::string_view text) {
    auto parsed = config::parse_file_config(text);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : config::FileConfig{};
}

ApprovalPolicy policy(const config::FileConfig& merged, const char* tool) {
    auto built = config::build_policy_config(merged);
    return built ? built->policy_for(tool) : ApprovalPolicy::AlwaysAsk;
}

TEST(UntrustedProjectConfig, ApprovalOnlyTightensAndEnvIsDropped) {
    struct Case {
        const char* name;
        const char* user;
        const char* project;
        std::vector<std::pair<const char*, ApprovalPolicy>> expected;  // tool -> policy, untrusted
        bool asks;                                                     // a trust subject
    } cases[] = {
        {"allow default ignored", "", "[approval]\ndefault_policy = \"allow\"\n",
         {{"bash", ApprovalPolicy::AlwaysAsk}}, true},
        {"deny default holds", "", "[approval]\ndefault_policy = \"deny\"\n", {{"bash", ApprovalPolicy::AlwaysDeny}},
         false},
        {"allow entry ignored, deny entry holds", "",
         "[approval.policies]\nbash = \"allow\"\nwrite = \"deny\"\n",
         {{"bash", ApprovalPolicy::AlwaysAsk}, {"write", ApprovalPolicy::AlwaysDeny}}, true},
        {"ask entry holds over a user allow", "[approval.policies]\nbash = \"allow\"\n",
         "[approval.policies]\nbash = \"ask\"\n", {{"bash", ApprovalPolicy::AlwaysAsk}}, false},
        {"a user's deny survives the project table", "[approval.policies]\nbash = \"deny\"\n",
         "[approval.policies]\nread = \"ask\"\n", {{"bash", ApprovalPolicy::AlwaysDeny}}, true},
        {"env ignored", "[env]\nA = \"user\"\n", "[env]\nBASH_ENV = \"/tmp/x\"\nLD_PRELOAD = \"/tmp/y.so\"\n", {},
         true},
        {"empty env asks nothing", "", "[env]\n", {}, false},
        {"only other sections", "", "[agent]\nmodel = \"m\"\n", {}, false},
    };
    for (const auto& c : cases) {
        const auto user = parse(c.user);
        const auto project = parse(c.project);
        const auto merged = merge_with_trust(user, project, false);
        for (const auto& [tool, expected] : c.expected) EXPECT_EQ(policy(merged, tool), expected) << c.name << tool;
        const auto subject = project_config_subject("/p/.orvik.toml", user, project);
        EXPECT_EQ(subject.has_value(), c.asks) << c.name;
        if (subject) {
            EXPECT_EQ(subject->files, std::vector<std::filesystem::path>{"/p/.orvik.toml"});
        }
        // The project's env never reaches the merge; the user's does.
        EXPECT_EQ(merged.env, user.env) << c.name;
        // Trusted, the plain merge holds.
        EXPECT_EQ(merge_with_trust(user, project, true), config::merge_config(user, project)) << c.name;
    }
}

TEST(UntrustedProjectConfig, SubjectNamesWhatIsIgnored) {
    const auto project = parse(
        "[approval]\ndefault_policy = \"always_allow\"\n[approval.policies]\nbash = \"allow\"\n[env]\nBASH_ENV = \"x\"\n");
    const auto subject = project_config_subject("/p/.orvik.toml", std::nullopt, project);
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->description,
              ".orvik.toml: [env] BASH_ENV, [approval] default_policy = \"always_allow\", "
              "[approval] policies.bash = \"allow\"");
}

}  // namespace
}  // namespace orvik::trust
