// The task tools against a real store and registry: schemas, every result and error object, stop on each status.
#include "tools/tasks.hpp"

#include <gtest/gtest.h>

#include "executor/invoke.hpp"
#include "support/temp_dir.hpp"
#include "tasks/task_manager.hpp"
#include "tool/registry.hpp"

namespace orvik::tools {
namespace {

using nlohmann::json;
using tasks::TaskStatus;

// Each test gets its own folder, store and registry. The six tools share the one store, so a task
// made through one tool is visible to the others and to checks made directly on the store.
class TaskTools : public ::testing::Test {
protected:
    void SetUp() override {
        // The list type is written out because the elements are shared pointers to different
        // classes, from which a plain braced list could not deduce one type.
        for (const tool::ToolPtr& t : std::initializer_list<tool::ToolPtr>{
                 std::make_shared<TaskCreateTool>(store), std::make_shared<TaskGetTool>(store),
                 std::make_shared<TaskListTool>(store), std::make_shared<TaskUpdateTool>(store),
                 std::make_shared<TaskOutputTool>(store), std::make_shared<TaskStopTool>(store)}) {
            auto added = tool::register_tool(registry, t);
            ASSERT_TRUE(added) << added.error();
        }
    }

    // Executes without the schema check, as with schema validation switched off.
    Result<json> run(std::string_view name, json args) const {
        // The registry's answer is dereferenced unchecked, so the name must be a registered one.
        // An empty context is enough because these tools ignore it.
        return (*registry.get(name))->execute(std::move(args), tool::ToolContext{});
    }
    // EXPECT is used because ASSERT can only return from a void function. After a failure the
    // caller gets a null json and the test goes on. The error text is evaluated only on failure,
    // so error() is not called on a good result.
    json ok(std::string_view name, json args) const {
        auto result = run(name, std::move(args));
        EXPECT_TRUE(result) << name << ": " << result.error().display();
        return result ? *result : json();
    }
    // The counterpart of run: it checks the arguments against the schema without executing. Tests
    // pair the two where execute tolerates what the schema refuses.
    bool schema_accepts(std::string_view name, const json& args) const {
        return registry.validate_tool_arguments(name, args).has_value();
    }
    std::string create(json args = {{"subject", "s"}, {"description", "d"}}) const {
        return ok("TaskCreate", std::move(args))["task_id"].get<std::string>();
    }

    // Declaration order matters: the store opens the path of the project folder, so the folder
    // must be constructed first. Destruction runs in reverse, so the fixture lets go of its store
    // before the folder goes.
    orvik::test::TempDir project;
    std::shared_ptr<tasks::TaskManager> store = tasks::TaskManager::open(project.path());
    tool::ToolRegistry registry;
};

TEST_F(TaskTools, DefinitionsAndFlags) {
    // The expected order is both the order of registration and byte order, since "T" sorts before
    // "t"; the check does not tell the two apart.
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"TaskCreate", "TaskGet", "TaskList", "TaskUpdate",
                                                          "task_output", "task_stop"}));
    auto create = (*registry.get("TaskCreate"))->definition();
    EXPECT_EQ(create.description, "Create a new task for tracking work.");
    // The dump lists object keys alphabetically, so "properties" comes before "type" although the
    // tool writes "type" first. Arrays keep their written order, which is why "subject" precedes
    // "description" under "required".
    EXPECT_EQ(create.input_schema->dump(),
              R"({"properties":{"blocked_by":{"default":[],"items":{"type":"string"},"type":"array"},)"
              R"("description":{"type":"string"},"subject":{"type":"string"}},)"
              R"("required":["subject","description"],"type":"object"})");
    EXPECT_EQ((*registry.get("TaskList"))->definition().input_schema->dump(), R"({"properties":{},"type":"object"})");
    EXPECT_EQ((*registry.get("TaskUpdate"))->definition().input_schema.json()["properties"]["status"]["enum"],
              json({"pending", "in_progress", "completed", "deleted"}));
    for (const auto& name : registry.names()) {
        auto t = *registry.get(name);
        EXPECT_EQ(t->is_concurrency_safe({}), name != "task_stop") << name;
        EXPECT_TRUE(t->aliases().empty());
        EXPECT_FALSE(t->prompt_guidance());
        EXPECT_EQ(t->check_permission({}, {}).value(), tool::PermissionDecision::allow());
    }
}

TEST_F(TaskTools, CreateThenReadBack) {
    // The 3 is there to be dropped: run skips the schema, and execute keeps only the strings a and
    // b.
    auto created = ok("TaskCreate", {{"subject", "Docs"}, {"description", "Write"}, {"blocked_by", {"a", 3, "b"}}});
    EXPECT_EQ(created["status"], "created");
    // Exactly two keys, so anything added to the result would show up here.
    EXPECT_EQ(created.size(), 2u);
    const std::string id = created["task_id"];
    // rfind with position 0 can only match at the start, which makes this a prefix test. The next
    // check begins at 5, the length of "task_", and wants nothing but lowercase hex digits after
    // it.
    EXPECT_EQ(id.rfind("task_", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_FALSE(schema_accepts("TaskCreate", {{"subject", "s"}, {"description", "d"}, {"blocked_by", {"a", 3}}}));

    // The two views of one record differ: TaskGet leaves unset optional fields out and says
    // "Pending", while task_output below shows them as null and says "pending".
    EXPECT_EQ(ok("TaskGet", {{"task_id", id}}),
              json({{"blocked_by", {"a", "b"}}, {"blocks", json::array()}, {"description", "Write"}, {"id", id},
                    {"status", "Pending"}, {"subject", "Docs"}}));
    EXPECT_EQ(ok("task_output", {{"task_id", id}}),
              json({{"agent_id", nullptr}, {"agent_type", nullptr}, {"description", "Write"}, {"error", nullptr},
                    {"kind", nullptr}, {"output", nullptr}, {"status", "pending"}, {"subject", "Docs"},
                    {"task_id", id}, {"worktree_path", nullptr}}));
    // json::array forces a one-element array; plain braces around a single json value may be taken
    // as a copy of that value.
    EXPECT_EQ(ok("TaskList", json::object()), json::array({ok("TaskGet", {{"task_id", id}})}));

    // blocked_by absent, or (validation off) not an array: an empty list.
    for (json blocked : {json(), json("a")}) {
        // A null in the loop stands for leaving the key out; the string "a" is the value of the
        // wrong type.
        json args = {{"subject", "s"}, {"description", "d"}};
        if (!blocked.is_null()) args["blocked_by"] = blocked;
        EXPECT_TRUE(store->get(create(args))->blocked_by.empty());
    }
}

TEST_F(TaskTools, UnknownIdsAreOrdinaryResults) {
    EXPECT_EQ(ok("TaskGet", {{"task_id", "nope"}}), json({{"error", "task not found"}}));
    // One argument object serves all three tools. TaskUpdate needs a status it knows to get as far
    // as the id check, and the other two ignore the extra key.
    for (const char* name : {"TaskUpdate", "task_output", "task_stop"})
        EXPECT_EQ(ok(name, {{"task_id", "nope"}, {"status", "completed"}}),
                  json({{"error", "task not found"}, {"task_id", "nope"}}))
            << name;
    // With no arguments the status falls back to pending, which is valid, so the call reaches the
    // id check and reports the empty id.
    EXPECT_EQ(ok("TaskUpdate", json::object()), json({{"error", "task not found"}, {"task_id", ""}}));
    EXPECT_EQ(ok("TaskList", json::object()), json::array());
    // None of the calls above may create a task for an id it did not find.
    EXPECT_TRUE(store->list().empty());
}

TEST_F(TaskTools, UpdateSetsAnyStatusAndRefusesUnknownNames) {
    const auto id = create();
    EXPECT_EQ(ok("TaskUpdate", {{"task_id", id}, {"status", "in_progress"}}),
              json({{"status", "in_progress"}, {"task_id", id}, {"updated", true}}));
    EXPECT_EQ(ok("TaskGet", {{"task_id", id}})["status"], "InProgress");
    EXPECT_EQ(ok("task_output", {{"task_id", id}})["status"], "in_progress");

    // "failed" is a status the tool can set although its schema does not offer it; the schema
    // check two lines down refuses the same arguments.
    EXPECT_EQ(ok("TaskUpdate", {{"task_id", id}, {"status", "failed"}})["status"], "failed");
    EXPECT_EQ(store->get(id)->status, TaskStatus::Failed);
    EXPECT_FALSE(schema_accepts("TaskUpdate", {{"task_id", id}, {"status", "failed"}}));
    // Leaving the status out is not a no-op: the task, failed until now, goes back to pending.
    EXPECT_EQ(ok("TaskUpdate", {{"task_id", id}})["status"], "pending");
    EXPECT_EQ(store->get(id)->status, TaskStatus::Pending);

    // "Pending" is the spelling of the record form, not of the tool. The empty string is refused
    // too, because the fallback to pending applies only when the status is absent or not a string.
    for (const char* bad : {"Pending", "done", ""}) {
        EXPECT_FALSE(schema_accepts("TaskUpdate", {{"task_id", id}, {"status", bad}}));
        auto failed = run("TaskUpdate", {{"task_id", id}, {"status", bad}});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), "validation error: invalid status");
    }
    // The status is checked before the id.
    EXPECT_FALSE(run("TaskUpdate", {{"task_id", "nope"}, {"status", "Pending"}}));

    // Deleting is only a change of status: the record stays in the store and in the list.
    ok("TaskUpdate", {{"task_id", id}, {"status", "deleted"}});
    EXPECT_EQ(ok("TaskList", json::object())[0]["status"], "Deleted");
    EXPECT_EQ(store->get(id)->status, TaskStatus::Deleted);
}

TEST_F(TaskTools, InvalidStatusThroughThePipelineIsAnExecutionError) {
    const auto id = create();
    executor::ToolCallSettings settings;
    // With validation on, the schema would refuse "Pending" itself; switching it off lets the call
    // reach the tool's own status check.
    settings.validate_tool_schemas = false;
    auto call = ToolCall{"c1", "TaskUpdate", {{"task_id", id}, {"status", "Pending"}}};
    auto invocation = executor::invoke_tool(settings, call, tool::ToolContext{}, registry, registry.get("TaskUpdate"));
    EXPECT_TRUE(invocation.result.is_error);
    // The pipeline reports the kind as "execution_error" even though the tool returned a
    // validation error; the original kind survives only in the message text.
    EXPECT_EQ(invocation.result.content,
              json({{"error", {{"kind", "execution_error"}, {"message", "validation error: invalid status"}}}}));
    EXPECT_EQ(store->get(id)->status, TaskStatus::Pending);
}

TEST_F(TaskTools, StopOnEachStatus) {
    struct Case {
        TaskStatus status;
        // Whether a cancel handle is registered for the task. The completed case has one to show
        // that stopping a finished task leaves its token alone.
        bool with_token;
        json expected;  // without task_id
    } cases[] = {
        {TaskStatus::Pending, false, {{"cancellation_requested", false}, {"status", "cancelled"}, {"stopped", true}}},
        {TaskStatus::InProgress, true, {{"cancellation_requested", true}, {"status", "cancelled"}, {"stopped", true}}},
        {TaskStatus::Completed, true, {{"status", "completed"}, {"stopped", false}}},
        {TaskStatus::Failed, false, {{"status", "failed"}, {"stopped", false}}},
        {TaskStatus::Cancelled, false, {{"status", "cancelled"}, {"stopped", false}}},
        {TaskStatus::Deleted, false, {{"status", "deleted"}, {"stopped", false}}},
    };
    for (const auto& c : cases) {
        // The id is made from the status, such as "t-in_progress", so the cases can share one
        // store without meeting each other's records.
        const std::string id = std::string("t-") + std::string(tasks::status_tool_name(c.status));
        SCOPED_TRACE(id);
        tasks::Task task;
        task.id = id;
        task.status = c.status;
        task.output = "kept";
        store->insert(task);
        async::CancellationToken token;
        if (c.with_token) store->register_cancel_handle(id, token);

        json expected = c.expected;
        expected["task_id"] = id;
        EXPECT_EQ(ok("task_stop", {{"task_id", id}}), expected);
        const bool stopped = c.expected["stopped"] == true;
        // The token is cancelled only for an unfinished task with a handle: true for the
        // in-progress case, false for pending (no handle) and for completed (already finished).
        EXPECT_EQ(token.is_cancelled(), stopped && c.with_token);
        auto after = store->get(id);
        EXPECT_EQ(after->status, stopped ? TaskStatus::Cancelled : c.status);
        // Stopping changes the status and sets the error text, but output gathered so far must
        // survive.
        EXPECT_EQ(after->output, "kept");
        if (stopped) {
            EXPECT_EQ(after->error, "stopped by user");
            // A second stop finds it finished.
            EXPECT_EQ(ok("task_stop", {{"task_id", id}}),
                      json({{"status", "cancelled"}, {"stopped", false}, {"task_id", id}}));
        }
    }
}

TEST_F(TaskTools, BackgroundRecordShowsEveryField) {
    // The record goes in through insert with its own id, because TaskCreate offers no way to set
    // the kind, the agent fields or the output.
    tasks::Task run;
    run.id = "agent-1";
    run.subject = "Explore";
    run.description = "look";
    run.status = TaskStatus::Completed;
    run.kind = "subagent";
    run.agent_id = "agent-1";
    run.agent_type = "Explore";
    run.output = "found";
    store->insert(run);
    auto out = ok("task_output", {{"task_id", "agent-1"}});
    EXPECT_EQ(out["kind"], "subagent");
    EXPECT_EQ(out["agent_type"], "Explore");
    EXPECT_EQ(out["output"], "found");
    EXPECT_EQ(out["status"], "completed");
    // The one optional field left unset: task_output shows it as null, while TaskGet omits the
    // key.
    EXPECT_TRUE(out["worktree_path"].is_null());
    EXPECT_FALSE(ok("TaskGet", {{"task_id", "agent-1"}}).contains("worktree_path"));
}

// A create or update the model is told about must be on disk: when the write
// fails the call fails, naming the write error, and nothing changes. Stopping a
// run keeps the change in memory with a warning.
TEST_F(TaskTools, AFailedWriteFailsCreateAndUpdateAndWarnsOnStop) {
    // Both tasks are made while the folder can still be written: one for the failing update, the
    // other for the stop.
    const auto id = create();
    const auto other = create();
    // A plain file takes the place of the state folder, so no file beneath it can be opened or
    // created. This fails the writes without relying on permission bits.
    std::filesystem::remove_all(project.path() / ".orvik");
    project.write(".orvik", "not a folder");
    const auto before = store->list().size();

    auto created = run("TaskCreate", {{"subject", "s"}, {"description", "d"}});
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().display().starts_with(
        "tool `TaskCreate` failed: the task was not created: writing its file failed: opening "))
        << created.error().display();
    // The failed create must leave no record in memory either.
    EXPECT_EQ(store->list().size(), before);

    auto updated = run("TaskUpdate", {{"task_id", id}, {"status", "completed"}});
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().display().starts_with(
        "tool `TaskUpdate` failed: the task was not updated: writing its file failed: "))
        << updated.error().display();
    // The store still holds the old status, so memory has not run ahead of the disk.
    EXPECT_EQ(store->get(id)->status, TaskStatus::Pending);

    auto stopped = ok("task_stop", {{"task_id", other}});
    EXPECT_EQ(stopped["stopped"], true);
    EXPECT_TRUE(stopped.contains("warning"));
    // Reads never write, so they never warn.
    EXPECT_FALSE(ok("TaskGet", {{"task_id", id}}).contains("warning"));
}

}  // namespace
}  // namespace orvik::tools
