// Owner records of background tasks: written with the task, gone at its end, and the next start's view of orphans.
#include "tasks/task_owner.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tasks/task_file.hpp"
#include "tasks/task_manager.hpp"

namespace orvik::tasks {
namespace {

namespace fs = std::filesystem;

// Checks how an owner record ties a background task to the process that runs it. The tests follow
// the record from insert_owned() to the task's end, then forge records to see what a newly opened
// store makes of live, ended and unknown owners. The last one calls the signal hook directly, so
// its effect on the files can be read while the process goes on.
Task running(std::string id) {
    Task task;
    task.id = std::move(id);
    task.subject = "survey";
    task.description = "look around";
    task.status = TaskStatus::InProgress;
    task.kind = "subagent";
    return task;
}

class TaskOwners : public ::testing::Test {
protected:
    fs::path owner_file(const std::string& id) const { return project.path() / ".orvik/task-owners" / id; }
    std::optional<Task> on_disk(const std::string& id) const {
        return parse_task_text(test::read_file(project.path() / ".orvik/tasks" / task_file_name(id))).value();
    }
    test::TempDir project{"task-owners"};
};

TEST_F(TaskOwners, TheOwnerRecordLastsAsLongAsTheTaskRuns) {
    auto store = TaskManager::open(project.path());
    ASSERT_FALSE(store->insert_owned(running("agent_a_1")));
    EXPECT_EQ(test::read_file(owner_file("agent_a_1")), owner_record_text());
    EXPECT_EQ(on_disk("agent_a_1")->status, TaskStatus::InProgress) << "the task file keeps its layout";
    // The record is rewritten but remains in progress, so its owner record must stay; only a
    // change to another status removes it.
    store->set_status("agent_a_1", TaskStatus::InProgress);
    EXPECT_TRUE(fs::exists(owner_file("agent_a_1")));
    store->complete("agent_a_1", "done");
    EXPECT_FALSE(fs::exists(owner_file("agent_a_1")));
}

TEST_F(TaskOwners, TheNextStartShowsTasksOfEndedProcessesCancelled) {
    {
        auto store = TaskManager::open(project.path());
        // Plain insert() writes no owner records, which lets the test forge two by hand and leave
        // the third task without one.
        for (const char* id : {"agent_gone_1", "agent_alive_1", "agent_unowned_1"}) store->insert(running(id));
    }
    // A process id beyond the kernel's range runs nowhere; this process does.
    project.write(".orvik/task-owners/agent_gone_1", "2147483646 12345\n");
    project.write(".orvik/task-owners/agent_alive_1", owner_record_text());

    auto store = TaskManager::open(project.path());
    const auto gone = store->get("agent_gone_1");
    EXPECT_EQ(gone->status, TaskStatus::Cancelled);
    EXPECT_EQ(gone->error, "cancelled");
    // No change was made through this store, so reading alone was enough to write the cancellation
    // and drop the owner record.
    EXPECT_EQ(on_disk("agent_gone_1")->status, TaskStatus::Cancelled);
    EXPECT_FALSE(fs::exists(owner_file("agent_gone_1")));
    EXPECT_EQ(store->get("agent_alive_1")->status, TaskStatus::InProgress);
    EXPECT_EQ(store->get("agent_unowned_1")->status, TaskStatus::InProgress) << "no owner record: left as it is";
}

TEST_F(TaskOwners, ASignalsEndWritesTheCancelledFormOfRunningTasksOnly) {
    auto store = TaskManager::open(project.path());
    store->insert_owned(running("agent_run_1"));
    store->insert_owned(running("agent_done_1"));
    store->complete("agent_done_1", "finished");
    auto changed = running("agent_run_1");
    changed.subject = "renamed while running";
    // Inserting again arms a new image and retires the earlier one. Were the old one still live,
    // the signal could leave the old subject in the file.
    store->insert_owned(changed);

    auto other = TaskManager::open(project.path());  // another process on the project
    EXPECT_EQ(other->get("agent_run_1")->status, TaskStatus::InProgress);
    // Read after the other store has loaded, so only the hook's own count can make that store read
    // again.
    const std::string count = test::read_file(project.path() / ".orvik/tasks/.lock");
    // Of the images armed here just one is live, since the finished task's was disarmed. The count
    // therefore rises by exactly one, for example from 7 to 8.
    write_exit_records();  // what the fatal-signal handler runs
    EXPECT_EQ(test::read_file(project.path() / ".orvik/tasks/.lock"),
              std::to_string(std::stoull(count) + 1) + "\n")
        << "the record written counts a change";
    EXPECT_EQ(other->get("agent_run_1")->status, TaskStatus::Cancelled) << "read again";
    const auto run = on_disk("agent_run_1");
    EXPECT_EQ(run->status, TaskStatus::Cancelled);
    EXPECT_EQ(run->error, "cancelled");
    EXPECT_EQ(run->subject, "renamed while running") << "the latest record, cancelled";
    EXPECT_FALSE(fs::exists(owner_file("agent_run_1")));
    // A retired image that was still written would turn this finished task into a cancelled one
    // and lose its output.
    EXPECT_EQ(on_disk("agent_done_1")->status, TaskStatus::Completed);
    EXPECT_EQ(on_disk("agent_done_1")->output, "finished");
}

}  // namespace
}  // namespace orvik::tasks
