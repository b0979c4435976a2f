/*
 * Checks the parser for agent definition files on text held in the tests, without touching the
 * disk. Successful cases go through a helper that throws on a parse error, so they can compare the
 * record directly; failing cases call the parser themselves and compare the error's kind and full
 * text. The expectations fix edge behaviour such as which values are trimmed, where the front
 * matter ends and which of several mistakes is reported. Reordering the parser's checks or
 * rewording a message will therefore show up here.
 */
#include "subagents/agent_file.hpp"

#include <gtest/gtest.h>

namespace orvik::subagents {
namespace {

const AgentSource kSource = AgentSource::plugin_file("p", "/plugins/p/agents/reviewer.md");

// Throwing makes gtest fail the test with the parser's message instead of reading a value that
// isn't there.
AgentDefinition must_parse(std::string_view text) {
    auto parsed = parse_agent_definition(text, kSource);
    if (!parsed) throw std::runtime_error(parsed.error().display());
    return std::move(*parsed);
}

// One file sets every known key, plus `color`, which the parser must ignore. The odd spacing,
// letter case and repeats show which fields are normalised and which are kept as written.
TEST(AgentFile, EveryKeyReachesItsField) {
    const auto d = must_parse(
        "---\n"
        "name: '  reviewer '\n"
        "description: Reviews diffs\n"
        "tools: [Read, Grep]\n"
        "disallowedTools:\n  - Write\n  - ' Edit'\n"
        "model: '  Thinking '\n"
        "maxIterations: 0\n"
        "background: true\n"
        "isolation: Worktree\n"
        "initialPrompt: '  Start here.  '\n"
        "permissionMode: '   '\n"
        "skills: [review, review]\n"
        "effort: high\n"
        "color: blue\n"
        "---\n\r\n\n  Review the change.\n\n");
    EXPECT_EQ(d.name, "reviewer");
    EXPECT_EQ(d.description, "Reviews diffs");
    EXPECT_EQ(d.tools, (std::vector<std::string>{"Read", "Grep"}));
    // List entries aren't trimmed: ` Edit` keeps its leading space, while the quoted name above
    // loses its spaces at both ends.
    EXPECT_EQ(d.disallowed_tools, (std::vector<std::string>{"Write", " Edit"}));
    EXPECT_EQ(d.model, ModelRole::Thinking);
    EXPECT_EQ(d.max_iterations, 0u);
    EXPECT_TRUE(d.background);
    EXPECT_EQ(d.isolation, AgentIsolation::Worktree);
    EXPECT_EQ(d.initial_prompt, "Start here.");
    // Three spaces trim to nothing, and a blank optional text counts as absent.
    EXPECT_EQ(d.permission_mode, std::nullopt);
    EXPECT_EQ(d.skills, (std::vector<std::string>{"review", "review"}));
    EXPECT_EQ(d.effort, "high");
    EXPECT_EQ(d.source, kSource);
    // The carriage return and line feeds after the closing line go, as do the body's own indent
    // and trailing line feeds.
    EXPECT_EQ(d.system_prompt, "Review the change.");
}

TEST(AgentFile, MinimalFileTakesTheDefaults) {
    const auto d = must_parse("---\nname: a\ndescription: b\ntools: ~\nmodel: null\n---\n\n\n");
    // A null value (`~` or `null`) reads like a missing key. Comparing whole records also covers
    // the fields that the text above doesn't mention.
    auto expected = new_builtin_agent_definition("a", "b", "", kSource);
    EXPECT_EQ(d, expected);
}

TEST(AgentFile, BodyAndModelForms) {
    struct Case {
        std::string text;
        std::string prompt;
        ModelRole model;
    };
    const std::string head = "---\nname: a\ndescription: b\n";
    // The first case puts text on the closing line itself, which then starts the prompt. The last
    // ends right after the hyphens, so the prompt is empty and the file still parses.
    const Case cases[] = {
        {head + "---trailing words\nrest", "trailing words\nrest", ModelRole::Inherit},
        {head + "model: none\n---\nx", "x", ModelRole::Inherit},
        {head + "model: default\n---\nx", "x", ModelRole::Inherit},
        {head + "model: SUMMARY\n---\nx", "x", ModelRole::Summarization},
        {head + "model: recovery\n---\nx", "x", ModelRole::Recovery},
        {head + "model: execution\n---", "", ModelRole::Execution},
    };
    for (const auto& c : cases) {
        const auto d = must_parse(c.text);
        EXPECT_EQ(d.system_prompt, c.prompt) << c.text;
        EXPECT_EQ(d.model, c.model) << c.text;
    }
}

TEST(AgentFile, FailuresInTheirOrder) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "agent markdown missing YAML frontmatter"},
        {"---", "agent markdown missing YAML frontmatter"},
        {"---\r\nname: a\r\ndescription: b\r\n---\r\n", "agent markdown missing YAML frontmatter"},
        {" ---\nname: a\n---\n", "agent markdown missing YAML frontmatter"},
        {"---\nname: a\ndescription: b\n", "agent markdown missing YAML frontmatter"},
        // The search for the closing line starts after the opening line feed.
        {"---\n---\nbody\n", "agent markdown missing YAML frontmatter"},
        // ...so a later line of hyphens closes it, and the YAML's own document marker opens it.
        {"---\n---\nname: a\n---\n", "missing required `description`"},
        {"---\n\n---\nbody", "missing required `name`"},
        {"---\nname: '   '\ndescription: b\n---\n", "missing required `name`"},
        {"---\nname: a\ndescription: ~\n---\n", "missing required `description`"},
        {"---\ndescription: b\nmodel: fast\n---\n", "missing required `name`"},
        {"---\nname: a\ndescription: b\nmodel: ' Fast '\n---\n",
         "invalid agent model `fast`; expected thinking, execution, recovery, summarization, or inherit"},
        {"---\nname: a\ndescription: b\nisolation: 'worktree '\nmodel: fast\n---\n",
         "invalid agent model `fast`; expected thinking, execution, recovery, summarization, or inherit"},
        {"---\nname: a\ndescription: b\nisolation: 'Worktree '\n---\n",
         "invalid agent isolation `worktree `; expected `none` or `worktree`"},
        {"---\nname: a\ndescription: b\ntools: Read\n---\n",
         "invalid agent frontmatter: tools: invalid type: string \"Read\", expected a sequence at line 3 column 8"},
        {"---\n- a\n- b\n---\n",
         "invalid agent frontmatter: invalid type: sequence, expected struct AgentFrontmatter at line 1 column 1"},
        {"---\nreviewer\n---\n",
         "invalid agent frontmatter: invalid type: string \"reviewer\", expected struct AgentFrontmatter at line 1 "
         "column 1"},
        {"---\nname: a\nname: b\n---\n", "invalid agent frontmatter: duplicate field `name` at line 2 column 1"},
        {"---\nname: a\ndescription: b\nmaxIterations: -2\n---\n",
         "invalid agent frontmatter: maxIterations: invalid value: integer `-2`, expected an integer from 0 to "
         "18446744073709551615 at line 3 column 16"},
        {"---\nname: a\ndescription: b\nbackground: yes\n---\n",
         "invalid agent frontmatter: background: invalid type: string \"yes\", expected a boolean at line 3 column 13"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_agent_definition(text, kSource);
        ASSERT_FALSE(parsed.has_value()) << text;
        ASSERT_TRUE(parsed.error().is<AgentError::Validation>()) << text;
        EXPECT_EQ(parsed.error().display(), "validation error: " + message) << text;
    }
}

TEST(AgentFile, TrimHelpers) {
    // U+3000 is the ideographic space, so trimming covers Unicode white space and not just ASCII.
    EXPECT_EQ(require_trimmed_field(std::string("\u3000 x \n"), "name").value(), "x");
    EXPECT_EQ(require_trimmed_field(std::nullopt, "description").error().display(),
              "validation error: missing required `description`");
    EXPECT_EQ(trim_optional_field(std::string(" \t")), std::nullopt);
    EXPECT_EQ(trim_optional_field(std::string(" y ")), "y");
}

}  // namespace
}  // namespace orvik::subagents
