// The permission step of one call: rules, the tool's own check and the approval exchange.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "executor/events.hpp"
#include "executor/settings.hpp"
#include "tool/registry.hpp"
#include "tool/tool.hpp"

namespace orvik::executor {

// A call's first decision and who made it.
struct ToolPermission {
    Result<tool::PermissionDecision> decision;
    bool by_rule = false;  // one of the person's rules matched (else the tool's own check decided)
};

// The one permission order, for a call as the model made it and for one an
// approver modified alike: the person's configured rules, then the tool's own check.
ToolPermission decide_tool_permission(std::span<const std::string> tool_names, const ToolCall& call,
                                      const tool::Tool& tool, const tool::ToolContext& context,
                                      const ToolCallSettings& settings);

struct PermissionOutcome {
    Result<tool::PermissionDecision> decision;
    std::vector<ExecutorEvent> events;  // ApprovalRequested, ApprovalResolved when an approver was asked
    bool approved = false;             // the approver allowed the call (as it stands after a modification)
    std::optional<ToolCall> modified;  // the call with the approver's arguments, when they gave others
};

// Turns the first decision into the final one: an Ask goes to the approver
// (once); a Modify gives the call other arguments (`modified`), which are then
// validated and checked again.
PermissionOutcome run_approval_exchange(Result<tool::PermissionDecision> first, std::span<const std::string> tool_names,
                                        const ToolCall& call, const tool::Tool& tool, const tool::ToolContext& context,
                                        const ToolCallSettings& settings, const tool::ToolRegistry& registry);

}  // namespace orvik::executor
