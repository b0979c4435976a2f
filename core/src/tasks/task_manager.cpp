// The task store: locked maps, one file write per change, never a replaced file on create.
#include "tasks/task_manager.hpp"

#include <fmt/format.h>
#include <sys/file.h>

#include <chrono>

#include "tasks/task_file.hpp"
#include "util/atomic_file.hpp"
#include "tasks/task_owner.hpp"
#include "util/syscalls.hpp"
#include "places/owned_folders.hpp"
#include "util/owned_dir.hpp"

namespace orvik::tasks {
namespace {

// Names already taken on disk are passed over; this many in a row means the
// folder is not ours to fill, and the task stays in memory.
constexpr int kMaxCreateAttempts = 1000;

// Wraps the cause for a change that was kept but not written, as in "task kept in memory only:
// task store busy".
std::string memory_only(std::string_view error) { return fmt::format("task kept in memory only: {}", error); }

// Serves as the cause in a warning when the change is kept in memory, and as the whole error in
// create and set_status, which change nothing when the store is busy.
constexpr std::string_view kBusy = "task store busy";
// How long an operation waits for another process's: a terminal stopped with
// Ctrl+Z inside one must not block the others.
constexpr auto kLockWait = std::chrono::seconds(1);

// The folder's lock file locked within the wait; nullopt when another process
// held it all along, an empty descriptor when the file cannot be used.
std::optional<util::UniqueFd> lock_folder(int dir_fd, int operation) {
    auto fd = util::lock_file_within(dir_fd, kTaskLockFile, operation, 0644, kLockWait);
    if (fd) return std::move(*fd);
    // Only a lock still held elsewhere at the end of the wait counts as busy. Any other failure
    // gives an empty descriptor, and the lease then goes on without a lock between processes.
    if (fd.error().opening || fd.error().error != EWOULDBLOCK) return util::UniqueFd{};
    return std::nullopt;
}

}  // namespace

// TaskIdGenerator holds a mutex and cannot be copied, so the store refers to the caller's
// generator, which must outlive it.
TaskManager::TaskManager(std::filesystem::path root, std::filesystem::path relative, TaskIdGenerator& ids)
    : root_(std::move(root)), relative_(std::move(relative)), ids_(ids) {}

std::shared_ptr<TaskManager> TaskManager::open(std::filesystem::path root, std::filesystem::path relative,
                                               TaskIdGenerator* ids) {
    std::shared_ptr<TaskManager> store(
        new TaskManager(std::move(root), std::move(relative), ids ? *ids : process_task_ids()));
    // Only the folder now, rid of what a writer killed mid-write left behind:
    // the records are read when first asked for, which most runs never do, so
    // a project's thousand task files cost its start nothing. A background run
    // of an ended process is shown cancelled at every start, so an owner
    // record of one has the records read at once.
    if (auto dir = places::open_orvik_dir(store->root_, store->relative_, true))
        util::remove_stale_temp_files_at(dir->get(), false);
    // Write access lets the reload save the cancelled records at once. The lease is dropped
    // straight away, as only its loading is wanted.
    if (store->has_orphaned_owner_records()) (void)store->lease(Access::Write);
    return store;
}

// A quick look at the owner records alone, without the tasks mutex or the folder lock. It stops at
// the first owner that no longer runs; a record that cannot be read is passed over and does not
// count as orphaned.
bool TaskManager::has_orphaned_owner_records() const {
    auto owners = util::open_owned_dir(root_, owner_directory(), false);
    if (!owners) return false;
    auto names = util::list_dir_at(owners->get());
    if (!names) return false;
    for (const auto& id : *names) {
        if (!is_plain_task_id(id)) continue;
        auto record = util::read_regular_file_at(owners->get(), id, 256);
        if (record && *record && !owner_still_runs(**record)) return true;
    }
    return false;
}

// Every operation on the task map starts here. The lease takes the mutex first and the folder lock
// second, brings the map up to date if another process changed the folder, and keeps both locks
// for as long as the caller holds it. The _locked methods rely on that and must not take a lease
// themselves, since the mutex is already held.
TaskManager::Lease TaskManager::lease(Access access) const {
    Lease lease{std::unique_lock(tasks_mutex_), {}, false};
    const bool write = access == Access::Write;
    auto dir = places::open_orvik_dir(root_, relative_, true);
    if (dir) {
        auto locked = lock_folder(dir->get(), write ? LOCK_EX : LOCK_SH);
        if (!locked) {
            // A busy lease still holds the mutex but has read nothing new: readers see the map as
            // it was, and writers must check the flag before they touch the disk.
            lease.busy = true;
            return lease;
        }
        lease.lock_file = std::move(*locked);
    }
    const auto generation = lease.lock_file ? util::read_generation(lease.lock_file.get()) : std::nullopt;
    // An unreadable count is treated as a change, so doubt leads to reading again. With 7
    // remembered and 8 in the file, another process has written since and the records are
    // reloaded.
    const bool changed = !generation || generation != generation_;
    // Without a usable lock file the records are read once and then served from memory.
    if (!loaded_ || (lease.lock_file && changed)) {
        loaded_ = true;
        // With no folder, -1 makes the reload skip the disk and work on the records in memory.
        reload_locked(dir ? dir->get() : -1, write);
    }
    generation_ = generation;
    if (write && lease.lock_file) {
        // Counted before anything is written, so a process that stops half way
        // still makes the others read again.
        const std::uint64_t next = generation.value_or(0) + 1;
        // Remembering the new number keeps this process from reloading after its own change. If
        // the count cannot be written, nothing is remembered and the next lease that gets the lock
        // file reads again.
        generation_ = util::write_generation(lease.lock_file.get(), next) ? std::optional(next) : std::nullopt;
        // Earlier changes that did not reach the disk are tried again before the caller's own.
        // This uses write_locked because save_locked would itself erase from unsaved_ and
        // invalidate the iterator; a record that fails again stays for the next write lease.
        for (auto it = unsaved_.begin(); it != unsaved_.end();) {
            if (write_locked(it->second))
                it = unsaved_.erase(it);
            else
                ++it;
        }
    }
    return lease;
}

void TaskManager::reload_locked(int dir_fd, bool may_write) const {
    // No process removes a task file: a record missing on disk (its folder was
    // deleted) stays, and its next change writes it again.
    if (dir_fd >= 0) {
        for (auto& task : load_task_files(dir_fd)) {
            std::string key = task.id;
            tasks_.insert_or_assign(std::move(key), std::move(task));
        }
    }
    // Unsaved records go in after the files, so a change that exists only in memory wins over the
    // older copy on disk.
    for (const auto& [id, task] : unsaved_) tasks_.insert_or_assign(id, task);
    cancel_orphaned_records_locked(may_write);
}

std::filesystem::path TaskManager::owner_directory() const { return relative_.parent_path() / "task-owners"; }

// Cancels records still InProgress whose owner record names a process that no longer runs. A task
// without a readable owner record is left alone, since nothing shows that its run has ended.
void TaskManager::cancel_orphaned_records_locked(bool may_write) const {
    auto owners = util::open_owned_dir(root_, owner_directory(), false);
    if (!owners) return;
    for (auto& [id, task] : tasks_) {
        if (task.status != TaskStatus::InProgress || !is_plain_task_id(id)) continue;
        auto record = util::read_regular_file_at(owners->get(), id, 256);
        if (!record || !*record || owner_still_runs(**record)) continue;
        task = cancelled_record(std::move(task));
        if (!may_write) {
            // Under a shared lock nothing may be written, so the cancelled record waits in
            // unsaved_ for the next write lease.
            unsaved_.insert_or_assign(id, task);
            continue;
        }
        // save_locked returns a warning on failure, so the owner record goes only once the
        // cancelled record is on disk. Removed earlier, it would leave an InProgress file that no
        // later check could recognise as orphaned.
        if (!save_locked(task)) util::sys::unlinkat(owners->get(), id.c_str(), 0);
    }
}

// Like insert, but also leaves an owner record, so that other processes can tell when the run's
// process has ended. The owner record is a file named by the task id, so an id that is no plain
// file name gets the ordinary insert.
WriteWarning TaskManager::insert_owned(Task task) {
    if (!is_plain_task_id(task.id)) return insert(std::move(task));
    auto held = lease(Access::Write);
    std::string key = task.id;
    auto [it, _] = tasks_.insert_or_assign(std::move(key), std::move(task));
    auto warning = held.busy ? keep_unsaved_locked(it->second) : save_locked(it->second);
    if (auto owners = places::open_orvik_dir(root_, owner_directory(), true))
        (void)util::write_file_atomically_at(owners->get(), it->second.id, owner_record_text());
    // Must come before follow_owned_locked, which ignores ids that are not in owned_.
    owned_.insert(it->second.id);
    follow_owned_locked(it->second);
    return warning;
}

// Called after each change to a task's status. While an owned task is InProgress, the exit record
// is armed again with its current content; with any other status the exit record is disarmed, the
// owner record removed and the id forgotten, so later calls for it do nothing.
void TaskManager::follow_owned_locked(const Task& task) {
    if (!owned_.contains(task.id)) return;
    if (task.status == TaskStatus::InProgress) {
        arm_exit_record(root_ / relative_, root_ / owner_directory(), task);
        return;
    }
    disarm_exit_record(root_ / relative_, task.id);
    if (auto owners = util::open_owned_dir(root_, owner_directory(), false))
        util::sys::unlinkat(owners->get(), task.id.c_str(), 0);
    owned_.erase(task.id);
}

// Writes the file and leaves unsaved_ alone; callers decide what a failure means. set_status
// reports it and drops the change, while save_locked keeps the record in memory.
std::expected<void, std::string> TaskManager::write_locked(const Task& task) const {
    auto dir = places::open_orvik_dir(root_, relative_, true);
    if (!dir) return std::unexpected(dir.error());
    if (auto saved = save_task_file(dir->get(), task); !saved) return std::unexpected(saved.error());
    return {};
}

// A failed write parks a copy in unsaved_, where it survives reloads and is tried again. The
// result is empty on success and otherwise a warning, not an error, because the change still holds
// in memory.
WriteWarning TaskManager::save_locked(const Task& task) const {
    if (auto written = write_locked(task); !written) {
        unsaved_.insert_or_assign(task.id, task);
        return memory_only(written.error());
    }
    // An older parked copy must go, or the next reload would lay it over the record just written.
    unsaved_.erase(task.id);
    return std::nullopt;
}

// Stands in for save_locked when the lease is busy: the folder lock is not held, so the file must
// not be written.
WriteWarning TaskManager::keep_unsaved_locked(const Task& task) const {
    unsaved_.insert_or_assign(task.id, task);
    return memory_only(kBusy);
}

// Replaces a record with the same id in memory and on disk, where create would pick another id.
WriteWarning TaskManager::insert(Task task) {
    auto held = lease(Access::Write);
    std::string key = task.id;
    auto [it, _] = tasks_.insert_or_assign(std::move(key), std::move(task));
    return held.busy ? keep_unsaved_locked(it->second) : save_locked(it->second);
}

// Gives the draft a fresh id, replacing any it had, and succeeds only once its file exists. A busy
// store or a failed write returns an error and adds nothing to the map.
std::expected<std::string, std::string> TaskManager::create(Task draft) {
    auto held = lease(Access::Write);
    if (held.busy) return std::unexpected(std::string(kBusy));
    auto dir = places::open_orvik_dir(root_, relative_, true);
    if (!dir) return std::unexpected(dir.error());
    for (int attempt = 0;; ++attempt) {
        draft.id = ids_.next();
        if (tasks_.contains(draft.id)) continue;
        auto created = create_task_file(dir->get(), draft);
        if (!created) return std::unexpected(created.error());
        // False means an entry of that name already exists, perhaps from another process, so the
        // loop goes on with the next id.
        if (*created) break;
        if (attempt + 1 == kMaxCreateAttempts)
            return std::unexpected(fmt::format("{} task file names in a row were taken", kMaxCreateAttempts));
    }
    // Copied before the draft is moved into the map, because the id is also the return value.
    std::string id = draft.id;
    tasks_.emplace(id, std::move(draft));
    return id;
}

// Returns a copy, since the map may change as soon as the lease ends. In a busy store the answer
// comes from memory and may be out of date.
std::optional<Task> TaskManager::get(const std::string& id) const {
    auto held = lease(Access::Read);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
}

std::vector<Task> TaskManager::list() const {
    auto held = lease(Access::Read);
    std::vector<Task> out;
    out.reserve(tasks_.size());
    for (const auto& [_, task] : tasks_) out.push_back(task);
    return out;
}

// Shared path of complete, mark_failed and cancel: edit the record in memory, then save or park
// it. The edit stays even when the write fails, and the warning says so. An unknown id changes
// nothing and gives no warning.
template <class Change>
WriteWarning TaskManager::change(const std::string& id, Change&& change) {
    auto held = lease(Access::Write);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    change(it->second);
    auto warning = held.busy ? keep_unsaved_locked(it->second) : save_locked(it->second);
    follow_owned_locked(it->second);
    return warning;
}

// Stricter than change: the edited copy is written first and reaches the map only if that
// succeeds, so on an error the task keeps its old status in memory too. An unknown id counts as
// success.
std::expected<void, std::string> TaskManager::set_status(const std::string& id, TaskStatus status) {
    auto held = lease(Access::Write);
    if (held.busy) return std::unexpected(std::string(kBusy));
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return {};
    Task changed = it->second;
    changed.status = status;
    if (auto written = write_locked(changed); !written) return written;
    // The file now holds the newest state, so a parked older copy must not be written over it.
    unsaved_.erase(id);
    it->second = std::move(changed);
    follow_owned_locked(it->second);
    return {};
}

WriteWarning TaskManager::complete(const std::string& id, std::optional<std::string> output) {
    return change(id, [&](Task& task) {
        task.status = TaskStatus::Completed;
        task.error.reset();
        // Without new output, any output stored earlier is kept.
        if (output) task.output = std::move(output);
    });
}

WriteWarning TaskManager::mark_failed(const std::string& id, std::string error) {
    return change(id, [&](Task& task) {
        task.status = TaskStatus::Failed;
        task.error = std::move(error);
    });
}

// The token is signalled before the lease, so running work hears of the cancellation without
// waiting for the folder lock, even if the id has no record.
WriteWarning TaskManager::cancel(const std::string& id, std::string reason) {
    request_cancel(id);
    return change(id, [&](Task& task) {
        task.status = TaskStatus::Cancelled;
        task.error = std::move(reason);
    });
}

// Handles have their own mutex, apart from the task map, so registering or signalling one does not
// wait for file work. A second token for the same id replaces the first.
void TaskManager::register_cancel_handle(const std::string& id, async::CancellationToken token) {
    std::lock_guard lock(handles_mutex_);
    handles_.insert_or_assign(id, std::move(token));
}

void TaskManager::remove_cancel_handle(const std::string& id) {
    std::lock_guard lock(handles_mutex_);
    handles_.erase(id);
}

// True means a handle was registered and signalled, not that the work has stopped. The handle
// stays until remove_cancel_handle is called.
bool TaskManager::request_cancel(const std::string& id) {
    std::lock_guard lock(handles_mutex_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return false;
    it->second.cancel();
    return true;
}

}  // namespace orvik::tasks
