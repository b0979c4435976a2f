// Tests of registration, lookup, schema checks and narrowing.
#include "tool/registry.hpp"

#include <gtest/gtest.h>

#include "support/tool/fake_tool.hpp"
#include "trace/capture_sink.hpp"

namespace orvik::tool {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Exercises the registry through its public calls, mostly on a four-tool sample whose "Read" tool
// requires a string `file_path`. The cases cover order and lookup, replacement, contested aliases,
// error texts, schemas that do not compile, independence of copies and narrowing. Tools are
// compared as shared pointers, so equality means the same object and not merely the same name.
// Each test builds its own registry, so none depends on another having run.
const json kReadSchema = {
    {"type", "object"},
    {"properties", {{"file_path", {{"type", "string"}}}}},
    {"required", {"file_path"}},
};

// The order here is the order the tests expect back from names() and definitions(). PowerShell,
// Read and Write carry one alias each, TaskList none.
ToolRegistry sample_registry() {
    ToolRegistry registry;
    for (auto tool : {fake_tool("PowerShell", {"shell"}), fake_tool("Read", {"file_read"}, kReadSchema),
                      fake_tool("Write", {"file_write"}), fake_tool("TaskList")})
        EXPECT_TRUE(register_tool(registry, tool));
    return registry;
}

// Goes through definitions(), which skips names without an entry, so a match with names() also
// shows that the name list and the entries agree.
Names definition_names(const ToolRegistry& registry) {
    Names out;
    for (const auto& d : registry.definitions()) out.push_back(d.name);
    return out;
}

TEST(ToolRegistry, KeepsRegistrationOrderAndFindsByNameOrAlias) {
    auto registry = sample_registry();
    EXPECT_EQ(registry.names(), (Names{"PowerShell", "Read", "Write", "TaskList"}));
    EXPECT_EQ(definition_names(registry), registry.names());

    // get() finds the alias as a key of the tool map, while resolve_name() searches the entries'
    // alias lists, so both routes are checked.
    auto shell = registry.get("shell");
    ASSERT_TRUE(shell);
    EXPECT_EQ((*shell)->definition().name, "PowerShell");
    EXPECT_EQ(registry.resolve_name("shell"), "PowerShell");
    EXPECT_EQ(registry.resolve_name("file_read"), "Read");

    // Matching is exact: a change of case or a leading space is enough to miss, and the error
    // repeats the name as it was asked for.
    for (const char* missing : {"powershell", "Shell", "File_read", " Read"}) {
        auto found = registry.get(missing);
        ASSERT_FALSE(found) << missing;
        EXPECT_EQ(found.error().display(), std::string("tool not found: ") + missing);
        EXPECT_EQ(registry.resolve_name(missing), std::nullopt);
    }
}

TEST(ToolRegistry, ReRegisteringANameReplacesToolAndValidatorInPlace) {
    auto registry = sample_registry();
    // Needs `content`, so the empty object below is rejected only if the new schema took effect.
    auto strict = fake_tool("Write", {}, {{"type", "object"}, {"required", {"content"}}});
    ASSERT_TRUE(register_tool(registry, strict));
    // Write stays third: a canonical name already in the list is not appended again.
    EXPECT_EQ(registry.names(), (Names{"PowerShell", "Read", "Write", "TaskList"}));
    EXPECT_EQ(registry.get("Write").value(), strict);
    EXPECT_FALSE(registry.validate_tool_arguments("Write", json::object()));
}

// After Glob registers, the keys Glob, Grep and search all lead to it. Registering Grep then takes
// over the keys Grep and search, which is what get() reports.
TEST(ToolRegistry, AliasesNeverShadowNamesAndLaterToolsTakeAliasesOver) {
    ToolRegistry registry;
    auto glob = fake_tool("Glob", {"Grep", "search"});
    auto grep = fake_tool("Grep", {"search"});
    ASSERT_TRUE(register_tool(registry, glob));
    ASSERT_TRUE(register_tool(registry, grep));
    EXPECT_EQ(registry.get("Grep").value(), grep);
    EXPECT_EQ(registry.get("search").value(), grep);
    // Resolution walks names in order, so the earlier tool's alias wins there,
    // even over a later tool's own name.
    EXPECT_EQ(registry.resolve_name("search"), "Glob");
    EXPECT_EQ(registry.resolve_name("Grep"), "Glob");
}

TEST(ToolRegistry, SchemaErrorsNameTheToolAsCalled) {
    auto registry = sample_registry();
    EXPECT_TRUE(registry.validate_tool_arguments("Read", {{"file_path", "a.txt"}}));

    // The missing property is an error of the root object, whose path is empty; hence the two
    // colons in a row in the expected text. The message also keeps the alias used in the call.
    auto by_alias = registry.validate_tool_arguments("file_read", json::object());
    ASSERT_FALSE(by_alias);
    ASSERT_TRUE(by_alias.error().is<AgentError::Validation>());
    const auto& text = std::get<AgentError::Validation>(by_alias.error().kind).text;
    EXPECT_TRUE(text.starts_with("tool `file_read` arguments failed schema validation: : ")) << text;

    // Here the property exists with the wrong type, so the path names it.
    auto nested = registry.validate_tool_arguments("Read", {{"file_path", 7}});
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().display().find("validation: /file_path: "), std::string::npos) << nested.error().display();

    auto unknown = registry.validate_tool_arguments("Nope", json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "tool not found: Nope");
}

TEST(ToolRegistry, SeveralSchemaErrorsAreJoined) {
    ToolRegistry registry;
    json schema = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}, {"b", {{"type", "string"}}}}}};
    ASSERT_TRUE(register_tool(registry, fake_tool("T", {}, schema)));
    // Both properties break their type, giving two errors; the "; " in front of /b shows they were
    // joined in one message.
    auto result = registry.validate_tool_arguments("T", {{"a", 1}, {"b", 2}});
    ASSERT_FALSE(result);
    const auto& text = std::get<AgentError::Validation>(result.error().kind).text;
    EXPECT_NE(text.find("/a: "), std::string::npos) << text;
    EXPECT_NE(text.find("; /b: "), std::string::npos) << text;
}

TEST(ToolRegistry, ASchemaThatDoesNotCompileLeavesTheRegistryUnchanged) {
    auto registry = sample_registry();
    auto broken = fake_tool("Broken", {"broken"}, {{"type", 12}});
    // Uses the default, compiling at registration, so the failure comes before any table is
    // written and neither name nor alias can be found.
    auto registered = registry.try_register(broken);
    ASSERT_FALSE(registered);
    EXPECT_TRUE(registered.error().starts_with("tool `Broken` has an invalid input schema: ")) << registered.error();
    EXPECT_FALSE(registry.get("Broken"));
    EXPECT_FALSE(registry.get("broken"));

    // A built-in's schema compiles at its first check, which then fails with the same text.
    auto later = registry;
    // Succeeds with the same broken tool, because register_tool leaves compiling to the first
    // check.
    ASSERT_TRUE(register_tool(later, broken));
    // The second round reads the stored failure and must give the same text as the first.
    for (int call = 0; call < 2; ++call) {
        auto checked = later.validate_tool_arguments("broken", nlohmann::json::object());
        ASSERT_FALSE(checked);
        const auto& text = std::get<AgentError::Validation>(checked.error().kind).text;
        EXPECT_TRUE(text.starts_with("tool `Broken` has an invalid input schema: ")) << text;
    }

    // Set up before the registration whose warning it has to capture.
    trace::CaptureSink sink;
    EXPECT_FALSE(register_external_tool(registry, fake_tool("mcp__s__t", {}, {{"$schema", "http://nowhere/x"}})));
    auto warning = sink.find("skipping tool with an invalid input schema", trace::Level::Warn);
    ASSERT_TRUE(warning);
    EXPECT_TRUE(
        warning->field("error")->get<std::string>().starts_with("tool `mcp__s__t` has an invalid input schema: "));
    // A refused tool does not stop the next one from being registered.
    EXPECT_TRUE(register_external_tool(registry, fake_tool("mcp__s__ok")));
    EXPECT_EQ(registry.names(), (Names{"PowerShell", "Read", "Write", "TaskList", "mcp__s__ok"}));
}

TEST(ToolRegistry, CopiesAreIndependent) {
    auto registry = sample_registry();
    auto copy = registry;
    // The copy still shares its tables at this point, so registering clones them first and the
    // original never sees Skill.
    ASSERT_TRUE(register_tool(copy, fake_tool("Skill", {"skill"})));
    EXPECT_FALSE(registry.get("skill"));
    EXPECT_EQ(copy.names().back(), "Skill");
    // Cloning the tables copies pointers, so both registries still return the same Read object.
    EXPECT_EQ(copy.get("Read").value(), registry.get("Read").value());

    // Either side may register first; the other keeps what it had.
    auto second = registry;
    // `registry` shares its tables with `second`, so it moves to a clone. `second` is then the
    // sole holder of the old tables and the next registration writes to them in place.
    ASSERT_TRUE(register_tool(registry, fake_tool("Glob", {"glob"})));
    ASSERT_TRUE(register_tool(second, fake_tool("Read", {"read_file"})));
    EXPECT_EQ(second.names(), (Names{"PowerShell", "Read", "Write", "TaskList"}));
    EXPECT_FALSE(second.get("glob"));
    EXPECT_TRUE(second.get("read_file"));
    EXPECT_FALSE(registry.get("read_file"));
    EXPECT_EQ(registry.names().back(), "Glob");
    EXPECT_NE(registry.get("Read").value(), second.get("Read").value());
}

TEST(ToolRegistry, FilteredKeepsTheAllowedToolsMinusTheDenied) {
    struct Case {
        Names allow, deny, expected;
    };
    // In the fifth case "shell" resolves to PowerShell, so Read and PowerShell are allowed;
    // denying Read leaves PowerShell, as deny wins over allow. In the last, the unknown name
    // matches nothing, and the result is empty rather than unrestricted.
    const Case cases[] = {
        {{}, {}, {"PowerShell", "Read", "Write", "TaskList"}},
        {{"*"}, {}, {"PowerShell", "Read", "Write", "TaskList"}},
        {{"Read", "NoSuchTool"}, {}, {"Read"}},
        {{}, {"file_read"}, {"PowerShell", "Write", "TaskList"}},
        {{"Read", "shell"}, {"Read"}, {"PowerShell"}},
        {{"NoSuchTool"}, {}, {}},
    };
    auto registry = sample_registry();
    for (const auto& c : cases) {
        auto narrowed = registry.filtered(c.allow, c.deny);
        EXPECT_EQ(narrowed.names(), c.expected);
        EXPECT_EQ(definition_names(narrowed), c.expected);
    }

    auto read_only = registry.filtered(Names{"Read"}, {});
    // A kept tool brings its aliases along, and a dropped one loses them with its name.
    EXPECT_TRUE(read_only.get("file_read"));
    EXPECT_FALSE(read_only.get("shell"));
    // The narrowed registry shares Read's entry, so `file_path` is still required.
    EXPECT_FALSE(read_only.validate_tool_arguments("file_read", json::object()));
}

}  // namespace
}  // namespace orvik::tool
