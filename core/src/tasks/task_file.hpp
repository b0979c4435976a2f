// One task file per record in the tasks folder: written atomically, read strictly.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task.hpp"

namespace orvik::tasks {

// "{id}.json"
std::string task_file_name(std::string_view id);

// The lock file of the tasks folder: every process locks it (shared to read,
// exclusive to change) and counts each change in it, as decimal digits and a
// line feed, so the others know to read the records again.
inline constexpr const char* kTaskLockFile = ".lock";

// Writes the record to "{id}.json" in the open folder, replacing a file of
// that name whole (temp file, then rename), so a crash never leaves half a
// record. An id that is not a plain file name writes nothing and fails.
std::expected<void, std::string> save_task_file(int dir_fd, const Task& task);

// Writes a new record only when no entry "{id}.json" exists; false (nothing
// written) when the name is taken.
std::expected<bool, std::string> create_task_file(int dir_fd, const Task& task);

// The record in the entry `name` of the open folder, or nothing when the name
// does not end in the extension "json", or the entry is not a readable regular
// file (links are not followed) holding one valid record in UTF-8.
std::optional<Task> load_task_file(int dir_fd, std::string_view name);

// Every record that loads, in listing order; an unlistable folder gives none.
std::vector<Task> load_task_files(int dir_fd);

}  // namespace orvik::tasks
