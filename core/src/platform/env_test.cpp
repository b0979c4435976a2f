/*
 * Checks the name lists, the filters built on them and the conversion to a list. One test sets
 * real environment variables through EnvGuard, because the inherited map is read from the process
 * itself. The other two need no such setup: they pass in names or a hand-made map.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik::platform {
namespace {

using test::EnvGuard;

TEST(Env, AllowListAndSecretsMatchNamesExactly) {
    struct Case {
        const char* name;
        bool session;
        bool secret;
    };
    // The near misses matter: a different case, an added letter and another LC_ name must all fail
    // to match.
    const Case cases[] = {
        {"PATH", true, false},          {"path", false, false},
        {"PATHX", false, false},        {"LC_ALL", true, false},
        {"LC_MESSAGES", false, false},  {"TZ", true, false},
        {"TMPDIR", true, false},        {"DEEPSEEK_API_KEY", false, true},
        {"ORVIK_API_KEY", false, true}, {"GITHUB_TOKEN", false, true},
        {"github_token", false, false}, {"ORVIK_MODEL", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_session_env_var(c.name), c.session) << c.name;
        EXPECT_EQ(is_secret_env_var(c.name), c.secret) << c.name;
    }
}

TEST(Env, InheritedSessionEnvKeepsOnlyAllowListedVariables) {
    EnvGuard lang("LANG", "C.UTF-8");
    EnvGuard other("ORVIK_KIT_PRIVATE", "x");
    EnvGuard secret("DEEPSEEK_API_KEY", "sk-secret");
    const EnvMap env = inherited_session_env();
    EXPECT_EQ(env.at("LANG"), "C.UTF-8");
    EXPECT_FALSE(env.contains("ORVIK_KIT_PRIVATE"));
    EXPECT_FALSE(env.contains("DEEPSEEK_API_KEY"));
    // Shows that the variable really was set, so its absence above is the filter's work.
    EXPECT_EQ(current_env().at("ORVIK_KIT_PRIVATE"), "x");
}

TEST(Env, SecretsAreRemovedWhoeverAddedThemAndListIsSorted) {
    EnvMap env{{"ZED", "1"}, {"GITHUB_TOKEN", "t"}, {"ORVIK_API_KEY", "k"}, {"A", "x=y"}};
    EXPECT_EQ(to_env_list(without_secrets(env)), (std::vector<std::string>{"A=x=y", "ZED=1"}));
}

}  // namespace
}  // namespace orvik::platform
