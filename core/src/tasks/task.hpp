// The task record, its status vocabulary, and the record's file text and JSON value.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::tasks {

enum class TaskStatus { Pending, InProgress, Completed, Failed, Cancelled, Deleted };

// "Pending", "InProgress", ...: the form in task files and record JSON.
std::string_view status_name(TaskStatus status);
// The status whose record form equals `name` exactly; otherwise
// "unknown variant `{name}`, expected one of `Pending`, ...".
std::expected<TaskStatus, std::string> status_from_name(std::string_view name);
// "pending", "in_progress", ...: the form the task tools read and write.
std::string_view status_tool_name(TaskStatus status);
std::optional<TaskStatus> status_from_tool_name(std::string_view name);
// Pending and InProgress are unfinished; every other status is finished.
bool is_finished(TaskStatus status);

// One unit of tracked work: a to-do item of the model, a background sub-agent
// run or a fork lens. A plain value; fields in the order of the file layout.
struct Task {
    std::string id;
    std::string subject;
    std::string description;
    TaskStatus status = TaskStatus::Pending;
    std::vector<std::string> blocked_by;
    std::vector<std::string> blocks;
    std::optional<std::string> output;
    std::optional<std::string> kind;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_type;
    std::optional<std::string> worktree_path;
    std::optional<std::string> error;

    bool operator==(const Task&) const = default;
};

// The file text: two-space indent, fields in declaration order, absent
// optional fields left out, no line break after the closing brace.
std::string task_file_text(const Task& task);

// Reads a record from a task file's text: exactly one object, duplicate keys
// fail, unknown keys dropped, null optional texts absent.
std::expected<Task, std::string> parse_task_text(std::string_view text);

// The record as a dynamic JSON object (sorted keys, absent optionals left out).
nlohmann::json task_json(const Task& task);

// Whether `id` can name a file directly inside the tasks folder: not empty,
// not "." or "..", and free of '/', '\\', ':' and NUL.
bool is_plain_task_id(std::string_view id);

}  // namespace orvik::tasks
