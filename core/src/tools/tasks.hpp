// The six task tools over the project's task store: TaskCreate, TaskGet, TaskList, TaskUpdate, task_output, task_stop.
#pragma once

#include <memory>

#include "tool/tool.hpp"

namespace orvik::tasks {
class TaskManager;
}

namespace orvik::tools {

// What every task tool holds: its share of the store. The tools keep no state
// of their own, take no lock and ignore the call's context.
class TaskToolBase : public tool::Tool {
public:
    explicit TaskToolBase(std::shared_ptr<tasks::TaskManager> tasks) : tasks_(std::move(tasks)) {}
    bool is_concurrency_safe(const nlohmann::json& arguments) const override;

protected:
    std::shared_ptr<tasks::TaskManager> tasks_;
};

// Adds a Pending task under a fresh id.
class TaskCreateTool final : public TaskToolBase {
public:
    using TaskToolBase::TaskToolBase;
    ToolDefinition definition() const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// One record in its JSON form.
class TaskGetTool final : public TaskToolBase {
public:
    using TaskToolBase::TaskToolBase;
    ToolDefinition definition() const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// Every record in its JSON form.
class TaskListTool final : public TaskToolBase {
public:
    using TaskToolBase::TaskToolBase;
    ToolDefinition definition() const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// Sets any status; fails only on a status name it does not know.
class TaskUpdateTool final : public TaskToolBase {
public:
    using TaskToolBase::TaskToolBase;
    ToolDefinition definition() const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// Status and output of a task, every optional text present (null when unset).
class TaskOutputTool final : public TaskToolBase {
public:
    using TaskToolBase::TaskToolBase;
    ToolDefinition definition() const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

// Cancels an unfinished task and signals its background run, if any.
class TaskStopTool final : public TaskToolBase {
public:
    using TaskToolBase::TaskToolBase;
    ToolDefinition definition() const override;
    bool is_concurrency_safe(const nlohmann::json& arguments) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;
};

}  // namespace orvik::tools
