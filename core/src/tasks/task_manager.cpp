// The task store: locked maps, one file write per change, never a replaced file on create.
#include "tasks/task_manager.hpp"

#include <fmt/format.h>

#include "tasks/task_file.hpp"
#include "util/atomic_file.hpp"
#include "util/owned_dir.hpp"

namespace orvik::tasks {
namespace {

// Names already taken on disk are passed over; this many in a row means the
// folder is not ours to fill, and the task stays in memory.
constexpr int kMaxCreateAttempts = 1000;

std::string memory_only(std::string_view error) { return fmt::format("task kept in memory only: {}", error); }

}  // namespace

TaskManager::TaskManager(std::filesystem::path root, std::filesystem::path relative, TaskIdGenerator& ids)
    : root_(std::move(root)), relative_(std::move(relative)), ids_(ids) {}

std::shared_ptr<TaskManager> TaskManager::open(std::filesystem::path root, std::filesystem::path relative,
                                               TaskIdGenerator* ids) {
    std::shared_ptr<TaskManager> store(
        new TaskManager(std::move(root), std::move(relative), ids ? *ids : process_task_ids()));
    if (auto dir = util::open_owned_dir(store->root_, store->relative_, true)) {
        // What a writer killed mid-write left behind.
        util::remove_stale_temp_files_at(dir->get(), false);
        for (auto& task : load_task_files(dir->get())) {
            std::string key = task.id;
            store->tasks_.insert_or_assign(std::move(key), std::move(task));
        }
    }
    return store;
}

WriteWarning TaskManager::save_locked(const Task& task) const {
    auto dir = util::open_owned_dir(root_, relative_, true);
    if (!dir) return memory_only(dir.error());
    if (auto saved = save_task_file(dir->get(), task); !saved) return memory_only(saved.error());
    return std::nullopt;
}

WriteWarning TaskManager::insert(Task task) {
    std::lock_guard lock(tasks_mutex_);
    std::string key = task.id;
    auto [it, _] = tasks_.insert_or_assign(std::move(key), std::move(task));
    return save_locked(it->second);
}

CreatedTask TaskManager::create(Task draft) {
    std::lock_guard lock(tasks_mutex_);
    auto dir = util::open_owned_dir(root_, relative_, true);
    WriteWarning warning;
    for (int attempt = 0;; ++attempt) {
        draft.id = ids_.next();
        if (tasks_.contains(draft.id)) continue;
        if (!dir) {
            warning = memory_only(dir.error());
            break;
        }
        auto created = create_task_file(dir->get(), draft);
        if (!created) {
            warning = memory_only(created.error());
            break;
        }
        if (*created) break;
        if (attempt + 1 == kMaxCreateAttempts) {
            warning = memory_only(fmt::format("{} task file names in a row were taken", kMaxCreateAttempts));
            break;
        }
    }
    std::string id = draft.id;
    tasks_.emplace(id, std::move(draft));
    return {std::move(id), std::move(warning)};
}

std::optional<Task> TaskManager::get(const std::string& id) const {
    std::lock_guard lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
}

std::vector<Task> TaskManager::list() const {
    std::lock_guard lock(tasks_mutex_);
    std::vector<Task> out;
    out.reserve(tasks_.size());
    for (const auto& [_, task] : tasks_) out.push_back(task);
    return out;
}

template <class Change>
WriteWarning TaskManager::change(const std::string& id, Change&& change) {
    std::lock_guard lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    change(it->second);
    return save_locked(it->second);
}

WriteWarning TaskManager::set_status(const std::string& id, TaskStatus status) {
    return change(id, [&](Task& task) { task.status = status; });
}

WriteWarning TaskManager::complete(const std::string& id, std::optional<std::string> output) {
    return change(id, [&](Task& task) {
        task.status = TaskStatus::Completed;
        task.error.reset();
        if (output) task.output = std::move(output);
    });
}

WriteWarning TaskManager::mark_failed(const std::string& id, std::string error) {
    return change(id, [&](Task& task) {
        task.status = TaskStatus::Failed;
        task.error = std::move(error);
    });
}

WriteWarning TaskManager::cancel(const std::string& id, std::string reason) {
    request_cancel(id);
    return change(id, [&](Task& task) {
        task.status = TaskStatus::Cancelled;
        task.error = std::move(reason);
    });
}

void TaskManager::register_cancel_handle(const std::string& id, async::CancellationToken token) {
    std::lock_guard lock(handles_mutex_);
    handles_.insert_or_assign(id, std::move(token));
}

void TaskManager::remove_cancel_handle(const std::string& id) {
    std::lock_guard lock(handles_mutex_);
    handles_.erase(id);
}

bool TaskManager::request_cancel(const std::string& id) {
    std::lock_guard lock(handles_mutex_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return false;
    it->second.cancel();
    return true;
}

}  // namespace orvik::tasks
