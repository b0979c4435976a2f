// The registration tables: full order of every group, what exists registers in that order, texts match.
#include "frontend/tool_registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "schema/validator.hpp"
#include "support/temp_dir.hpp"
#include "tasks/task_manager.hpp"
#include "tool/guidance.hpp"

namespace orvik::frontend {
namespace {

using Names = std::vector<std::string>;

template <class Rows>
Names row_names(const Rows& rows) {
    Names out;
    for (const auto& row : rows) out.emplace_back(row.name);
    return out;
}

// The built-in order with the chosen shell tool first.
Names expected_builtin_order(bool powershell) {
    Names names = row_names(builtin_tool_rows());
    names.erase(std::find(names.begin(), names.end(), powershell ? "Bash" : "PowerShell"));
    return names;
}

TEST(BuiltinRegistration, TablesHoldEveryToolInOrder) {
    EXPECT_EQ(row_names(builtin_tool_rows()), (Names{"PowerShell",
                                                     "Bash",
                                                     "Read",
                                                     "Write",
                                                     "Edit",
                                                     "Glob",
                                                     "Grep",
                                                     "CodeSearch",
                                                     "CodeContext",
                                                     "CodeIndexRefresh",
                                                     "WebFetch",
                                                     "WebSearch",
                                                     "BrowserStart",
                                                     "BrowserNavigate",
                                                     "BrowserState",
                                                     "BrowserClick",
                                                     "BrowserType",
                                                     "BrowserSelect",
                                                     "BrowserScroll",
                                                     "BrowserBack",
                                                     "BrowserScreenshot",
                                                     "BrowserClose",
                                                     "BrowserFindUrl"}));
    EXPECT_EQ(row_names(task_tool_rows()),
              (Names{"TaskCreate", "TaskGet", "TaskList", "TaskUpdate", "task_output", "task_stop"}));
    EXPECT_EQ(row_names(memory_tool_rows()),
              (Names{"MemoryRead", "MemoryWrite", "MemoryGrep", "MemoryEdit", "MemoryStatus", "MemoryMaintenance"}));
}

TEST(BuiltinRegistration, WhatExistsRegistersInTableOrderWithItsTexts) {
    for (bool powershell : {true, false}) {
        tool::ToolRegistry registry;
        auto registered = register_builtin_tools(registry, powershell);
        ASSERT_TRUE(registered) << registered.error();

        Names expected;
        for (const auto& name : expected_builtin_order(powershell))
            if (registry.get(name)) expected.push_back(name);
        EXPECT_EQ(registry.names(), expected);
        for (const char* name :
             {"Read", "Write", "Edit", "Glob", "Grep", "CodeSearch", "CodeContext", "CodeIndexRefresh", "WebFetch", "WebSearch", "BrowserStart",
              "BrowserNavigate", "BrowserState", "BrowserClick", "BrowserType", "BrowserSelect", "BrowserScroll",
              "BrowserBack", "BrowserScreenshot", "BrowserClose", "BrowserFindUrl"})
            EXPECT_TRUE(registry.get(name)) << name;
        EXPECT_FALSE(registry.get(powershell ? "Bash" : "PowerShell"));

        for (const auto& name : registry.names()) {
            auto tool = *registry.get(name);
            EXPECT_EQ(tool->definition().name, name);
            EXPECT_EQ(tool->aliases(), tool::builtin_aliases(name)) << name;
            EXPECT_EQ(tool->prompt_guidance(), tool::builtin_guidance(name)) << name;
            EXPECT_FALSE(tool->is_plugin_command()) << name;
        }
    }
}

// Registration leaves built-in schemas to be compiled on first use, so a broken one
// would only show when the model calls that tool: every one compiles here.
TEST(BuiltinRegistration, EveryInputSchemaCompiles) {
    const auto compiles = [](const tool::ToolPtr& tool) {
        ASSERT_TRUE(tool);
        const auto definition = tool->definition();
        auto validator = schema::Validator::compile(*definition.input_schema);
        EXPECT_TRUE(validator) << definition.name << ": " << validator.error();
    };
    BuiltinServices services;
    for (const auto& row : builtin_tool_rows())
        if (row.make) compiles(row.make(services));
    test::TempDir project;
    const auto store = tasks::TaskManager::open(project.path());
    for (const auto& row : task_tool_rows()) compiles(row.make(store));
    for (const auto& row : memory_tool_rows()) compiles(row.make(nullptr));
}

TEST(BuiltinRegistration, TaskToolsRegisterInOrderSharingOneStore) {
    test::TempDir project;
    auto store = tasks::TaskManager::open(project.path());
    tool::ToolRegistry registry;
    ASSERT_TRUE(register_builtin_tools(registry, false));
    const auto builtins = registry.names().size();
    auto registered = register_task_tools(registry, store);
    ASSERT_TRUE(registered) << registered.error();
    const Names& names = registry.names();
    EXPECT_EQ(Names(names.begin() + static_cast<std::ptrdiff_t>(builtins), names.end()), row_names(task_tool_rows()));

    // The tools hold the store they were given: what one creates, another sees.
    auto created = (*registry.get("TaskCreate"))->execute({{"subject", "s"}, {"description", "d"}}, {});
    ASSERT_TRUE(created);
    auto listed = (*registry.get("TaskList"))->execute(nlohmann::json::object(), {});
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0]["id"], (*created)["task_id"]);
    EXPECT_EQ(store->list().size(), 1u);
}

TEST(BuiltinShell, ExactlyOneShellToolAnswersToShell) {
    for (bool powershell : {false, true}) {
        tool::ToolRegistry registry;
        ASSERT_TRUE(register_builtin_tools(registry, powershell));
        const auto shell = registry.get("shell");
        ASSERT_TRUE(shell);
        EXPECT_EQ((*shell)->definition().name, powershell ? "PowerShell" : "Bash");
        EXPECT_FALSE(registry.get(powershell ? "Bash" : "PowerShell"));
        EXPECT_EQ((*shell)->definition().input_schema.json()["required"], nlohmann::json::array({"command"}));
    }
}

}  // namespace
}  // namespace orvik::frontend
