// Who runs a background task: the owner record beside the tasks folder, and the record to leave should a signal end orvik.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tasks/task.hpp"

namespace orvik::tasks {

// "{process id} {start time}\n" of this process: what an owner record holds.
std::string owner_record_text();
// Whether the process an owner record names still runs; a record that names
// nothing readable counts as running, so it is left alone.
bool owner_still_runs(std::string_view record);

// The cancelled form of each running background task of this process, ready
// for the handler of a signal that ends orvik: it writes them over the task
// files (temp file, then rename) and removes their owner records with
// async-signal-safe calls only. Arming a task again replaces its form.
void arm_exit_record(const std::filesystem::path& task_dir, const std::filesystem::path& owner_dir,
                     const Task& running);
void disarm_exit_record(const std::filesystem::path& task_dir, std::string_view id);
// What the handler runs; also for tests.
void write_exit_records() noexcept;

// The record a task left running by a process that ended shows: Cancelled, error "cancelled".
Task cancelled_record(Task task);

}  // namespace orvik::tasks
