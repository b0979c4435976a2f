// The guidance texts and aliases of the built-in tools, checked by length and a few exact pieces.
#include "tool/guidance.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orvik::tool {
namespace {

// Checks the two lookups of built-in tools against tables of expected values, with no shared state
// between the tests. Texts are pinned by byte length and a few exact pieces, so editing a guidance
// text means updating its number here. Text and alias are independent: subagent has a text but no
// alias, CodeContext an alias but no text.
TEST(ToolGuidance, TextsHaveTheirExactByteLengths) {
    const std::pair<std::string_view, std::size_t> expected[] = {
        {"Bash", 225},      {"BrowserStart", 148}, {"CodeSearch", 75}, {"Edit", 346},  {"Glob", 111},
        {"Grep", 187},      {"PowerShell", 806},   {"Read", 185},      {"Skill", 266}, {"WebFetch", 164},
        {"WebSearch", 247}, {"Write", 205},        {"subagent", 510},
    };
    for (auto [name, bytes] : expected) {
        auto text = builtin_guidance(name);
        // A missing text ends the whole test here, so the unchecked dereferences of PowerShell and
        // Edit after the loop run only when both have one.
        ASSERT_TRUE(text) << name;
        EXPECT_EQ(text->size(), bytes) << name;
        EXPECT_EQ(text->find('\n'), std::string_view::npos) << name;
    }
    // The dash is spelled as its three UTF-8 bytes, and all three count toward the 806.
    EXPECT_NE(builtin_guidance("PowerShell")->find("`/` \xE2\x80\x94 the entire chain"), std::string_view::npos);
    EXPECT_TRUE(builtin_guidance("Edit")->ends_with("Do not use Edit on binary files or Jupyter notebooks."));
}

TEST(ToolGuidance, ToolsWithoutTextOrAliasAnswerNothing) {
    for (std::string_view name : {"CodeContext", "CodeIndexRefresh", "MemoryRead", "MemoryWrite", "MemoryEdit",
                                  "MemoryGrep", "MemoryStatus", "MemoryMaintenance", "BrowserNavigate", "TaskCreate",
                                  "mcp__a__b"})
        EXPECT_FALSE(builtin_guidance(name)) << name;
    // Lower-case "read" gets nothing although "Read" has an alias: the lookup is case-sensitive.
    for (std::string_view name : {"subagent", "BrowserStart", "TaskCreate", "task_stop", "read"})
        EXPECT_TRUE(builtin_aliases(name).empty()) << name;
}

TEST(ToolGuidance, AliasesAreSnakeCaseAndOnlyTheShellsShareOne) {
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"Read", "file_read"},
        {"Write", "file_write"},
        {"Edit", "file_edit"},
        {"Glob", "glob"},
        {"Grep", "grep"},
        {"Bash", "shell"},
        {"PowerShell", "shell"},
        {"WebFetch", "web_fetch"},
        {"WebSearch", "web_search"},
        {"CodeSearch", "code_search"},
        {"CodeContext", "code_context"},
        {"CodeIndexRefresh", "code_index_refresh"},
        {"Skill", "skill"},
        {"MemoryRead", "memory_read"},
        {"MemoryWrite", "memory_write"},
        {"MemoryEdit", "memory_edit"},
        {"MemoryGrep", "memory_grep"},
        {"MemoryStatus", "memory_status"},
        {"MemoryMaintenance", "memory_maintenance"},
    };
    std::set<std::string_view> seen;
    for (auto [name, alias] : expected) {
        EXPECT_EQ(builtin_aliases(name), std::vector<std::string_view>{alias}) << name;
        // The alias shell comes twice, for Bash and PowerShell, and its second insert would fail;
        // the others must each be new to the set.
        if (alias != "shell") {
            EXPECT_TRUE(seen.insert(alias).second) << alias;
        }
    }
}

}  // namespace
}  // namespace orvik::tool
