/*
 * Pins down the four built-in agent types and the registry that looks them up by name. The first
 * test walks the built-ins in creation order against a table; the second starts from the registry,
 * which orders by name, and adds a plugin type to it. Neither reads files or shares state with the
 * other, so they can run in any order.
 */
#include "subagents/agent_definition.hpp"

#include <gtest/gtest.h>

namespace orvik::subagents {
namespace {

using Names = std::vector<std::string>;

TEST(BuiltinAgents, DefinitionsInOrderWithTheirListsAndPromptLengths) {
    const auto builtins = builtin_agent_definitions();
    ASSERT_EQ(builtins.size(), 4u);
    struct Expected {
        const char* name;
        std::size_t prompt_bytes;
        Names tools, disallowed, skills;
    };
    // Explore and Plan share this list and the next, so both may run Bash while Write, Edit and
    // subagent are disallowed.
    const Names research = {"Read", "Grep", "Glob", "WebFetch", "WebSearch", "Bash"};
    const Names no_edit = {"Write", "Edit", "subagent"};
    const Expected expected[] = {
        {"general-purpose", 191, {"*"}, {}, {}},
        {"Explore", 192, research, no_edit, {"explore"}},
        {"Plan", 188, research, no_edit, {"brainstorm", "explore"}},
        {"Verification", 173, {"Read", "Grep", "Glob", "Bash", "WebFetch", "WebSearch"}, {}, {"verify"}},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& d = builtins[i];
        const auto& e = expected[i];
        EXPECT_EQ(d.name, e.name);
        // Sizes are in bytes, so changing the length of a built-in prompt means updating the table
        // too.
        EXPECT_EQ(d.system_prompt.size(), e.prompt_bytes) << d.name;
        EXPECT_EQ(d.tools, e.tools) << d.name;
        EXPECT_EQ(d.disallowed_tools, e.disallowed) << d.name;
        EXPECT_EQ(d.skills, e.skills) << d.name;
        EXPECT_EQ(d.source, AgentSource::builtin());
        EXPECT_FALSE(d.max_iterations || d.initial_prompt || d.permission_mode || d.effort || d.background);
        EXPECT_EQ(d.model, ModelRole::Inherit);
        EXPECT_EQ(d.isolation, AgentIsolation::None);
    }
    EXPECT_EQ(builtins[0].system_prompt,
              "You are a general-purpose subagent. Complete only the delegated task. Use the provided scope and "
              "constraints, avoid unrelated work, and report concise results with key files and any blockers.");
    EXPECT_EQ(builtins[3].description, "Use this agent to run checks, inspect failures, and verify completed work.");
}

TEST(AgentRegistry, SortsByteWiseAndMatchesExactly) {
    auto registry = builtin_agent_registry();
    // Upper case sorts first in byte order: 'V' is 0x56 and 'g' is 0x67, so general-purpose comes
    // last.
    EXPECT_EQ(registry.names(), (Names{"Explore", "Plan", "Verification", "general-purpose"}));
    for (const char* miss : {"explore", "EXPLORE", "Explore ", "Expl", ""}) EXPECT_EQ(registry.find(miss), nullptr) << miss;
    ASSERT_NE(registry.find("Explore"), nullptr);

    auto plugin = new_builtin_agent_definition("p:Explore", "first", "a", AgentSource::plugin_file("p", "a.md"));
    registry.insert(plugin);
    plugin.description = "second";
    // The second insert has the same name, so it replaces the first record and the registry stays
    // at five names.
    registry.insert(plugin);
    EXPECT_EQ(registry.names(), (Names{"Explore", "Plan", "Verification", "general-purpose", "p:Explore"}));
    EXPECT_EQ(registry.find("p:Explore")->description, "second");
    EXPECT_EQ(registry.find("Explore")->source, AgentSource::builtin());
}

}  // namespace
}  // namespace orvik::subagents
