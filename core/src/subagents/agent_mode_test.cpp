/*
 * Runs delegated sub-agent calls against a scripted model and fake tools, and checks the pure
 * helpers that build ids, tool sets, prompts and progress messages. In the whole-call tests a
 * fixture supplies configuration, tools and context, the test queues model replies in the order
 * the child will ask for them, and the call is then executed. What the child was given is read
 * back from the requests the provider recorded, and what the parent would hear from the recorder.
 * Replies and configuration changes have to be in place before the tool runs, except for the
 * cancellation that is triggered mid-run.
 */
#include "subagents/agent_mode.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "subagents/subagent_tool.hpp"
#include "support/runtime/fakes.hpp"
#include "support/tool/fake_tool.hpp"

namespace orvik::subagents {
namespace {

using nlohmann::json;
using runtime::test::reply_calls;
using runtime::test::reply_text;
using runtime::test::ScriptedProvider;
using Names = std::vector<std::string>;

// Progress reports of one call, as the parent's executor would receive them.
struct Recorder {
    // Guards updates. It is not recursive, so a test that holds it must not call messages() or let
    // the sender run on the same thread.
    std::mutex mutex;
    std::vector<tool::ToolProgressUpdate> updates;
    // The sender keeps a pointer to this recorder, so the recorder must outlive every context that
    // carries the sender and must not be moved meanwhile.
    tool::ProgressSender sender() {
        return tool::ProgressSender([this](tool::ToolProgressUpdate u) {
            std::lock_guard lock(mutex);
            updates.push_back(std::move(u));
        });
    }
    // Copies the texts out under the lock, so callers can compare them without holding it.
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& u : updates) out.push_back(u.message);
        return out;
    }
};

// State for one delegated call. The tool is built from config and snapshot when tool() is called,
// so tests that need another iteration limit set it first. Tests that make several calls use a new
// fixture for each, which keeps scripted replies and recorded requests apart.
struct Fixture {
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    tool::ToolRegistry snapshot;
    std::shared_ptr<tool::FakeTool> read = tool::fake_tool("Read");
    std::shared_ptr<tool::FakeTool> write = tool::fake_tool("Write");
    runtime::AgentConfig config = runtime::test::test_config();
    Recorder progress;

    // Read is registered before Write, and the expected lists of offered tools rely on that order.
    Fixture() {
        // Echoes the working directory it was run with, which lets a test see that the child
        // inherited the directory of the call.
        read->on_execute = [](json args, tool::ToolContext ctx) -> Result<json> {
            return json{{"content", "file body"}, {"cwd", ctx.cwd.string()}, {"path", args.value("path", "")}};
        };
        // Always asks for permission. A child has no approval handler, so a call to Write must
        // come back as an error instead of waiting for an answer.
        write->on_check = [](const json&, const tool::ToolContext&) -> Result<tool::PermissionDecision> {
            return tool::PermissionDecision::ask("writes a file");
        };
        (void)tool::register_tool(snapshot, read);
        (void)tool::register_tool(snapshot, write);
    }

    std::shared_ptr<const SubagentTool> tool() {
        return std::make_shared<const SubagentTool>(config, snapshot, provider, builtin_agent_registry());
    }
    // Builds the parent call's context. Its call id is what the child's progress updates must
    // carry, and its sender points into this fixture, so the fixture has to outlive the call.
    tool::ToolContext context() {
        tool::ToolContext ctx;
        ctx.cwd = "/project";
        ctx.env = {{"PATH", "/usr/bin"}};
        ctx.tool_call_id = "call-parent";
        ctx.progress = progress.sender();
        return ctx;
    }
};

TEST(AgentMode, SlugsAndIds) {
    // The accented case shows that the slug works on characters, not bytes: each é takes two bytes
    // in UTF-8 but yields a single underscore. Runs are not collapsed, so "a--b" keeps two.
    const std::pair<const char*, const char*> slugs[] = {
        {"general-purpose", "general_purpose"}, {"Explore", "explore"}, {"p:Re view_2", "p_re_view_2"},
        {"\u00e9t\u00e9", "_t_"}, {"a--b", "a__b"},
    };
    for (const auto& [type, slug] : slugs) EXPECT_EQ(agent_type_slug(type), slug) << type;
    // The two ids are taken back to back, so they must differ even if the clock has not advanced
    // between them.
    const auto first = subagent_agent_id("Explore");
    const auto second = subagent_agent_id("Explore");
    EXPECT_TRUE(first.starts_with("agent_explore_")) << first;
    // Unix time in nanoseconds has 19 digits from 2001 until 2286, hence the fixed length after
    // the prefix.
    EXPECT_EQ(first.size(), std::string("agent_explore_").size() + 19) << first;
    EXPECT_NE(first, second);
}

TEST(AgentMode, ChildToolSets) {
    tool::ToolRegistry snapshot;
    // The registration order matters: results are expected in this order, not in the order a
    // definition lists its tools, as the "Grep", "Read" case shows.
    for (const char* name : {"Read", "Grep", "Write", "Edit", "Skill", "MemoryRead", "MemoryWrite", "Bash"})
        (void)tool::register_tool(snapshot, tool::fake_tool(name));
    struct Case {
        Names tools, disallowed, skills;
        Names expected;
    };
    // An empty list and "*" both mean every tool. In the second case skills are declared on an
    // empty list; adding "Skill" to that list would shrink the set to the added names, so it has
    // to stay empty. A restricted list gains the memory tools, and gains Skill only when skills
    // are declared. Disallowed names are removed last, and one that the snapshot lacks, such as
    // "subagent", has no effect.
    const Case cases[] = {
        {{}, {}, {}, {"Read", "Grep", "Write", "Edit", "Skill", "MemoryRead", "MemoryWrite", "Bash"}},
        {{}, {"Write", "Edit"}, {"x"}, {"Read", "Grep", "Skill", "MemoryRead", "MemoryWrite", "Bash"}},
        {{"*"}, {"Bash"}, {}, {"Read", "Grep", "Write", "Edit", "Skill", "MemoryRead", "MemoryWrite"}},
        {{"Read", "Grep"}, {}, {"review"}, {"Read", "Grep", "Skill", "MemoryRead", "MemoryWrite"}},
        {{"Grep", "Read"}, {}, {}, {"Read", "Grep", "MemoryRead", "MemoryWrite"}},
        {{"Read", "Write", "Edit"}, {"Write", "Edit", "subagent"}, {}, {"Read", "MemoryRead", "MemoryWrite"}},
    };
    for (const auto& c : cases) {
        auto definition = new_builtin_agent_definition("t", "d", "p");
        definition.tools = c.tools;
        definition.disallowed_tools = c.disallowed;
        definition.skills = c.skills;
        EXPECT_EQ(subagent_tool_set(snapshot, definition).names(), c.expected);
    }
    // A name already in the list is not added twice, while a new one goes to the end.
    Names names = {"Read"};
    add_allowed_tool_name(names, "Read");
    add_allowed_tool_name(names, "Skill");
    EXPECT_EQ(names, (Names{"Read", "Skill"}));
}

TEST(AgentMode, ChildPromptSections) {
    // The definitions are picked by position: index 0 must declare no skills and index 2 must
    // declare brainstorm and explore, so reordering the built-in list breaks this test.
    const auto builtins = builtin_agent_definitions();
    const auto plain = subagent_prompt_sections(builtins[0], "  Do it.\n");
    EXPECT_TRUE(plain.starts_with("Do it.\n\n# Subagent Learning\nUse available memory tools")) << plain;
    EXPECT_TRUE(plain.ends_with(
        "\n\n# Subagent Output Contract\nReturn only the delegated result. Include: outcome, key files or commands, "
        "verification performed, blockers or uncertainty, and any `Reusable learning` notes.\nKeep results compact "
        "so the parent agent can merge your findings without losing context."));
    EXPECT_EQ(plain.find("# Subagent Skills"), std::string::npos);

    // An empty prompt still counts as the first part of the join, so the text opens with the blank
    // line that would have followed it.
    const auto planned = subagent_prompt_sections(builtins[2], "");
    EXPECT_TRUE(planned.starts_with("\n\n# Subagent Skills\nDeclared skills: brainstorm, explore.\nBefore doing "
                                    "substantive work, call the Skill tool once"))
        << planned;
}

TEST(AgentMode, ProgressOfTheThreeReportedEvents) {
    // Only the first number, the iteration, is reported. The whole object is compared below, so an
    // extra field carrying the other two would fail the test.
    auto request = subagent_progress_event(runtime::event::ProviderRequest{2, 5, 3}, "agent_x_1", "Explore");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->first, "subagent provider request iteration 2");
    EXPECT_EQ(request->second, (json{{"kind", "subagent"}, {"agent_id", "agent_x_1"}, {"agent_type", "Explore"},
                                     {"event", "provider_request"}, {"iteration", 2}}));
    auto call = subagent_progress_event(runtime::event::ToolCall{"c1", "Read", "a.txt"}, "agent_x_1", "Explore");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->first, "subagent tool call Read");
    EXPECT_EQ(call->second["detail"], "a.txt");
    EXPECT_EQ(call->second["tool_call_id"], "c1");
    auto finished = subagent_progress_event(runtime::event::TurnFinished{StopReason::ToolUse, "x"}, "agent_x_1", "Explore");
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->first, "subagent finished with ToolUse");
    EXPECT_EQ(finished->second["stop_reason"], "ToolUse");
    // Streamed text yields no progress, so the parent is not sent the child's answer piece by
    // piece.
    EXPECT_FALSE(subagent_progress_event(runtime::event::AssistantDelta{"x"}, "a", "b"));
}

TEST(AgentMode, ForegroundChildReadsAndAnswers) {
    Fixture f;
    // The first reply makes the child call Read, and the second, which has no calls, ends the turn
    // and becomes the final text.
    f.provider->add(reply_calls({ToolCall{"c1", "Read", json{{"path", "a.txt"}}}}));
    f.provider->add(reply_text("Found it.\n\n## Reusable learning\n- a.txt holds the body"));
    auto result = f.tool()->execute(
        json{{"prompt", "Look at a.txt"}, {"subagent_type", "Explore"}, {"description", "read a file"}}, f.context());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ((*result)["agent_type"], "Explore");
    EXPECT_EQ((*result)["description"], "read a file");
    EXPECT_EQ((*result)["status"], "completed");
    EXPECT_EQ((*result)["final_text"], "Found it.\n\n## Reusable learning\n- a.txt holds the body");
    EXPECT_EQ((*result)["final_text_truncated"], false);
    EXPECT_EQ((*result)["tool_call_count"], 1);
    EXPECT_EQ((*result)["worktree_path"], nullptr);
    EXPECT_TRUE((*result)["agent_id"].get<std::string>().starts_with("agent_explore_"));
    EXPECT_TRUE((*result)["session_id"].get<std::string>().starts_with("session-"));
    // A lower bound, since the count takes in more than the four events reported as progress; an
    // exact number would tie the test to the details of the turn loop.
    EXPECT_GT((*result)["event_count"].get<int>(), 4);

    // The child saw only its own prompt, the task and the tools Explore may use.
    const auto requests = f.provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_GE(requests[0].messages.size(), 2u);
    EXPECT_EQ(requests[0].messages[0].role, Role::System);
    EXPECT_TRUE(requests[0].messages[0].text().starts_with("You are an explore agent."));
    EXPECT_NE(requests[0].messages[0].text().find("Declared skills: explore."), std::string::npos);
    EXPECT_EQ(requests[0].messages.back().text(), "Look at a.txt");
    // Write is withheld from Explore. Its declared skill does not bring in Skill here, because the
    // fixture's snapshot has no such tool and filtering can only pick from the snapshot.
    Names offered;
    for (const auto& d : requests[0].tools) offered.push_back(d.name);
    EXPECT_EQ(offered, (Names{"Read"}));

    EXPECT_EQ(f.progress.messages(), (Names{"subagent provider request iteration 1", "subagent tool call Read",
                                            "subagent provider request iteration 2", "subagent finished with EndTurn"}));
    // Taken only after messages() has returned, because that method locks the same mutex.
    std::lock_guard lock(f.progress.mutex);
    // Updates carry the id of the parent's call, not the child's own "c1", so they can be matched
    // to the call that started the child.
    for (const auto& u : f.progress.updates) EXPECT_EQ(u.tool_call_id, "call-parent");
}

TEST(AgentMode, ChildRunsInTheCallsDirectoryWithoutApprovalsOrASubagentTool) {
    Fixture f;
    // One reply holds three calls with three different fates: approval needed, tool unknown, and
    // success. The two failures must not stop the third call or the turn.
    f.provider->add(reply_calls({ToolCall{"c1", "Write", json::object()}, ToolCall{"c2", "subagent", json{{"prompt", "again"}}},
                                 ToolCall{"c3", "Read", json::object()}}));
    f.provider->add(reply_text("done"));
    auto tool = f.tool();
    auto result = tool->execute(json{{"prompt", "go"}}, f.context());
    ASSERT_TRUE(result.has_value()) << result.error().display();

    const auto requests = f.provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The tool results travel back to the model in the last message of the second request, in the
    // order of the calls.
    std::vector<ToolResult> results;
    for (const auto& block : requests[1].messages.back().blocks)
        if (const auto* r = std::get_if<ToolResult>(&block)) results.push_back(*r);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].is_error);
    EXPECT_NE(results[0].content.dump().find("permission_required"), std::string::npos) << results[0].content.dump();
    EXPECT_TRUE(results[1].is_error);
    EXPECT_NE(results[1].content.dump().find("tool not found: subagent"), std::string::npos) << results[1].content.dump();
    EXPECT_FALSE(results[2].is_error);
    EXPECT_EQ(results[2].content["cwd"], "/project");
    // general-purpose offers the whole snapshot, which never holds the subagent tool.
    Names offered;
    for (const auto& d : requests[0].tools) offered.push_back(d.name);
    EXPECT_EQ(offered, (Names{"Read", "Write"}));
}

TEST(AgentMode, ResolvedLimitsPromptsAndTasks) {
    struct Case {
        json extra;
        std::optional<std::uint64_t> parent_limit;
        std::optional<std::uint64_t> definition_limit;
        std::optional<std::string> initial_prompt;
        // With every reply a tool call, the turn stops at the limit in force.
        std::uint64_t expected_limit;
        const char* expected_task;
    };
    // The call's value wins over the definition's, 0 is raised to 1, and the parent's limit caps
    // the outcome. A negative or fractional value counts as not given: -3 falls back to the
    // definition's 3, and 2.5 falls back to the definition's 0, which becomes 1. With neither set,
    // the parent's 4 applies. An initial prompt is put before the task with a blank line between
    // them.
    const Case cases[] = {
        {{{"max_iterations", 0}}, 10, std::nullopt, std::nullopt, 1, "task"},
        {{{"max_iterations", 2}}, 10, 5, std::nullopt, 2, "task"},
        {{{"max_iterations", -3}}, 10, 3, std::nullopt, 3, "task"},
        {{{"max_iterations", 2.5}}, 10, 0, std::nullopt, 1, "task"},
        {json::object(), 4, std::nullopt, "Begin with the README.", 4, "Begin with the README.\n\ntask"},
        // The user's limit holds for the child whatever the call or the definition asks.
        {{{"max_iterations", 1000000}}, 2, std::nullopt, std::nullopt, 2, "task"},
        {json::object(), 3, 10, std::nullopt, 3, "task"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.config.max_iterations = c.parent_limit;
        // Twelve replies are more than the highest expected limit of 4, so the run ends at its
        // limit and not because the script ran out.
        for (int i = 0; i < 12; ++i) f.provider->add(reply_calls({ToolCall{fmt::format("c{}", i), "Read", json::object()}}));
        auto agents = builtin_agent_registry();
        auto custom = new_builtin_agent_definition("custom", "custom agent", "Custom prompt.");
        custom.max_iterations = c.definition_limit;
        custom.initial_prompt = c.initial_prompt;
        // The custom type has to be inserted before the registry is moved into the tool, or the
        // call would fail as an unknown type.
        agents.insert(custom);
        SubagentTool tool(f.config, f.snapshot, f.provider, std::move(agents));
        json args = {{"prompt", "task"}, {"subagent_type", "custom"}, {"system_prompt", ""}};
        args.update(c.extra);
        auto result = tool.execute(args, f.context());
        ASSERT_FALSE(result.has_value()) << args.dump();
        EXPECT_EQ(result.error().display(), AgentError::max_iterations(c.expected_limit).display()) << args.dump();
        const auto requests = f.provider->requests();
        // Each iteration makes one model request, so the number of requests confirms the limit
        // independently of the error text.
        EXPECT_EQ(requests.size(), c.expected_limit) << args.dump();
        EXPECT_EQ(requests[0].messages.back().text(), c.expected_task);
        // An empty system_prompt argument still replaces the definition's.
        EXPECT_TRUE(requests[0].messages[0].text().starts_with("\n\n# Subagent Learning")) << args.dump();
    }
}

TEST(AgentMode, FinalTextIsCutAt2000Characters) {
    struct Case {
        std::string reply;
        std::string expected;
        bool truncated;
    };
    // One character past the limit, the smallest input that must be cut.
    const std::string wide(2001, 'x');
    std::string umlauts;
    // Each ü is two bytes in UTF-8, so 2001 of them make 4002 bytes and the first 2000 make 4000.
    // A cut counted in bytes would keep only 1000 characters, or could split one in other texts.
    for (int i = 0; i < 2001; ++i) umlauts += "\u00fc";
    // Exactly 2000 characters pass whole with the flag unset, and an empty reply is a successful
    // run with empty text.
    const Case cases[] = {
        {std::string(2000, 'a'), std::string(2000, 'a'), false},
        {wide, wide.substr(0, 2000), true},
        {umlauts, umlauts.substr(0, 4000), true},
        {"", "", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.provider->add(reply_text(c.reply));
        auto result = f.tool()->execute(json{{"prompt", "p"}}, f.context());
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ((*result)["final_text"], c.expected);
        EXPECT_EQ((*result)["final_text_truncated"], c.truncated);
    }
}

TEST(AgentMode, ChildErrorsBecomeTheCallsError) {
    Fixture f;
    f.provider->add(runtime::test::reply_error(ProviderError::api("model exploded")));
    // Neither the numeric subagent_type nor this mode value is rejected up front: the call gets as
    // far as the model, whose error is then the one returned.
    auto result = f.tool()->execute(json{{"prompt", "p"}, {"subagent_type", 5}, {"mode", "Fork"}}, f.context());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().display().find("model exploded"), std::string::npos) << result.error().display();

    Fixture unknown;
    auto missing = unknown.tool()->execute(json{{"prompt", "p"}, {"subagent_type", "nobody"}}, unknown.context());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "validation error: unknown subagent_type `nobody`");

    // The fixture's configuration has no task manager to record a background run, so the call is
    // refused before any model request is made.
    Fixture background;
    auto refused = background.tool()->execute(json{{"prompt", "p"}, {"run_in_background", true}}, background.context());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "validation error: run_in_background requires AgentConfig.task_manager");
    EXPECT_EQ(background.provider->request_count(), 0u);
}

TEST(AgentMode, CancellingTheParentCancelsAForegroundChild) {
    Fixture f;
    f.provider->add({{provider::ProviderEvent::started()}, true});  // a model that never answers
    auto tool = f.tool();
    // Waits until the child's request has reached the provider, so the cancellation hits a running
    // child and not one that has yet to start.
    std::thread canceller([&] {
        while (f.provider->request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The tool was already built from this configuration, so the test also shows that the
        // token's state is shared with the child's configuration.
        f.config.cancellation.cancel();
    });
    auto result = tool->execute(json{{"prompt", "p"}}, f.context());
    // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<AgentError::Cancelled>()) << result.error().display();
}

}  // namespace
}  // namespace orvik::subagents
