// The file, search and code index tools in a real registry: schemas compile,
// names and aliases resolve, concurrency flags and approval needs.
#include <gtest/gtest.h>

#include "support/tools/test_project.hpp"
#include "tool/registry.hpp"
#include "tools/code_index.hpp"
#include "tools/file_edit.hpp"
#include "tools/file_read.hpp"
#include "tools/file_write.hpp"
#include "tools/glob.hpp"
#include "tools/grep.hpp"

namespace orvik::tools {
namespace {

// Adds each tool to one registry and compares it with its row in a table: name, alias, concurrency
// flag, guidance and whether it asks for approval. Registration comes first in each round because
// the alias is looked up in the registry. After the loop the filled registry validates a few
// argument sets against the tools' schemas.
TEST(FileToolRegistration, EveryToolRegistersUnderItsNameAndAlias) {
    // `asks` is the answer to empty arguments, so it marks the tools that want approval whatever
    // the call names.
    struct Row {
        tool::ToolPtr tool;
        std::string_view name, alias;
        bool concurrency_safe, asks, guidance;
    };
    const Row rows[] = {
        {std::make_shared<FileReadTool>(), "Read", "file_read", true, false, true},
        {std::make_shared<FileWriteTool>(), "Write", "file_write", false, true, true},
        {std::make_shared<FileEditTool>(), "Edit", "file_edit", false, true, true},
        {std::make_shared<GlobTool>(), "Glob", "glob", true, false, true},
        {std::make_shared<GrepTool>(), "Grep", "grep", true, false, true},
        {std::make_shared<CodeSearchTool>(), "CodeSearch", "code_search", true, false, true},
        {std::make_shared<CodeContextTool>(), "CodeContext", "code_context", true, false, false},
        {std::make_shared<CodeIndexRefreshTool>(), "CodeIndexRefresh", "code_index_refresh", false, false, false},
    };
    test::TestProject p;
    tool::ToolRegistry registry;
    for (const auto& row : rows) {
        auto added = tool::register_tool(registry, row.tool);
        // Stops the test at the first failed registration, since the lookups below depend on it.
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(row.tool->definition().name, row.name);
        EXPECT_EQ(registry.resolve_name(row.alias), std::string(row.name));
        EXPECT_EQ(row.tool->aliases(), std::vector<std::string_view>{row.alias});
        EXPECT_EQ(row.tool->is_concurrency_safe({}), row.concurrency_safe) << row.name;
        EXPECT_EQ(row.tool->prompt_guidance().has_value(), row.guidance) << row.name;
        EXPECT_FALSE(row.tool->is_plugin_command());
        // Without a pattern Glob has no place to judge and allows the call, while Write asks all
        // the same.
        auto decision = row.tool->check_permission({}, p.context);
        ASSERT_TRUE(decision);
        EXPECT_EQ(decision->is<tool::PermissionDecision::Ask>(), row.asks) << row.name;
    }
    // The schema's required list keeps alias-only calls out when validation is on.
    EXPECT_FALSE(registry.validate_tool_arguments("Read", {{"path", "a.txt"}}));
    EXPECT_TRUE(registry.validate_tool_arguments("Read", {{"file_path", "a.txt"}, {"offset", 2}}));
    // The schema wants an integer, and the string "5" is not converted to one.
    EXPECT_FALSE(registry.validate_tool_arguments("Glob", {{"pattern", "*"}, {"max_results", "5"}}));
}

}  // namespace
}  // namespace orvik::tools
