// The task tools: read the arguments, call the store, build the result object.
#include "tools/tasks.hpp"

#include <fmt/format.h>

#include "tasks/task_manager.hpp"

namespace orvik::tools {
namespace {

using nlohmann::json;

// The string under `name`, or "" when it is absent or not a string.
std::string text_arg(const json& args, const char* name) {
    // A missing argument and one of the wrong type look alike to the callers: both give "", which
    // as a task id ends in their not-found answer. The type test before get matters because
    // get<std::string>() throws on a value that is not a string.
    if (!args.is_object()) return {};
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shared by the tools whose only argument is an id: TaskGet, task_output and task_stop.
json task_id_schema() {
    return {{"type", "object"}, {"properties", {{"task_id", {{"type", "string"}}}}}, {"required", {"task_id"}}};
}

json not_found() { return {{"error", "task not found"}}; }
// TaskUpdate, task_output and task_stop echo the id they were asked for, while TaskGet uses the
// form without it. Callers see two shapes of the same answer.
json not_found(const std::string& id) { return {{"error", "task not found"}, {"task_id", id}}; }

// A file write that failed does not undo the change; the model is told so.
json with_warning(json result, const tasks::WriteWarning& warning) {
    // The key is added only when there is a warning, so its presence alone tells that the write
    // failed.
    if (warning) result["warning"] = *warning;
    return result;
}

// Both arms are spelled as json because a conditional expression needs one common type.
json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

bool TaskToolBase::is_concurrency_safe(const json&) const { return true; }

ToolDefinition TaskCreateTool::definition() const {
    // Built once, on the first call, and copied out on each call. Initialisation of a local static
    // is thread-safe, so concurrent first calls need no lock.
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"TaskCreate",
                "Create a new task for tracking work.",
                {{"type", "object"},
                 {"properties",
                  {{"subject", {{"type", "string"}}},
                   {"description", {{"type", "string"}}},
                   {"blocked_by", {{"type", "array"}, {"items", {{"type", "string"}}}, {"default", json::array()}}}}},
                 {"required", {"subject", "description"}}}};
    }();
    return kDefinition;
}

Result<json> TaskCreateTool::execute(json arguments, tool::ToolContext) const {
    tasks::Task draft;
    draft.subject = text_arg(arguments, "subject");
    draft.description = text_arg(arguments, "description");
    // Items that are not strings are skipped and the rest keep their order: ["a", 3, "b"] becomes
    // a, b. Nothing here checks that those ids exist.
    if (arguments.is_object())
        if (auto it = arguments.find("blocked_by"); it != arguments.end() && it->is_array())
            for (const auto& item : *it)
                if (item.is_string()) draft.blocked_by.push_back(item.get<std::string>());
    // The draft carries neither id nor status from the arguments; the store hands back the id of
    // the new task, or the write error. The draft is moved from and must not be read afterwards.
    auto created = tasks_->create(std::move(draft));
    if (!created)
        return std::unexpected(AgentError::tool_execution(
            "TaskCreate", fmt::format("the task was not created: writing its file failed: {}", created.error())));
    return json{{"status", "created"}, {"task_id", *created}};
}

ToolDefinition TaskGetTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"TaskGet", "Get details of a task by ID.", task_id_schema()};
    }();
    return kDefinition;
}

Result<json> TaskGetTool::execute(json arguments, tool::ToolContext) const {
    auto task = tasks_->get(text_arg(arguments, "task_id"));
    // An unknown id is a successful result holding an "error" key, not an AgentError, so the
    // caller has to look inside the object.
    return task ? tasks::task_json(*task) : not_found();
}

ToolDefinition TaskListTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"TaskList", "List all tasks with status.", {{"type", "object"}, {"properties", json::object()}}};
    }();
    return kDefinition;
}

Result<json> TaskListTool::execute(json, tool::ToolContext) const {
    // Starting from an array makes an empty store answer [] and not null. No status is filtered
    // out here, so a task marked deleted is still listed.
    auto out = json::array();
    for (const auto& task : tasks_->list()) out.push_back(tasks::task_json(task));
    return out;
}

ToolDefinition TaskUpdateTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"TaskUpdate",
                "Update task status: pending, in_progress, completed, deleted.",
                {{"type", "object"},
                 {"properties",
                  {{"task_id", {{"type", "string"}}},
                   {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed", "deleted"}}}}}},
                 {"required", {"task_id", "status"}}}};
    }();
    return kDefinition;
}

Result<json> TaskUpdateTool::execute(json arguments, tool::ToolContext) const {
    const std::string id = text_arg(arguments, "task_id");
    // An absent status, or one that is not a string, means pending, so a call with only an id
    // sends the task back to that status. An empty string is still a string and is looked up as it
    // stands.
    std::string status_text = "pending";
    if (arguments.is_object())
        if (auto it = arguments.find("status"); it != arguments.end() && it->is_string())
            status_text = it->get<std::string>();
    // This lookup knows more names than the schema lists: "failed" passes here when the schema
    // check is off. It runs before the id is looked up, so a bad status with an unknown id gives
    // the validation error.
    const auto status = tasks::status_from_tool_name(status_text);
    if (!status) return std::unexpected(AgentError::validation("invalid status"));
    // An unknown id is answered before set_status, whose failure is reported below as a failed
    // file write.
    if (!tasks_->get(id)) return not_found(id);
    if (auto set = tasks_->set_status(id, *status); !set)
        return std::unexpected(AgentError::tool_execution(
            "TaskUpdate", fmt::format("the task was not updated: writing its file failed: {}", set.error())));
    return json{{"status", status_text}, {"task_id", id}, {"updated", true}};
}

ToolDefinition TaskOutputTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"task_output", "Read the current status and output for a background task.", task_id_schema()};
    }();
    return kDefinition;
}

Result<json> TaskOutputTool::execute(json arguments, tool::ToolContext) const {
    const std::string id = text_arg(arguments, "task_id");
    auto task = tasks_->get(id);
    if (!task) return not_found(id);
    // The status uses the tool spelling, such as "in_progress", where the record form that TaskGet
    // returns says "InProgress".
    return json{{"agent_id", text_or_null(task->agent_id)},
                {"agent_type", text_or_null(task->agent_type)},
                {"description", task->description},
                {"error", text_or_null(task->error)},
                {"kind", text_or_null(task->kind)},
                {"output", text_or_null(task->output)},
                {"status", tasks::status_tool_name(task->status)},
                {"subject", task->subject},
                {"task_id", task->id},
                {"worktree_path", text_or_null(task->worktree_path)}};
}

ToolDefinition TaskStopTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"task_stop", "Request cancellation for a running background task.", task_id_schema()};
    }();
    return kDefinition;
}

// A stop reads the task, signals its run and marks it cancelled in three separate store calls,
// with no lock held across them, so it does not share the base class's answer.
bool TaskStopTool::is_concurrency_safe(const json&) const { return false; }

Result<json> TaskStopTool::execute(json arguments, tool::ToolContext) const {
    const std::string id = text_arg(arguments, "task_id");
    auto task = tasks_->get(id);
    if (!task) return not_found(id);
    // A finished task keeps its status and is reported with "stopped" false; a repeated stop is
    // therefore an ordinary answer and leaves the first stop's reason in place.
    if (tasks::is_finished(task->status))
        return json{{"status", tasks::status_tool_name(task->status)}, {"stopped", false}, {"task_id", id}};
    // False when no cancel handle is registered for the id. The task is still marked cancelled
    // below, so a pending task without a run gives "cancellation_requested" false together with
    // "stopped" true.
    const bool requested = tasks_->request_cancel(id);
    // Unlike create and update, a failed write does not fail the call: the run has already been
    // signalled, so the failure travels as a warning in the result.
    auto warning = tasks_->cancel(id, "stopped by user");
    return with_warning(
        {{"cancellation_requested", requested}, {"status", "cancelled"}, {"stopped", true}, {"task_id", id}}, warning);
}

}  // namespace orvik::tools
