// Path arguments of every registered tool: a NUL inside one is refused before anything is opened.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "frontend/tool_registration.hpp"
#include "support/temp_dir.hpp"
#include "tool/registry.hpp"
#include "tools/read_state.hpp"

namespace orvik::frontend {
namespace {

using nlohmann::json;

// The system call would see "a.txt" while every check before it saw the whole text.
const std::string kNulPath("a.txt\0/../../../etc/passwd", 26);

// One row is one path argument of one tool. `valid` fills in what else the call needs, so the NUL
// is the only thing left to refuse. The first test calls the tools with each row, and the second
// compares the registered schemas with the same table, so a recognised path argument without a row
// fails there.
struct PathArgument {
    std::string_view tool;
    std::string_view argument;
    json valid;  // the other arguments the call needs
};

// Read has two rows because it takes its path under two names. Glob's `pattern` counts as a path
// here, but Grep's does not; for Grep it is `glob`.
const PathArgument kPathArguments[] = {
    {"Read", "file_path", json::object()},
    {"Read", "path", json::object()},
    {"Write", "file_path", {{"content", "x"}}},
    {"Edit", "file_path", {{"old_string", "a"}, {"new_string", "b"}}},
    {"Glob", "pattern", json::object()},
    {"Grep", "glob", {{"pattern", "x"}}},
    {"CodeSearch", "path_prefix", {{"query", "x"}}},
    {"CodeContext", "path", {{"line", 1}}},
};

TEST(PathArguments, ANulCharacterIsAValidationErrorInEveryFileTool) {
    tool::ToolRegistry registry;
    ASSERT_TRUE(register_builtin_tools(registry, false));
    test::TempDir project;
    tool::ToolContext context;
    context.cwd = std::filesystem::canonical(project.path());
    context.read_state = std::make_shared<tools::ReadStateMap>();

    for (const auto& row : kPathArguments) {
        SCOPED_TRACE(std::string(row.tool) + "." + std::string(row.argument));
        auto found = registry.get(row.tool);
        ASSERT_TRUE(found);
        const tool::ToolPtr& tool = *found;
        json args = row.valid;
        // The value is a std::string with its length, so all 26 characters reach the tool,
        // including those after the NUL.
        args[std::string(row.argument)] = kNulPath;
        const std::string expected = fmt::format("`{}` must not contain a NUL character", row.argument);
        auto checked = tool->validate(args, context);
        ASSERT_FALSE(checked);
        // The kind is asserted before std::get below, which would throw on any other kind.
        ASSERT_TRUE(std::holds_alternative<AgentError::Validation>(checked.error().kind)) << checked.error().display();
        EXPECT_EQ(std::get<AgentError::Validation>(checked.error().kind).text, expected);
        // A caller that skips validation meets the same refusal.
        auto ran = tool->execute(args, context);
        ASSERT_FALSE(ran);
        EXPECT_TRUE(std::holds_alternative<AgentError::Validation>(ran.error().kind)) << ran.error().display();
    }
    // Checked after all rows, so a Write that created its file before refusing would show up here.
    EXPECT_TRUE(std::filesystem::is_empty(project.path())) << "nothing was created or indexed";
}

TEST(PathArguments, EveryToolWithAPathArgumentIsInTheTable) {
    tool::ToolRegistry registry;
    ASSERT_TRUE(register_builtin_tools(registry, false));
    std::set<std::pair<std::string, std::string>> listed;
    for (const auto& row : kPathArguments) listed.emplace(row.tool, row.argument);
    for (const auto& name : registry.names()) {
        // The names come from the registry itself, so each lookup is expected to succeed and is
        // dereferenced directly.
        const json schema = *(*registry.get(name))->definition().input_schema;
        if (!schema.contains("properties")) continue;
        for (const auto& [property, _] : schema["properties"].items()) {
            // Path arguments are recognised by name only. One with a new name must be added here
            // as well as to the table, or this test passes without noticing it.
            const bool path_like = property == "file_path" || property == "path" || property == "glob" ||
                                   property == "path_prefix" || (name == "Glob" && property == "pattern");
            if (path_like) {
                EXPECT_TRUE(listed.contains({name, property})) << name << "." << property;
            }
        }
    }
}

}  // namespace
}  // namespace orvik::frontend
