// Task record: status names, the fixed file layout and the strict reader.
#include "tasks/task.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "json/strict_reader.hpp"

namespace orvik::tasks {
namespace {

// Turns a task record into file text or a JSON value, and reads file text back into a record. Two
// tables drive the repeated parts: one gives each status its record and tool spellings, the other
// pairs the keys of the optional texts with members of Task. The file writer, the reader and the
// JSON builder walk that second table, so an entry added there reaches all three. Reading stops at
// the first fault and returns its message, so a caller gets a whole record or an error.
struct StatusNames {
    TaskStatus status;
    std::string_view record;
    std::string_view tool;
};

// Rows stand in the order of the enum, because names_of uses the enum value as the index:
// InProgress is 1 and takes the second row. A status added or moved in TaskStatus needs the same
// change here, or lookups give another status's name or run past the end.
constexpr std::array<StatusNames, 6> kStatuses{{
    {TaskStatus::Pending, "Pending", "pending"},
    {TaskStatus::InProgress, "InProgress", "in_progress"},
    {TaskStatus::Completed, "Completed", "completed"},
    {TaskStatus::Failed, "Failed", "failed"},
    {TaskStatus::Cancelled, "Cancelled", "cancelled"},
    {TaskStatus::Deleted, "Deleted", "deleted"},
}};

const StatusNames& names_of(TaskStatus status) { return kStatuses[static_cast<std::size_t>(status)]; }

std::string json_string(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Items sit at four spaces and the closing bracket at two, which fits a list that is the value of
// a top-level field. The caller writes the key before it and the comma after it.
void append_list(std::string& out, const std::vector<std::string>& items) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += "    ";
        out += json_string(items[i]);
        out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += "  ]";
}

using Optional = std::optional<std::string> Task::*;
// Table order is also the order in which task_file_text writes the optional fields.
constexpr std::array<std::pair<std::string_view, Optional>, 6> kOptionals{{
    {"output", &Task::output},
    {"kind", &Task::kind},
    {"agent_id", &Task::agent_id},
    {"agent_type", &Task::agent_type},
    {"worktree_path", &Task::worktree_path},
    {"error", &Task::error},
}};

// A null value counts as a wrong type here, unlike in the optional fields, where null means
// absent.
std::expected<std::string, std::string> required_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", key));
    return it->get<std::string>();
}

// One item that is not a string refuses the whole list; an empty list is valid.
std::expected<std::vector<std::string>, std::string> required_list(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_array()) return std::unexpected(fmt::format("field `{}` is not a list", key));
    std::vector<std::string> items;
    for (const auto& item : *it) {
        if (!item.is_string()) return std::unexpected(fmt::format("field `{}` holds a non-string", key));
        items.push_back(item.get<std::string>());
    }
    return items;
}

}  // namespace

std::string_view status_name(TaskStatus status) { return names_of(status).record; }
std::string_view status_tool_name(TaskStatus status) { return names_of(status).tool; }

// The comparison is exact, so the tool form "in_progress" is an unknown variant here. The message
// spells out the record names by hand and must follow kStatuses.
std::expected<TaskStatus, std::string> status_from_name(std::string_view name) {
    for (const auto& s : kStatuses)
        if (s.record == name) return s.status;
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `Pending`, `InProgress`, `Completed`, `Failed`, `Cancelled`, `Deleted`",
        name));
}

std::optional<TaskStatus> status_from_tool_name(std::string_view name) {
    for (const auto& s : kStatuses)
        if (s.tool == name) return s.status;
    return std::nullopt;
}

// Tests for the two unfinished states, so a status added to the enum counts as finished unless it
// is named here.
bool is_finished(TaskStatus status) { return status != TaskStatus::Pending && status != TaskStatus::InProgress; }

std::string task_file_text(const Task& task) {
    // Fields are gathered first so that the loop below knows which one is last and gets no comma.
    // Without optional texts there are six entries, and "blocks" ends the object.
    std::vector<std::pair<std::string_view, std::string>> lines;
    lines.emplace_back("id", json_string(task.id));
    lines.emplace_back("subject", json_string(task.subject));
    lines.emplace_back("description", json_string(task.description));
    lines.emplace_back("status", json_string(status_name(task.status)));
    std::string list;
    append_list(list, task.blocked_by);
    lines.emplace_back("blocked_by", std::move(list));
    // A moved-from string has an unspecified value, so it is emptied before the second list is
    // appended.
    list.clear();
    append_list(list, task.blocks);
    lines.emplace_back("blocks", std::move(list));
    for (const auto& [key, member] : kOptionals)
        if (const auto& value = task.*member) lines.emplace_back(key, json_string(*value));

    std::string out = "{\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += "  \"";
        out += lines[i].first;
        out += "\": ";
        out += lines[i].second;
        out += i + 1 < lines.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

std::expected<Task, std::string> parse_task_text(std::string_view text) {
    auto parsed = json::parse_strict(text, {.reject_duplicate_keys = true});
    if (!parsed) return std::unexpected(parsed.error().to_string());
    const auto& object = *parsed;
    if (!object.is_object()) return std::unexpected("a task record must be a JSON object");

    Task task;
    // Fields are checked in this order, so a record lacking both "id" and "subject" reports only
    // "id".
    for (auto [key, field] : {std::pair{"id", &Task::id}, std::pair{"subject", &Task::subject},
                              std::pair{"description", &Task::description}}) {
        auto value = required_text(object, key);
        if (!value) return std::unexpected(value.error());
        task.*field = std::move(*value);
    }
    auto status_text = required_text(object, "status");
    if (!status_text) return std::unexpected(status_text.error());
    auto status = status_from_name(*status_text);
    if (!status) return std::unexpected(status.error());
    task.status = *status;
    for (auto [key, field] : {std::pair{"blocked_by", &Task::blocked_by}, std::pair{"blocks", &Task::blocks}}) {
        auto value = required_list(object, key);
        if (!value) return std::unexpected(value.error());
        task.*field = std::move(*value);
    }
    for (const auto& [key, member] : kOptionals) {
        auto it = object.find(key);
        // A null is skipped like a missing key, so writing the record again drops the key.
        if (it == object.end() || it->is_null()) continue;
        if (!it->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", key));
        task.*member = it->get<std::string>();
    }
    return task;
}

// Carries the same fields as the file text, with the status in its record form rather than its
// tool form.
nlohmann::json task_json(const Task& task) {
    nlohmann::json out = {
        {"id", task.id},
        {"subject", task.subject},
        {"description", task.description},
        {"status", status_name(task.status)},
        {"blocked_by", task.blocked_by},
        {"blocks", task.blocks},
    };
    for (const auto& [key, member] : kOptionals)
        if (const auto& value = task.*member) out[std::string(key)] = *value;
    return out;
}

bool is_plain_task_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The explicit length of 4 keeps the NUL in the search set; built from the literal alone, the
    // view would end before it and hold three characters.
    return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace orvik::tasks
