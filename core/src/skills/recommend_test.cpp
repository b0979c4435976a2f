// Query tokens, the score table and the ranking of recommended skills.
#include "skills/recommend.hpp"

#include <gtest/gtest.h>

#include "skills/registry.hpp"

namespace orvik::skills {
namespace {

SkillDefinition skill(std::string name, std::string description = "", std::optional<std::string> when = std::nullopt,
                      std::string prompt = "", std::string body = "") {
    return {.name = std::move(name),
            .description = std::move(description),
            .prompt = std::move(prompt),
            .arguments = {},
            .body = std::move(body),
            .when_to_use = std::move(when),
            .source = {}};
}

TEST(SkillQueryTokens, RunsOfAsciiLettersAndDigits) {
    const struct {
        std::string_view query;
        SkillQueryTokens tokens;
    } cases[] = {
        {"deploy_app", {{"deploy", 1}, {"app", 1}}},
        {"Run the TESTS, run!", {{"run", 2}, {"the", 1}, {"tests", 1}}},
        {"x86 arm64-v8a", {{"x86", 1}, {"arm64", 1}, {"v8a", 1}}},
        {"caf\u00e9 na\u00efve \u6e2c\u8a66", {{"caf", 1}, {"na", 1}, {"ve", 1}}},
        {"?!.,;:_-", {}},
        {"\u00e9\u00e8 \u6e2c", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(skill_query_tokens(c.query), c.tokens) << c.query;
}

TEST(SkillScore, PointsPerTextAndToken) {
    const auto runner = skill("test-runner", "Runs the test suite", std::nullopt, "Run all tests");
    const auto everywhere = skill("Lint", "lint it", "LINT", "lint", "lint");
    const struct {
        const SkillDefinition& skill;
        std::string_view query;
        std::uint64_t score;
    } cases[] = {
        {runner, "run", 12},        // name 6 + description 4 + prompt 2
        {runner, "tests", 2},       // prompt only
        {runner, "run tests", 14},
        {runner, "run run", 24},    // a repeated word counts twice
        {runner, "deploy", 0},
        {everywhere, "lint", 16},   // all five texts, case ignored
        {everywhere, "LiNt", 16},
        {skill("a", "", "hint"), "hint", 3},
        {skill("a", "", std::nullopt, "", "the body"), "body", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(score_skill(skill_query_tokens(c.query), c.skill), c.score) << c.skill.name << " / " << c.query;
    }
}

std::vector<std::string> names(const std::vector<const SkillDefinition*>& ranked) {
    std::vector<std::string> out;
    for (const auto* s : ranked) out.push_back(s->name);
    return out;
}

TEST(SkillRecommendation, ScoreOrderTiesByNameBytesAndLimit) {
    auto registry = std::make_shared<SkillRegistry>();
    // Scores for the query "alpha": 10, 8, 8, 3 and 0.
    registry->insert(skill("ten", "alpha", "alpha", "alpha", "alpha"));
    registry->insert(skill("b8", "alpha", "alpha", "", "alpha"));
    registry->insert(skill("a8", "alpha", "alpha", "", "alpha"));
    registry->insert(skill("c3", "", "alpha"));
    registry->insert(skill("none", "unrelated"));
    EXPECT_EQ(names(recommend_skills(*registry, "alpha", 3)), (std::vector<std::string>{"ten", "a8", "b8"}));
    EXPECT_EQ(names(recommend_skills(*registry, "alpha", 10)), (std::vector<std::string>{"ten", "a8", "b8", "c3"}));
    // "a" is also in the name a8 (+6) and in "unrelated" (4).
    EXPECT_EQ(names(recommend_skills(*registry, "a", 2)), (std::vector<std::string>{"a8", "ten"}));
    EXPECT_TRUE(recommend_skills(*registry, "alpha", 0).empty());
    EXPECT_TRUE(recommend_skills(*registry, "?!", 3).empty());
    EXPECT_TRUE(recommend_skills(SkillRegistry{}, "alpha", 3).empty());

    SkillRegistry cased;
    cased.insert(skill("deploy", "ship"));
    cased.insert(skill("Deploy", "ship"));
    EXPECT_EQ(names(recommend_skills(cased, "ship", 3)), (std::vector<std::string>{"Deploy", "deploy"}));
    // The summaries the reminder lists come in the same order.
    const auto summaries = cased.recommend("ship", 1);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].name, "Deploy");
}

}  // namespace
}  // namespace orvik::skills
