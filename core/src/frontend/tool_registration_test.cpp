// The registration groups: the order each registers its tools in, their texts, schemas and shared state.
#include "frontend/tool_registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "schema/validator.hpp"
#include "support/temp_dir.hpp"
#include "tasks/task_manager.hpp"
#include "tool/guidance.hpp"

namespace orvik::frontend {
namespace {

using Names = std::vector<std::string>;

// The built-in group in registration order, the chosen shell tool first.
Names builtin_names(bool powershell) {
    // Written out rather than derived from kBuiltinRows, so that a moved, dropped or added row
    // fails a test. The table's 23 rows give 22 names, because one shell row is always left out.
    return {powershell ? "PowerShell" : "Bash",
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
            "BrowserFindUrl"};
}

const Names kTaskNames{"TaskCreate", "TaskGet", "TaskList", "TaskUpdate", "task_output", "task_stop"};

// Each group gets a registry of its own, so names() holds that group alone and the comparison also
// catches a tool too many.
TEST(BuiltinRegistration, EveryGroupRegistersEveryToolInOrder) {
    test::TempDir project;
    tool::ToolRegistry tasks;
    ASSERT_TRUE(register_task_tools(tasks, tasks::TaskManager::open(project.path())));
    EXPECT_EQ(tasks.names(), kTaskNames);
    tool::ToolRegistry memory;
    // A null store is enough because the tools are only built and named here, never executed.
    ASSERT_TRUE(register_memory_tools(memory, nullptr));
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(memory.names(),
              (Names{"MemoryRead", "MemoryWrite", "MemoryGrep", "MemoryEdit", "MemoryStatus", "MemoryMaintenance"}));
}

TEST(BuiltinRegistration, TheBuiltinGroupRegistersInOrderWithItsTexts) {
    for (bool powershell : {true, false}) {
        tool::ToolRegistry registry;
        // Trust record and session limit are left at their defaults, so registration must also
        // succeed with a null record and no limit.
        auto registered = register_builtin_tools(registry, powershell);
        ASSERT_TRUE(registered) << registered.error();
        EXPECT_EQ(registry.names(), builtin_names(powershell));
        EXPECT_FALSE(registry.get(powershell ? "Bash" : "PowerShell"));

        for (const auto& name : registry.names()) {
            // Dereferenced without a check because the name was just read from this same registry.
            auto tool = *registry.get(name);
            EXPECT_EQ(tool->definition().name, name);
            // Holds each tool to the by-name lookup that builtin_tool_names relies on when there
            // is no tool to ask.
            EXPECT_EQ(tool->aliases(), tool::builtin_aliases(name)) << name;
            EXPECT_EQ(tool->prompt_guidance(), tool::builtin_guidance(name)) << name;
            EXPECT_FALSE(tool->is_plugin_command()) << name;
        }
    }
}

// Registration leaves built-in schemas to be compiled on first use, so a broken one
// would only show when the model calls that tool: every one compiles here.
TEST(BuiltinRegistration, EveryInputSchemaCompiles) {
    test::TempDir project;
    for (bool powershell : {true, false}) {
        // All three groups go into one registry, 22 built-in, 6 task and 6 memory tools, so this
        // also shows that their names can stand side by side.
        tool::ToolRegistry registry;
        ASSERT_TRUE(register_builtin_tools(registry, powershell));
        ASSERT_TRUE(register_task_tools(registry, tasks::TaskManager::open(project.path())));
        ASSERT_TRUE(register_memory_tools(registry, nullptr));
        for (const auto& name : registry.names()) {
            // Kept in a named variable because both the schema and the name in the failure message
            // are read from it afterwards.
            const auto definition = (*registry.get(name))->definition();
            auto validator = schema::Validator::compile(*definition.input_schema);
            EXPECT_TRUE(validator) << definition.name << ": " << validator.error();
        }
    }
}

TEST(BuiltinRegistration, TaskToolsRegisterInOrderSharingOneStore) {
    test::TempDir project;
    auto store = tasks::TaskManager::open(project.path());
    tool::ToolRegistry registry;
    ASSERT_TRUE(register_builtin_tools(registry, false));
    // Taken before the task tools are added: it is the index at which they must begin. With 22
    // built-in tools the slice below runs from index 22 to the end.
    const auto builtins = registry.names().size();
    auto registered = register_task_tools(registry, store);
    ASSERT_TRUE(registered) << registered.error();
    // Bound once so that begin() and end() below belong to the same vector.
    const Names& names = registry.names();
    EXPECT_EQ(Names(names.begin() + static_cast<std::ptrdiff_t>(builtins), names.end()), kTaskNames);

    // The tools hold the store they were given: what one creates, another sees.
    auto created = (*registry.get("TaskCreate"))->execute({{"subject", "s"}, {"description", "d"}}, {});
    // Stops the test on a failed call, since the result is dereferenced below.
    ASSERT_TRUE(created);
    auto listed = (*registry.get("TaskList"))->execute(nlohmann::json::object(), {});
    ASSERT_TRUE(listed);
    // The two tools name the same value differently: the created task's task_id is the id of the
    // list's first entry.
    EXPECT_EQ((*listed)[0]["id"], (*created)["task_id"]);
    // Asks the manager directly, which shows that the tools wrote to the one passed in and not to
    // another that they merely share.
    EXPECT_EQ(store->list().size(), 1u);
}

// Looks the tool up by an alias instead of its name; both shell tools may claim it because only
// one is ever registered at a time.
TEST(BuiltinShell, ExactlyOneShellToolAnswersToShell) {
    for (bool powershell : {false, true}) {
        tool::ToolRegistry registry;
        ASSERT_TRUE(register_builtin_tools(registry, powershell));
        const auto shell = registry.get("shell");
        ASSERT_TRUE(shell);
        EXPECT_EQ((*shell)->definition().name, powershell ? "PowerShell" : "Bash");
        EXPECT_FALSE(registry.get(powershell ? "Bash" : "PowerShell"));
        // Compares the whole array, so a second required argument would fail here as well as a
        // missing command.
        EXPECT_EQ((*shell)->definition().input_schema.json()["required"], nlohmann::json::array({"command"}));
    }
}

// The untrusted-project check judges every name a registered tool answers to:
// the list it gets holds each tool the groups register, with the same aliases.
TEST(BuiltinRegistration, TheToolNamesListHoldsEveryRegisteredToolAndAlias) {
    test::TempDir project;
    // Taken once, outside the loop, because the list does not depend on which shell is chosen.
    const auto listed = builtin_tool_names();
    for (bool powershell : {true, false}) {
        tool::ToolRegistry registry;
        ASSERT_TRUE(register_builtin_tools(registry, powershell));
        ASSERT_TRUE(register_task_tools(registry, tasks::TaskManager::open(project.path())));
        ASSERT_TRUE(register_memory_tools(registry, nullptr));
        ASSERT_TRUE(register_skill_tool(registry, nullptr));
        for (const auto& name : registry.names()) {
            const auto tool = *registry.get(name);
            // The check runs one way, from registry to list. The list may hold more, such as the
            // shell that was not chosen and subagent.
            const auto found = std::find_if(listed.begin(), listed.end(),
                                            [&](const config::ToolNames& t) { return t.name == name; });
            // Must be fatal: the next line reads through the iterator, which is not valid to do at
            // end().
            ASSERT_NE(found, listed.end()) << name;
            EXPECT_EQ(found->aliases, tool->aliases()) << name;
        }
    }
}

}  // namespace
}  // namespace orvik::frontend
