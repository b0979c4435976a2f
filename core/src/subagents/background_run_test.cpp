/*
 * Runs background launches of the subagent tool end to end, against a scripted provider and a task
 * manager opened on a temporary directory. The tests queue provider scripts, launch through the
 * tool's execute, and then look at the task records, because a child ends on its own time and its
 * outcome shows there. The agent id in the launch result is also the key of the task record.
 * Destroying the tool ends its children, so the tests about closing can read the records straight
 * after it.
 */
#include "subagents/background_run.hpp"

#include <gtest/gtest.h>

#include "runtime/child_usage.hpp"
#include "subagents/fork.hpp"
#include "subagents/subagent_tool.hpp"
#include "support/runtime/fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/tool/fake_tool.hpp"
#include "tasks/task_manager.hpp"

namespace orvik::subagents {
namespace {

using nlohmann::json;
using runtime::test::reply_calls;
using runtime::test::reply_text;
using tasks::TaskStatus;

// Members are destroyed in reverse order, so the directory outlives the manager opened on it. A
// test's tool is declared after the fixture and goes first, which ends its runs while all of this
// still exists.
struct Fixture {
    test::TempDir dir{"subagent-background"};
    std::shared_ptr<tasks::TaskManager> tasks = tasks::TaskManager::open(dir.path());
    std::shared_ptr<runtime::test::ScriptedProvider> provider = std::make_shared<runtime::test::ScriptedProvider>();
    runtime::AgentConfig config = runtime::test::test_config();
    tool::ToolRegistry snapshot;

    Fixture() {
        // The tool's runs and the test share one manager, so the test can read and cancel the very
        // records that the runs write.
        config.task_manager = tasks;
        (void)tool::register_tool(snapshot, tool::fake_tool("Read"));
    }
    std::unique_ptr<SubagentTool> tool() {
        // The constructor takes the configuration and the registry by value; what they hold
        // through shared pointers, such as the task manager, stays common to fixture and tool.
        return std::make_unique<SubagentTool>(config, snapshot, provider, builtin_agent_registry());
    }
    // Calls execute directly, so validate plays no part here. Keys in `extra` are added to the
    // defaults or replace them, and an error becomes an exception that ends the test.
    json launch(const SubagentTool& tool, json extra = json::object()) {
        json args = {{"prompt", "look around"}, {"run_in_background", true}, {"subagent_type", "Explore"}};
        args.update(extra);
        auto result = tool.execute(args, tool::ToolContext{});
        if (!result) throw std::runtime_error(result.error().display());
        return *result;
    }
    // Waits (bounded, for a loaded machine) until the task's record satisfies `done`.
    template <class Done>
    tasks::Task wait_until(const std::string& id, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto task = tasks->get(id);
            // The record is checked before the deadline, so a task that satisfies `done` on the
            // last poll still counts.
            if (task && done(*task)) return *task;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task never finished: " + id);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Any finished status ends the wait, failures included, so callers check which one it was.
    tasks::Task wait_finished(const std::string& id) {
        return wait_until(id, [](const tasks::Task& t) { return tasks::is_finished(t.status); });
    }
    // Passing the deadline is not reported here; the expectations that follow in the test have to
    // show it.
    void wait_requests(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (provider->request_count() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

TEST(BackgroundRun, LaunchRecordsAnInProgressTaskThatTaskStopCancels) {
    Fixture f;
    f.provider->add({{provider::ProviderEvent::started()}, true});  // the child waits on its model
    auto tool = f.tool();
    const json launched = f.launch(*tool, {{"description", "survey"}});
    const std::string id = launched["agent_id"];
    EXPECT_TRUE(id.starts_with("agent_explore_"));
    // Comparing the whole object also catches a key too many or too few.
    EXPECT_EQ(launched, (json{{"agent_id", id},
                              {"task_id", id},
                              {"agent_type", "Explore"},
                              {"description", "survey"},
                              {"status", "async_launched"},
                              {"worktree_path", nullptr}}));
    // Read without waiting: the record has to exist by the time the launch returns.
    auto task = f.tasks->get(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TaskStatus::InProgress);
    EXPECT_EQ(task->kind, "subagent");
    EXPECT_EQ(task->agent_id, id);
    EXPECT_EQ(task->agent_type, "Explore");
    EXPECT_EQ(task->subject, "survey");
    EXPECT_EQ(task->description, "look around");
    EXPECT_EQ(task->worktree_path, std::nullopt);

    // Once the request is counted, the stop meets a child inside its model call and not one that
    // has yet to start.
    f.wait_requests(1);
    // A finished status alone could come from the stop itself, so the wait below looks for the
    // error text that the run writes.
    f.tasks->cancel(id, "stopped by user");  // what task_stop does
    // The run's own record of the end follows the stop's.
    const auto ended = f.wait_until(id, [](const tasks::Task& t) { return t.error == "cancelled"; });
    EXPECT_EQ(ended.status, TaskStatus::Cancelled);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The final record can appear shortly before the token is dropped, hence the polling. Asking
    // again does no harm to a run that is already cancelled.
    while (f.tasks->request_cancel(id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(f.tasks->request_cancel(id)) << "the token is forgotten once the run ends";
}

TEST(BackgroundRun, OutcomesEndInTheTaskRecord) {
    Fixture f;
    auto tool = f.tool();
    // The reply is 100 characters longer than the 2000 that the record keeps.
    f.provider->add(reply_text(std::string(2100, 'r')));
    const auto done = f.wait_finished(f.launch(*tool)["agent_id"]);
    EXPECT_EQ(done.status, TaskStatus::Completed);
    EXPECT_EQ(done.output, std::string(2000, 'r'));
    EXPECT_EQ(done.error, std::nullopt);

    // The one permitted iteration is spent on a tool call, so no turn is left for a final answer
    // and the run fails.
    f.provider->add(reply_calls({ToolCall{"c1", "Read", json::object()}}));
    const auto failed = f.wait_finished(f.launch(*tool, {{"max_iterations", 1}})["agent_id"]);
    EXPECT_EQ(failed.status, TaskStatus::Failed);
    EXPECT_EQ(failed.error, AgentError::max_iterations(1).display());
}

TEST(BackgroundRun, TheParentsCancelLeavesTheChildRunning) {
    Fixture f;
    auto tool = f.tool();
    // Cancelled before either launch, so a child tied to the parent's token would end Cancelled
    // and not Completed.
    f.config.cancellation.cancel();  // shared with the tool's copy of the configuration
    f.provider->add(reply_text("still here"));
    const json first = f.launch(*tool);
    // Either child may take either reply; only their statuses are compared.
    f.provider->add(reply_text("and here"));
    const json second = f.launch(*tool);
    EXPECT_NE(first["agent_id"], second["agent_id"]);
    EXPECT_EQ(f.wait_finished(first["agent_id"]).status, TaskStatus::Completed);
    EXPECT_EQ(f.wait_finished(second["agent_id"]).status, TaskStatus::Completed);
}

TEST(BackgroundRun, ClosingTheToolEndsRunsStillGoing) {
    Fixture f;
    f.provider->add({{provider::ProviderEvent::started()}, true});
    auto tool = f.tool();
    const std::string id = f.launch(*tool)["agent_id"];
    f.wait_requests(1);
    // Because of the join, the record can be read once below, without polling.
    tool.reset();  // joins the run after cancelling it
    const auto task = f.tasks->get(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TaskStatus::Cancelled);
    EXPECT_EQ(task->error, "cancelled");
}

// Mended: background children used to start all at once, one model request each.
TEST(BackgroundRun, AtMostFourRunAndTheRestWaitInLaunchOrder) {
    Fixture f;
    // One script that stays open for each slot, so no slot frees itself.
    for (std::size_t i = 0; i < kMaxBackgroundChildren; ++i) f.provider->add({{provider::ProviderEvent::started()}, true});
    auto tool = f.tool();
    std::vector<std::string> ids;
    // The first four launches take the slots and ids[4] to ids[6] wait.
    for (int i = 0; i < 7; ++i) ids.push_back(f.launch(*tool)["agent_id"]);
    f.wait_requests(kMaxBackgroundChildren);
    // Reaching four requests does not show that a fifth stays away; the pause gives one time to
    // appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f.provider->request_count(), kMaxBackgroundChildren);
    for (const auto& id : ids) EXPECT_EQ(f.tasks->get(id)->status, TaskStatus::InProgress) << "waiting is in progress too";

    // A waiting child can be stopped; it never reaches the model.
    f.tasks->cancel(ids[5], "stopped by user");
    // The replies are named by launch position: ids[4] takes the first and ids[6] the second,
    // since the stopped ids[5] makes no request.
    f.provider->add(reply_text("fifth"));
    f.provider->add(reply_text("seventh"));
    f.tasks->cancel(ids[0], "stopped by user");  // frees a slot: the next in launch order starts
    EXPECT_EQ(f.wait_finished(ids[4]).output, "fifth");
    EXPECT_EQ(f.wait_until(ids[5], [](const tasks::Task& t) { return t.error == "cancelled"; }).status,
              TaskStatus::Cancelled);
    f.tasks->cancel(ids[1], "stopped by user");
    EXPECT_EQ(f.wait_finished(ids[6]).output, "seventh");
    // Four held requests plus the fifth and seventh child make six; one more would mean that the
    // stopped child had asked the model.
    EXPECT_EQ(f.provider->request_count(), kMaxBackgroundChildren + 2);

    tool.reset();  // the program closing: runs and waiting ones alike end cancelled
    // These two still hold their first, open requests when the tool closes.
    for (const auto& id : {ids[2], ids[3]}) EXPECT_EQ(f.tasks->get(id)->status, TaskStatus::Cancelled);
}

TEST(BackgroundRun, WaitingRunsDroppedAtCloseEndCancelled) {
    Fixture f;
    for (std::size_t i = 0; i < kMaxBackgroundChildren; ++i) f.provider->add({{provider::ProviderEvent::started()}, true});
    auto tool = f.tool();
    std::vector<std::string> ids;
    // Six launches leave four running and two waiting, so closing meets both kinds.
    for (std::size_t i = 0; i < kMaxBackgroundChildren + 2; ++i) ids.push_back(f.launch(*tool)["agent_id"]);
    f.wait_requests(kMaxBackgroundChildren);
    tool.reset();
    // A child that never started must leave the same record as one cut off in its model call.
    for (const auto& id : ids) {
        const auto task = f.tasks->get(id);
        EXPECT_EQ(task->status, TaskStatus::Cancelled) << id;
        EXPECT_EQ(task->error, "cancelled") << id;
    }
}

// What a background child spends reaches the parent's ledger when it ends, at its own model.
TEST(BackgroundRun, UsageReachesTheParentWhenTheChildEnds) {
    Fixture f;
    auto tool = f.tool();
    auto script = reply_text("counted");
    // The closing event is replaced by one with known usage and a model name that belongs to the
    // child alone.
    script.items.back() = provider::ProviderEvent::finished(TokenUsage{500000, 100}, StopReason::EndTurn, "child-model");
    f.provider->add(script);
    f.wait_finished(f.launch(*tool)["agent_id"]);
    // Read as soon as the record shows the end, so the run has to add its usage before it marks
    // the task finished.
    const auto spent = f.config.child_usage->take();
    ASSERT_EQ(spent.size(), 1u);
    EXPECT_EQ(spent[0].model, "child-model");
    EXPECT_EQ(spent[0].usage.input_tokens, 500000u);
    // Taking empties the ledger, so the same usage is not handed out twice.
    EXPECT_TRUE(f.config.child_usage->take().empty());
}

}  // namespace
}  // namespace orvik::subagents
