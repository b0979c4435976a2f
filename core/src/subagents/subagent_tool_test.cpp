/*
 * Checks the `subagent` tool both as an object built directly, for its schema, argument checks and
 * fork errors, and as the entry that registration leaves in a tool registry. make_tool serves the
 * first kind of test; the registration tests call register_subagent_tool, then fetch the tool back
 * by name and read its copies through the accessors. Errors are compared as whole display texts,
 * so rewording a message in the tool breaks these tests.
 */
#include "subagents/subagent_tool.hpp"

#include <gtest/gtest.h>

#include "plugins/registry.hpp"
#include "support/runtime/fakes.hpp"
#include "support/tool/fake_tool.hpp"
#include "tasks/task_manager.hpp"
#include "trace/capture_sink.hpp"
#include "support/temp_dir.hpp"

namespace orvik::subagents {
namespace {

using nlohmann::json;

// The default configuration carries no task manager, which is what gets a background run refused
// in the validation cases.
std::shared_ptr<const SubagentTool> make_tool(runtime::AgentConfig config = runtime::test::test_config()) {
    tool::ToolRegistry registry;
    (void)tool::register_tool(registry, tool::fake_tool("Read"));
    return std::make_shared<const SubagentTool>(std::move(config), registry,
                                                std::make_shared<runtime::test::ScriptedProvider>(),
                                                builtin_agent_registry());
}

TEST(SubagentToolDefinition, TextsAndSchemaAsTheModelSeesThem) {
    const auto definition = subagent_tool_definition();
    EXPECT_EQ(definition.name, "subagent");
    // Only byte lengths are pinned for the description and the guidance: an edit that keeps the
    // length goes unnoticed.
    EXPECT_EQ(definition.description.size(), 89u);
    const auto tool = make_tool();
    ASSERT_TRUE(tool->prompt_guidance());
    EXPECT_EQ(tool->prompt_guidance()->size(), 510u);
    EXPECT_TRUE(tool->aliases().empty());
    EXPECT_FALSE(tool->is_concurrency_safe(json{{"prompt", "x"}}));

    const auto& schema = definition.input_schema.json();
    EXPECT_EQ(schema["required"], json::array({"prompt"}));
    std::vector<std::string> keys;
    // nlohmann::json iterates object keys in sorted order, so the expected list is alphabetical
    // whatever order the definition declares them in.
    for (const auto& [key, value] : schema["properties"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"description", "forks", "isolation", "max_iterations", "mode", "model",
                                              "prompt", "run_in_background", "subagent_type", "system_prompt"}));
    EXPECT_EQ(schema["properties"]["model"]["enum"],
              json::array({"thinking", "execution", "recovery", "summarization", "inherit"}));
    EXPECT_EQ(schema["properties"]["forks"]["items"]["required"], json::array({"lens", "system_prompt", "task"}));
    EXPECT_EQ(schema["properties"]["prompt"], json({{"type", "string"}}));
    EXPECT_TRUE(schema.dump().starts_with(R"({"properties":{"description":{"description":)")) << schema.dump();
}

// A case with two faults fixes which check comes first: `isolation: worktree` without `forks`
// reports the isolation, not the missing array. A background run without a task manager is refused
// even in fork mode with good entries.
TEST(SubagentToolValidate, ChecksInTheirOrder) {
    // Declared first and so destroyed last, after the configuration and the tools that hold the
    // task manager opened on it.
    auto tasks_dir = test::TempDir("subagent-tasks");
    auto with_tasks = runtime::test::test_config();
    with_tasks.task_manager = tasks::TaskManager::open(tasks_dir.path());
    const auto without = make_tool();
    const auto with = make_tool(with_tasks);
    // Empty `system_prompt` and `task` pass: the check asks that the strings are there, not that
    // they say something.
    const json fork_ok = json::array({{{"lens", "a"}, {"system_prompt", ""}, {"task", ""}}});
    struct Case {
        json args;
        const char* error;  // nullptr: accepted
        bool with_tasks = false;
    };
    // Some odd optional values pass instead of failing: the string `"true"` does not ask for a
    // background run, so it needs no task manager, and `Fork` does not select fork mode, so it
    // needs no `forks`. A string `subagent_type` must match an agent name, case included, while
    // the number 5 is let through. Fork entries are counted from zero, so a good entry followed by
    // a bad one gives `fork[1]`.
    const Case cases[] = {
        {{{"prompt", "x"}}, nullptr},
        {{{"mode", "fork"}, {"forks", fork_ok}}, "missing string `prompt`"},
        {{{"prompt", 3}}, "missing string `prompt`"},
        {json::array(), "missing string `prompt`"},
        {{{"prompt", "x"}, {"run_in_background", true}, {"mode", "fork"}, {"forks", fork_ok}},
         "run_in_background requires AgentConfig.task_manager"},
        {{{"prompt", "x"}, {"run_in_background", true}}, nullptr, true},
        {{{"prompt", "x"}, {"run_in_background", "true"}}, nullptr},
        {{{"prompt", "x"}, {"subagent_type", "explore"}},
         "unknown subagent_type `explore`. Available agents: Explore, Plan, Verification, general-purpose"},
        {{{"prompt", "x"}, {"subagent_type", 5}}, nullptr},
        {{{"prompt", "x"}, {"subagent_type", "Plan"}, {"model", "thinking"}}, nullptr},
        {{{"prompt", "x"}, {"mode", "Fork"}}, nullptr},
        {{{"prompt", "x"}, {"mode", "fork"}, {"isolation", "none"}, {"forks", fork_ok}}, nullptr},
        {{{"prompt", "x"}, {"mode", "fork"}, {"isolation", "worktree"}}, "worktree isolation is only supported in agent mode"},
        {{{"prompt", "x"}, {"mode", "fork"}, {"forks", "a"}}, "fork mode requires `forks` array"},
        {{{"prompt", "x"}, {"mode", "fork"}, {"forks", json::array()}}, "fork mode requires at least one fork entry"},
        {{{"prompt", "x"}, {"mode", "fork"}, {"forks", json::array({fork_ok[0], {{"lens", "b"}}})}},
         "fork[1] missing `system_prompt`"},
        {{{"prompt", "x"}, {"mode", "fork"}, {"forks", json::array({{{"lens", "b"}, {"system_prompt", "s"}}})}},
         "fork[0] missing `task`"},
        {{{"prompt", "x"}, {"mode", "fork"}, {"forks", json::array({7})}}, "fork[0] missing `lens`"},
    };
    for (const auto& c : cases) {
        auto result = (c.with_tasks ? with : without)->validate(c.args, tool::ToolContext{});
        if (!c.error) {
            // GoogleTest evaluates the streamed text only when the check fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << c.args.dump() << ": " << result.error().display();
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.args.dump();
        EXPECT_TRUE(result.error().is<AgentError::Validation>());
        EXPECT_EQ(result.error().display(), std::string("validation error: ") + c.error) << c.args.dump();
    }
}

// Calls execute without validate before it, so execute has to refuse bad forks itself. The second
// case also gets another message than validate gives: it says that no entry has all three strings
// instead of naming the first bad one.
TEST(SubagentToolExecute, ForkWithoutUsableLensesFailsBeforeAnyModelCall) {
    const auto tool = make_tool();
    struct Case {
        json args;
        const char* error;
    };
    const Case cases[] = {
        {{{"prompt", "x"}, {"mode", "fork"}}, "fork mode requires `forks` array"},
        {{{"prompt", "x"}, {"mode", "fork"}, {"forks", json::array({{{"lens", "a"}}, 1})}},
         "fork mode requires at least one lens with `lens`, `system_prompt`, and `task`"},
    };
    for (const auto& c : cases) {
        auto result = tool->execute(c.args, tool::ToolContext{});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), std::string("validation error: ") + c.error);
    }
}

TEST(RegisterSubagentTool, SnapshotsTheRegistryAndConfigurationAsTheyStand) {
    tool::ToolRegistry registry;
    (void)tool::register_tool(registry, tool::fake_tool("Read"));
    auto config = runtime::test::test_config();
    // Stays false because the configuration has no plugin registry: registration then does not
    // call the loader.
    bool asked = false;
    register_subagent_tool(registry, std::make_shared<runtime::test::ScriptedProvider>(), config,
                           [&](AgentRegistry&) {
                               asked = true;
                               return std::vector<std::string>{};
                           });
    EXPECT_FALSE(asked) << "no plugin registry, no plugin agents";
    (void)tool::register_tool(registry, tool::fake_tool("Later"));
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"Read", "subagent", "Later"}));

    auto tool = std::dynamic_pointer_cast<const SubagentTool>(*registry.get("subagent"));
    ASSERT_TRUE(tool);
    // `Later` is absent because it came after the copy, and `subagent` because the copy was taken
    // before the tool was added; a child therefore has no tool to start another child with.
    EXPECT_EQ(tool->tools().names(), (std::vector<std::string>{"Read"}));
    EXPECT_EQ(tool->agents().size(), 4u);
    EXPECT_EQ(tool->config().system_prompt, config.system_prompt);
}

}  // namespace
}  // namespace orvik::subagents

namespace orvik::subagents {
namespace {

TEST(RegisterSubagentTool, PluginAgentsJoinAndFailuresOnlyWarn) {
    test::TempDir plugins("subagent-plugins");
    auto config = runtime::test::test_config();
    // With a plugin registry in the configuration, registration calls the loader. The folder
    // itself plays no part, as the loader below supplies its own agent.
    config.plugin_registry = std::make_shared<plugin::PluginRegistry>(plugins.path());
    trace::CaptureSink sink;
    tool::ToolRegistry registry;
    // Adds one agent and reports one failure in the same call, to show that a broken component
    // costs neither the loaded agent nor the tool.
    register_subagent_tool(registry, std::make_shared<runtime::test::ScriptedProvider>(), config, [](AgentRegistry& agents) {
        agents.insert(new_builtin_agent_definition("p:reviewer", "Reviews", "", AgentSource::plugin_file("p", "r.md")));
        return std::vector<std::string>{"failed to load agent b.md: validation error: missing required `name`"};
    });
    auto tool = std::dynamic_pointer_cast<const SubagentTool>(*registry.get("subagent"));
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->agents().names(),
              (std::vector<std::string>{"Explore", "Plan", "Verification", "general-purpose", "p:reviewer"}));
    auto warning = sink.find("failed to load plugin subagent component", trace::Level::Warn);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->target, "orvik_agent::subagent");
    EXPECT_EQ(*warning->field("error"), "failed to load agent b.md: validation error: missing required `name`");
}

}  // namespace
}  // namespace orvik::subagents
