// The Skill tool: its definition and registration, the {{args}} filling and its two failures.
#include "skills/skill_tool.hpp"

#include <gtest/gtest.h>

namespace orvik::skills {
namespace {

using nlohmann::json;

class SkillToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto skills = std::make_shared<SkillRegistry>();
        skills->insert({.name = "review",
                        .description = "Review a file",
                        .prompt = "Review {{args}} carefully",
                        .arguments = {{"file", "the file", true}},
                        .body = "Look for bugs.",
                        .when_to_use = "before merging",
                        .source = {"p", "m"}});
        skills->insert({.name = "bare", .description = "d", .prompt = "p", .arguments = {}, .body = "", .when_to_use = {}, .source = {}});
        registry = skills;
        register_skill_tool(tools, registry);
    }

    // Without the schema check, as with schema validation switched off.
    Result<json> run(json args) const { return (*tools.get("Skill"))->execute(std::move(args), tool::ToolContext{}); }

    SkillRegistryPtr registry;
    tool::ToolRegistry tools;
};

TEST_F(SkillToolTest, DefinitionAliasAndRegistryTool) {
    ASSERT_EQ(tools.names(), std::vector<std::string>{"Skill"});
    EXPECT_EQ(tools.resolve_name("skill"), "Skill");
    const auto& skill = **tools.get("Skill");
    EXPECT_EQ(skill.definition().input_schema->dump(),
              R"({"properties":{"args":{"description":"Optional arguments to pass to the skill","type":"string"},)"
              R"("skill":{"description":"The name of the skill to invoke","type":"string"}},)"
              R"("required":["skill"],"type":"object"})");
    EXPECT_TRUE(skill.is_concurrency_safe(json::object()));
    EXPECT_TRUE((*skill.check_permission(json::object(), {})).is<tool::PermissionDecision::Allow>());
    EXPECT_FALSE(tools.validate_tool_arguments("Skill", json{{"args", "x"}}));
    // The registry's own tool answers from the same registry.
    auto own = registry->skill_tool();
    ASSERT_TRUE(own);
    EXPECT_EQ((*own->execute({{"skill", "bare"}}, {}))["text"], "p\n\n---\n\n");
}

TEST_F(SkillToolTest, ArgsFillThePrompt) {
    auto result = run({{"skill", "review"}, {"args", "main.rs"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->dump(), R"({"skill_description":"Review a file","skill_name":"review",)"
                              R"("text":"Review main.rs carefully\n\n---\n\nLook for bugs."})");
    const struct {
        json args;
        std::string text;
    } cases[] = {
        {json::object(), "Review  carefully"},
        {{{"args", 42}}, "Review  carefully"},  // a wrong type counts as absent
        {{{"args", "{{args}}"}}, "Review {{args}} carefully"},
        {{{"args", "a $1 \\0 b"}}, "Review a $1 \\0 b carefully"},
    };
    for (const auto& c : cases) {
        json args = c.args;
        args["skill"] = "review";
        auto filled = run(args);
        ASSERT_TRUE(filled) << c.args.dump();
        EXPECT_EQ((*filled)["text"], c.text + "\n\n---\n\nLook for bugs.") << c.args.dump();
    }
}

TEST(FillSkillArgs, Placeholders) {
    const struct {
        std::string_view prompt, args, filled;
    } cases[] = {
        {"{{args}} and {{args}}", "x", "x and x"},
        {"{{ args }} {{args}}", "x", "{{ args }} x"},
        {"{{{args}}}", "x", "{x}"},
        {"{{args}}{{args}}", "{{arg", "{{arg{{arg"},
        {"no placeholder", "dropped", "no placeholder"},
        {"{{args", "x", "{{args"},
        {"", "x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fill_skill_args(c.prompt, c.args), c.filled) << c.prompt;
}

TEST_F(SkillToolTest, Failures) {
    const struct {
        json args;
        std::string message;
    } cases[] = {
        {{{"skill", "Review"}}, "tool not found: skill `Review` not found"},
        {{{"skill", " review"}}, "tool not found: skill ` review` not found"},
        {{{"skill", 7}}, "validation error: missing string `skill`"},
        {json::object(), "validation error: missing string `skill`"},
        {json::array(), "validation error: missing string `skill`"},
    };
    for (const auto& c : cases) {
        auto result = run(c.args);
        ASSERT_FALSE(result) << c.args.dump();
        EXPECT_EQ(result.error().display(), c.message);
    }
    tool::ToolRegistry empty;
    register_skill_tool(empty, std::make_shared<SkillRegistry>());
    EXPECT_EQ((*empty.get("Skill"))->execute({{"skill", "review"}}, {}).error().display(),
              "tool not found: skill `review` not found");
}

}  // namespace
}  // namespace orvik::skills
