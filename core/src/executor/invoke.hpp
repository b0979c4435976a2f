// One tool call from lookup to a classified result: validation, permission, approval, execution, recording.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "executor/events.hpp"
#include "executor/failure.hpp"
#include "executor/settings.hpp"
#include "tool/registry.hpp"
#include "tool/tool.hpp"

namespace orvik::executor {

struct Invocation {
    std::vector<ExecutorEvent> events;  // the approval events, in the order recorded
    ToolResult result;
};

// Never fails: every failure becomes a result holding the tool-error object.
// Exceptions from the tool pass through to the caller's guard.
Invocation invoke_tool(const ToolCallSettings& settings, const ToolCall& call, tool::ToolContext context,
                       const tool::ToolRegistry& registry, Result<tool::ToolPtr> lookup);

// The call's name, the definition name when different, then the aliases.
std::vector<std::string> tool_names(const ToolCall& call, const tool::Tool& tool);

// The tool's own validation, then the schema check unless switched off.
Result<void> invoke_validate_step(const ToolCall& call, const tool::Tool& tool, const tool::ToolContext& context,
                                  const ToolCallSettings& settings, const tool::ToolRegistry& registry);

// Runs the execution; with a time-out it runs on a thread of its own that is
// stopped and left to unwind when the deadline passes, and the call returns
// at once with "timed out after {}ms". An outcome that is ready when the
// deadline is checked wins over the deadline.
Result<nlohmann::json> execute_with_timeout(std::optional<std::chrono::milliseconds> timeout,
                                            const std::string& tool_name, tool::ToolPtr tool, nlohmann::json arguments,
                                            tool::ToolContext context);

// Hands a failed call to the configured recorder (if any), unless the call was
// abandoned; a failing recorder never changes the call's result.
void record_tool_execution(const ToolCallSettings& settings, const ToolCall& call, const tool::ToolContext& context,
                           FailureKind kind, const std::string& message);

}  // namespace orvik::executor
