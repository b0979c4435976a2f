// The task store: every task of the project in memory, mirrored to one file per task.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/cancellation_token.hpp"
#include "places/layout.hpp"
#include "tasks/task.hpp"
#include "tasks/task_id.hpp"
#include "util/unique_fd.hpp"

namespace orvik::tasks {

// The text of a task file write that failed. The change it belongs to stands
// in memory all the same; callers may pass it on or ignore it.
using WriteWarning = std::optional<std::string>;


// The background task store of one frontend runtime, shared by the task tools
// and the sub-agent runs through a shared_ptr. Holds the records (task id ->
// Task) and the cancellation tokens of running background jobs (task id ->
// token) behind two mutexes that are never held together. Other processes on
// the project share the folder: each operation holds the record mutex and a
// flock on the folder's lock file (shared to read, exclusive to change) for
// its whole run, and first reads the records again when another process
// counted a change since; so every change applies to the record as it is on
// disk. A lock not had within about a second fails a change with "task store
// busy" (a read then answers from memory). A change whose write failed stands
// in memory, survives a reload and is written at the next change. The folder
// is opened afresh for every operation, never through a symbolic link; when it
// cannot be used the store works in memory only.
class TaskManager {
public:
    // Opens `relative` (".orvik/tasks") below `root`, creating it; its task
    // files are loaded by the first operation that needs the records (a later
    // file with an id already read replaces the earlier one). Never fails: an
    // unusable folder gives an empty store.
    // Ids of create() come from `ids` (the process generator by default).
    static std::shared_ptr<TaskManager> open(
        std::filesystem::path root,
        std::filesystem::path relative = places::project_state_relative(places::kTasksFolder),
        TaskIdGenerator* ids = nullptr);

    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // root / relative.
    std::filesystem::path directory() const { return root_ / relative_; }

    // Adds the record, replacing one with the same id, and writes its file.
    WriteWarning insert(Task task);
    // insert() for a background job this process runs: an owner record (this
    // process's id and start time) goes beside the folder, and the record's
    // cancelled form is kept ready for a signal that ends orvik. Both follow
    // the record's changes and go once it is no longer in progress.
    WriteWarning insert_owned(Task task);
    // Adds a new record under a fresh id, ignoring `draft.id`: an id already
    // in the store, or one whose file exists, is passed over for the next, so
    // a create never replaces anything. The id, or the error of the file
    // write, in which case no record is kept: a task the model was told about
    // must outlive the process.
    std::expected<std::string, std::string> create(Task draft);

    std::optional<Task> get(const std::string& id) const;
    // Copies of every record, in id order.
    std::vector<Task> list() const;

    // The changes below do nothing (and write nothing) for an unknown id.
    // The model's own change: when its file cannot be written the record stays
    // as it was and the error of the write is returned.
    std::expected<void, std::string> set_status(const std::string& id, TaskStatus status);
    // Completed, error cleared, output replaced only when one is given.
    WriteWarning complete(const std::string& id, std::optional<std::string> output);
    WriteWarning mark_failed(const std::string& id, std::string error);
    // Cancels the token registered under the id (it stays registered), then
    // marks the record Cancelled with the reason as its error.
    WriteWarning cancel(const std::string& id, std::string reason);

    void register_cancel_handle(const std::string& id, async::CancellationToken token);
    void remove_cancel_handle(const std::string& id);
    // Cancels the registered token and answers true; false when none is
    // registered. The token stays registered and the record is not touched.
    bool request_cancel(const std::string& id);

private:
    TaskManager(std::filesystem::path root, std::filesystem::path relative, TaskIdGenerator& ids);

    enum class Access { Read, Write };
    // The record mutex and the folder's lock; `busy` when the lock was not had in time.
    struct Lease {
        std::unique_lock<std::mutex> lock;
        util::UniqueFd lock_file;
        bool busy = false;
    };
    // Takes both, reads the records again when another process changed them
    // (or on first use), and for a change counts a new generation and writes
    // what earlier writes left in memory only.
    Lease lease(Access access) const;
    // Called under a lease: the records from the folder, then the unsaved ones over them.
    void reload_locked(int dir_fd, bool may_write) const;

    template <class Change>
    WriteWarning change(const std::string& id, Change&& change);
    // Called with tasks_mutex_ held. write_locked gives the write's error,
    // save_locked the warning of a change that stands in memory regardless.
    std::expected<void, std::string> write_locked(const Task& task) const;
    WriteWarning save_locked(const Task& task) const;
    // A change made while the lock was busy: kept in memory, written at the next change.
    WriteWarning keep_unsaved_locked(const Task& task) const;
    // Called with tasks_mutex_ held, after every change of an owned record.
    void follow_owned_locked(const Task& task);
    // Records in progress whose owner record names a process that has ended
    // are shown cancelled; records without an owner record are left alone.
    // Written only under an exclusive lease (else kept for the next change).
    // Called with tasks_mutex_ held.
    void cancel_orphaned_records_locked(bool may_write) const;
    // Whether an owner record names a process that has ended.
    bool has_orphaned_owner_records() const;
    std::filesystem::path owner_directory() const;

    const std::filesystem::path root_;
    const std::filesystem::path relative_;
    TaskIdGenerator& ids_;

    mutable std::mutex tasks_mutex_;
    // Filled from the task files by the leases, hence mutable.
    mutable bool loaded_ = false;
    mutable std::optional<std::uint64_t> generation_;
    mutable std::map<std::string, Task, std::less<>> tasks_;
    // Records changed in memory whose file write failed (or waited in vain for the lock).
    mutable std::map<std::string, Task, std::less<>> unsaved_;
    std::set<std::string, std::less<>> owned_;

    mutable std::mutex handles_mutex_;
    std::unordered_map<std::string, async::CancellationToken> handles_;
};

}  // namespace orvik::tasks
