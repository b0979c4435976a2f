// The task store: loading, every change and its file, cancel handles, unusable folders, ids never reused, threads.
#include "tasks/task_manager.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"
#include "tasks/task_file.hpp"
#include "util/process_start.hpp"
#include "util/owned_dir.hpp"
#include "util/syscalls.hpp"

namespace orvik::tasks {
namespace {

namespace fs = std::filesystem;

// Exercises the task store end to end against a temporary project folder, checking both what it
// answers from memory and what lies on disk. Most tests open a store, change records through it
// and compare the file text with the serialised form of the record the store returns. A second
// store opened on the same folder starts with empty memory, so it stands in for a restart or for
// another process. Ids come from a clock the fixture holds still, which makes generated names
// predictable. Write failures are provoked with odd folders, an injected rename error, a held lock
// and removed permissions.
Task todo(std::string id, TaskStatus status = TaskStatus::Pending) {
    Task task;
    task.id = std::move(id);
    task.subject = "s " + task.id;
    task.description = "d";
    task.status = status;
    return task;
}

// The generator reads `clock` through `this`, so a test moves time by changing the field. All
// stores made by open() share that one generator, while each keeps its own records and its own
// view of the folder.
class TaskStore : public ::testing::Test {
protected:
    fs::path folder() const { return project.path() / ".orvik/tasks"; }
    fs::path file(const std::string& id) const { return folder() / task_file_name(id); }
    std::string on_disk(const std::string& id) const { return test::read_file(file(id)); }
    // Reads the output through the real loader rather than as raw text. A task that does not load
    // and a task without output both give an empty string, so callers should compare with a
    // non-empty text. The folder must exist, because the opened directory is used unchecked.
    std::string load_task_file_text(const std::string& id) const {
        auto dir = util::open_owned_dir(project.path(), ".orvik/tasks", false);
        auto task = load_task_file(dir->get(), task_file_name(id));
        return task && task->output ? *task->output : "";
    }
    // The task files, without the folder's lock file.
    std::size_t files() const {
        // Only the lock file is left out of the count, so a temp file left behind by a write would
        // raise it and fail the tests that expect an exact number.
        return static_cast<std::size_t>(std::count_if(fs::directory_iterator(folder()), fs::directory_iterator(),
                                                      [](const auto& e) { return e.path().filename() != ".lock"; }));
    }
    std::shared_ptr<TaskManager> open() { return TaskManager::open(project.path(), ".orvik/tasks", &ids); }

    test::TempDir project;
    // 1000 is 3e8 in hexadecimal, which is where the expected id `task_3e8` comes from; the next
    // ids are 3e9, 3ea and so on.
    std::uint64_t clock = 1000;
    TaskIdGenerator ids{[this] { return clock; }};
};

TEST_F(TaskStore, OpensCreatingTheFolderAndReloadsWhatWasWritten) {
    auto store = open();
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(store->directory(), folder());
    EXPECT_TRUE(store->list().empty());

    Task full = todo("agent-7", TaskStatus::InProgress);
    full.blocked_by = {"a"};
    full.kind = "subagent";
    full.agent_id = "agent-7";
    full.agent_type = "Explore";
    full.worktree_path = "/w";
    EXPECT_FALSE(store->insert(full));
    // The draft's id is dropped but its subject was already built from it, so the stored record
    // has a generated id and still says "s ignored".
    auto created = store->create(todo("ignored"));
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, "task_3e8");

    // This store has read nothing yet, so a matching record here can only have come from the
    // files.
    auto again = open();
    EXPECT_EQ(again->get("agent-7"), full);
    auto made = again->get("task_3e8");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->subject, "s ignored");
    EXPECT_EQ(again->list().size(), 2u);
}

TEST_F(TaskStore, OpeningRemovesStaleTempFilesAndKeepsALiveWritersOne) {
    const int self = int(::getpid());
    const std::uint64_t started = util::process_start_time(self).value();
    // The name carries a process id and that process's start time. With `started + 1` the id is
    // this live process but the start time is not, as when an id has been reused, so the writer
    // counts as gone.
    const auto temp = [&](std::uint64_t start) {
        return fmt::format(".orvik/tasks/.orvik-tmp-{}-{}-0123456789abcdef", self, start);
    };
    const auto dead = project.write(temp(started + 1), "{");
    const auto live = project.write(temp(started), "{");
    const auto old_form = project.write(".orvik/tasks/.task_1.json.tmp-77-0", "{");
    // No operation follows, so the clean-up has to happen in opening itself and not in the first
    // load.
    open();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(old_form)) << "not the writer's own pattern";
}

TEST_F(TaskStore, TwoFilesWithOneIdGiveTheOneListedLater) {
    project.write(".orvik/tasks/a.json", task_file_text(todo("t", TaskStatus::Failed)));
    project.write(".orvik/tasks/b.json", task_file_text(todo("t", TaskStatus::Completed)));
    auto dir = util::open_owned_dir(project.path(), ".orvik/tasks", false);
    ASSERT_TRUE(dir);
    // Directory order is up to the file system, so the test cannot assume b.json comes last. It
    // takes the listing first and expects whichever record the last name holds, Failed or
    // Completed.
    auto names = util::list_dir_at(dir->get());
    ASSERT_TRUE(names);
    const auto later = load_task_file(dir->get(), names->back());
    ASSERT_TRUE(later);

    auto store = open();
    ASSERT_EQ(store->list().size(), 1u);
    EXPECT_EQ(store->get("t"), later);
    EXPECT_EQ(files(), 2u);  // nothing written while opening
}

TEST_F(TaskStore, ChangesRewriteTheFileAndIgnoreUnknownIds) {
    auto store = open();
    store->insert(todo("t1"));
    Task replaced = todo("t1", TaskStatus::InProgress);
    replaced.subject = "new";
    EXPECT_FALSE(store->insert(replaced));
    EXPECT_EQ(on_disk("t1"), task_file_text(replaced));

    // The rows run in order on one record, so each expectation builds on the rows before it. The
    // output "first" comes from the first row and must survive every later change, since no later
    // row supplies one. An error lasts until a completion clears it: "stopped" is gone by the time
    // the last row sets Deleted.
    struct Step {
        std::function<WriteWarning()> change;
        TaskStatus status;
        std::optional<std::string> output, error;
    } steps[] = {
        {[&] { return store->complete("t1", "first"); }, TaskStatus::Completed, "first", std::nullopt},
        {[&] { return store->mark_failed("t1", "boom"); }, TaskStatus::Failed, "first", "boom"},
        {[&] { return store->complete("t1", std::nullopt); }, TaskStatus::Completed, "first", std::nullopt},
        {[&] { return store->cancel("t1", "stopped"); }, TaskStatus::Cancelled, "first", "stopped"},
        {[&] { return store->complete("t1", std::nullopt); }, TaskStatus::Completed, "first", std::nullopt},
        {[&] { return store->set_status("t1", TaskStatus::Deleted) ? WriteWarning() : WriteWarning("failed"); },
         TaskStatus::Deleted, "first", std::nullopt},
    };
    // Each change is checked in memory and on disk before the next one runs, so a write that was
    // skipped cannot be hidden by a later one.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(steps[i].change());
        auto task = store->get("t1");
        ASSERT_TRUE(task);
        EXPECT_EQ(task->status, steps[i].status);
        EXPECT_EQ(task->output, steps[i].output);
        EXPECT_EQ(task->error, steps[i].error);
        EXPECT_EQ(on_disk("t1"), task_file_text(*task));
    }

    // set_status reports through `expected` and the others through an optional warning, so its
    // result is turned into a warning: success becomes an empty one.
    for (auto change : std::initializer_list<std::function<WriteWarning()>>{
             [&] { return store->set_status("nope", TaskStatus::Completed) ? WriteWarning() : WriteWarning("failed"); },
             [&] { return store->complete("nope", "x"); },
             [&] { return store->mark_failed("nope", "x"); },
             [&] { return store->cancel("nope", "x"); },
         })
        EXPECT_FALSE(change());
    EXPECT_FALSE(store->get("nope"));
    // Still one file: the unknown id created none, and the Deleted status is kept in the record's
    // file instead of removing it.
    EXPECT_EQ(files(), 1u);
}

TEST_F(TaskStore, CancelHandlesLiveApartFromRecords) {
    auto store = open();
    async::CancellationToken running;
    store->insert(todo("run", TaskStatus::InProgress));
    // The token is passed by value, yet the test's own copy sees the cancellation, so copies share
    // one state.
    store->register_cancel_handle("run", running);
    EXPECT_TRUE(store->request_cancel("run"));
    EXPECT_TRUE(running.is_cancelled());
    EXPECT_TRUE(store->request_cancel("run"));  // stays registered
    EXPECT_EQ(store->get("run")->status, TaskStatus::InProgress);

    // A token without a record: cancel only signals it.
    async::CancellationToken orphan;
    store->register_cancel_handle("orphan", orphan);
    store->cancel("orphan", "why");
    EXPECT_TRUE(orphan.is_cancelled());
    EXPECT_FALSE(store->get("orphan"));

    // A record without a token: cancel only changes the record.
    store->insert(todo("plain"));
    store->cancel("plain", "stopped by user");
    EXPECT_EQ(store->get("plain")->status, TaskStatus::Cancelled);
    EXPECT_EQ(store->get("plain")->error, "stopped by user");
    EXPECT_FALSE(store->request_cancel("plain"));

    // Replacing and removing.
    async::CancellationToken second;
    // `running` is already cancelled and can no longer show anything, so a fresh token is needed
    // to prove that registering again replaces the one held under the id.
    store->register_cancel_handle("run", second);
    store->cancel("run", "cancelled");
    EXPECT_TRUE(second.is_cancelled());
    store->remove_cancel_handle("run");
    EXPECT_FALSE(store->request_cancel("run"));
    // Removing a handle that was never registered must be harmless, so a run may clean up without
    // checking first.
    store->remove_cancel_handle("never");
}

TEST_F(TaskStore, CreateNeverReusesAnIdOrReplacesAFile) {
    auto store = open();
    // A file from another process already holds the next id the clock would give.
    const std::string foreign = task_file_text(todo("foreign"));
    // The file is named after the next id but the record inside is called "foreign". A look at the
    // ids in memory would miss it, so only the check for an existing file makes create() move on
    // to 3e9.
    project.write(".orvik/tasks/task_3e8.json", foreign);

    auto first = store->create(todo(""));
    auto second = store->create(todo(""));  // same clock reading
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "task_3e9");
    EXPECT_EQ(*second, "task_3ea");
    EXPECT_EQ(test::read_file(file("task_3e8")), foreign);
    EXPECT_EQ(store->get(*first)->id, *first);
    EXPECT_EQ(on_disk(*second), task_file_text(*store->get(*second)));

    // An id already in the store (loaded from a file of another name) is passed over too.
    store->insert(todo("task_3eb"));
    // Deleting the file behind the store's back counts no change, so the record stays in memory
    // with no file. That leaves the in-memory check alone to pass over 3eb.
    fs::remove(file("task_3eb"));
    EXPECT_EQ(store->create(todo("")).value(), "task_3ec");
}

// A record the model made or changed must be on disk: a create that cannot write
// keeps nothing, a status change that cannot write leaves the record as it was.
// Background runs' records stand in memory with a warning.
TEST_F(TaskStore, UnusableFolderFailsCreateAndStatusChangesAndKeepsRunsInMemory) {
    fs::create_directories(project.path() / ".orvik");
    // A regular file where the folder should be makes every open of the folder fail, whatever user
    // runs the test.
    project.write(".orvik/tasks", "a regular file");
    auto store = open();
    EXPECT_TRUE(store->list().empty());

    auto created = store->create(todo(""));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().rfind("opening ", 0), 0u) << created.error();
    EXPECT_TRUE(store->list().empty());
    // Mind the opposite senses: a true result from insert() or complete() is a warning that the
    // write failed, while a true result from create() or set_status() is success.
    EXPECT_TRUE(store->insert(todo("run", TaskStatus::InProgress)));
    EXPECT_TRUE(store->get("run"));
    EXPECT_FALSE(store->set_status("run", TaskStatus::Completed));
    EXPECT_EQ(store->get("run")->status, TaskStatus::InProgress);
    EXPECT_TRUE(store->complete("run", "done"));
    EXPECT_EQ(store->get("run")->status, TaskStatus::Completed);
    EXPECT_TRUE(store->insert(todo("../escape")));
    EXPECT_EQ(test::read_file(project.path() / ".orvik/tasks"), "a regular file");
}

TEST_F(TaskStore, NeverWritesThroughALinkedFolderAndRecreatesADeletedOne) {
    test::TempDir outside;
    // The link is the parent and not the tasks folder itself, so the refusal has to cover each
    // step of the relative path.
    fs::create_directory_symlink(outside.path(), project.path() / ".orvik");
    auto linked = open();
    auto created = linked->create(todo(""));
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("it is a symbolic link"), std::string::npos) << created.error();
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // Removes the link alone; the folder it points to stays.
    fs::remove(project.path() / ".orvik");
    auto store = open();
    store->insert(todo("t1"));
    // The lock file goes too. The store keeps no open folder between operations, so the next
    // change recreates the path and writes the record from memory.
    fs::remove_all(project.path() / ".orvik");
    EXPECT_TRUE(store->set_status("t1", TaskStatus::Completed));
    EXPECT_EQ(on_disk("t1"), task_file_text(*store->get("t1")));

    // The id would name a path below the folder, so no file is written. The record still stands in
    // memory, which the warning's prefix says.
    auto refused = store->insert(todo("a/b"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "task kept in memory only: refusing to write task `a/b`: its id is not a plain file name");
}

TEST_F(TaskStore, ConcurrentChangesLeaveEachFileWithItsLatestRecord) {
    auto store = open();
    constexpr int kTasks = 4, kThreads = 8, kRounds = 10;
    for (int t = 0; t < kTasks; ++t) store->insert(todo("t" + std::to_string(t)));
    // Sized before the threads start, so each writes only its own element and no lock is needed.
    std::vector<std::string> created(kThreads);
    {
        // Leaving this scope joins the threads, so the checks below see a store at rest.
        std::vector<std::jthread> threads;
        for (int n = 0; n < kThreads; ++n) {
            threads.emplace_back([&, n] {
                for (int r = 0; r < kRounds; ++r) {
                    // Neighbouring threads walk the same four ids one step apart: thread 0 in
                    // round 1 and thread 1 in round 0 both change t1. This makes writers meet on
                    // one record.
                    const auto id = "t" + std::to_string((n + r) % kTasks);
                    store->set_status(id, static_cast<TaskStatus>((n + r) % 6));
                    if (r % 5 == 0) store->complete(id, "by " + std::to_string(n));
                    (void)store->list();
                }
                // A failed create throws out of the thread here and ends the whole test program.
                created[n] = store->create(todo("")).value();  // every thread sees the same clock
            });
        }
    }
    for (const auto& task : store->list()) EXPECT_EQ(on_disk(task.id), task_file_text(task)) << task.id;
    // std::unique only finds neighbours that are equal, hence the sort first.
    std::sort(created.begin(), created.end());
    EXPECT_EQ(std::unique(created.begin(), created.end()), created.end());
    EXPECT_EQ(files(), static_cast<std::size_t>(kTasks + kThreads));
}


// Two processes on one project, as two stores on one folder: each sees the
// other's creates and changes, and a change applies to the record on disk, so
// it keeps what the other wrote (a background run's output).
TEST_F(TaskStore, TwoStoresOnOneFolderShareOneTaskList) {
    auto a = open();
    auto b = open();
    // Makes the store read the folder while it is empty. Without this, the later calls could pass
    // on a first load and would not prove that it reads again.
    EXPECT_TRUE(b->list().empty());  // loaded
    const auto one = a->create(todo("")).value();
    ++clock;
    EXPECT_EQ(b->list().size(), 1u);
    const auto two = a->create(todo("")).value();
    EXPECT_FALSE(a->complete(one, "the run's output"));

    ASSERT_TRUE(b->get(two));
    EXPECT_EQ(b->get(one)->status, TaskStatus::Completed);
    EXPECT_EQ(b->list().size(), 2u);
    EXPECT_TRUE(b->set_status(two, TaskStatus::InProgress));
    EXPECT_EQ(a->get(two)->status, TaskStatus::InProgress);
    // Changes a record whose output the other store wrote. Had this store written back a copy from
    // before that, the output would be lost.
    EXPECT_TRUE(b->set_status(one, TaskStatus::Completed));
    EXPECT_EQ(load_task_file_text(one), "the run's output") << "an update writes back no stale field";
    EXPECT_FALSE(b->cancel(two, "stopped"));
    EXPECT_EQ(a->get(two)->status, TaskStatus::Cancelled);
    EXPECT_EQ(a->get(two)->error, "stopped");
}

// A change whose write failed stands in memory through the other store's
// changes (a reload) and is written at the next change.
TEST_F(TaskStore, AMemoryOnlyChangeSurvivesAReload) {
    auto a = open();
    auto b = open();
    a->insert_owned(todo("run", TaskStatus::InProgress));
    {
        // Every rename in this scope fails with ENOSPC, up to 100 of them, so the new text never
        // replaces the old file. The guard ends before the other store writes.
        util::sys::FailNext no_room(util::sys::Call::Rename, ENOSPC, 100);
        EXPECT_TRUE(a->complete("run", "result"));
    }
    EXPECT_EQ(b->get("run")->status, TaskStatus::InProgress);
    // This counts a new generation, which forces the first store to reload at its next call. The
    // file still says InProgress, so the result must come from the unsaved record laid over it.
    b->insert(todo("other"));
    EXPECT_EQ(a->get("run")->status, TaskStatus::Completed);
    EXPECT_EQ(a->get("run")->output, "result");
    // Writes two files: its own record and the completion that was waiting in memory.
    EXPECT_FALSE(a->insert(todo("third")));
    EXPECT_EQ(b->get("run")->output, "result");
    EXPECT_EQ(on_disk("run"), task_file_text(*a->get("run")));
}

// A store opened while another's background run is in progress shows it so
// (its owner still runs: nothing is cancelled), then the run's output.
TEST_F(TaskStore, ALiveRunOfAnotherStoreIsShownAndNotCancelled) {
    auto a = open();
    // Both stores live in the test process, so the owner record names a process that is running.
    a->insert_owned(todo("run", TaskStatus::InProgress));
    auto b = open();
    EXPECT_EQ(b->get("run")->status, TaskStatus::InProgress);
    EXPECT_FALSE(a->complete("run", "done well"));
    EXPECT_EQ(b->get("run")->status, TaskStatus::Completed);
    EXPECT_EQ(b->get("run")->output, "done well");
}

// The lock held elsewhere (a process stopped inside an operation): a change
// fails as busy after about a second, a read answers from memory.
TEST_F(TaskStore, ABusyStoreFailsChangesAndStillAnswersReads) {
    auto a = open();
    a->insert(todo("t"));
    // Opened without O_CREAT, so an earlier operation must have made the lock file. A flock
    // belongs to the open file description, so this separate open blocks the store even within one
    // process.
    const int held = ::open((folder() / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto set = a->set_status("t", TaskStatus::Completed);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "task store busy");
    EXPECT_EQ(a->create(todo("")).error(), "task store busy");
    EXPECT_EQ(a->get("t")->status, TaskStatus::Pending);
    EXPECT_EQ(a->list().size(), 1u);
    ::close(held);
    // Closing the only descriptor released the lock, and the same change now goes through.
    EXPECT_TRUE(a->set_status("t", TaskStatus::Completed));
}

// A folder that cannot be written: a create fails as before, a list still answers.
TEST_F(TaskStore, AReadOnlyFolderFailsCreatesAndStillLists) {
    // Root ignores the permission bits, so the create would succeed and the test would prove
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    project.write(".orvik/tasks/t.json", task_file_text(todo("t")));
    // Read and execute still allow listing the folder and opening its files, but creating an entry
    // is refused.
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
    auto store = open();
    EXPECT_FALSE(store->create(todo("")));
    EXPECT_EQ(store->list().size(), 1u);
    // Write permission must come back so the temporary folder can be emptied. The checks above are
    // EXPECTs, which carry on after a failure, so this line is still reached.
    fs::permissions(folder(), fs::perms::owner_all);
}

}  // namespace
}  // namespace orvik::tasks
