// Rules first, then the tool's own check; an Ask goes to the approver, whose Modify is checked again.
#include "executor/permission.hpp"

#include <fmt/format.h>

#include "executor/invoke.hpp"

namespace orvik::executor {

namespace {

using tool::PermissionDecision;

std::optional<ShellKind> shell_kind(const std::string& definition_name) {
    if (definition_name == "Bash") return ShellKind::Bash;
    if (definition_name == "PowerShell") return ShellKind::PowerShell;
    return std::nullopt;
}

// The configured rules' decision; none when there are none or none matches.
std::optional<PermissionDecision> decide_by_permission_rules(std::span<const std::string> tool_names,
                                                             const ToolCall& call, const tool::Tool& tool,
                                                             const tool::ToolContext& context,
                                                             const ToolCallSettings& settings) {
    if (!settings.permission_rules) return std::nullopt;
    const auto& rules = *settings.permission_rules;
    PermissionRuleOutcome outcome;
    if (const auto kind = shell_kind(tool.definition().name)) {
        std::string command;
        if (call.arguments.is_object()) {
            auto it = call.arguments.find("command");
            if (it != call.arguments.end() && it->is_string()) command = it->get<std::string>();
        }
        outcome = evaluate_shell_permission_rules(rules, *kind, tool_names, command, call.arguments, context.cwd);
    } else {
        outcome = evaluate_permission_rules(rules, tool_names, call.arguments, context.cwd);
    }
    switch (outcome) {
        case PermissionRuleOutcome::Allow:
            return PermissionDecision::allow();
        case PermissionRuleOutcome::Deny:
            return PermissionDecision::deny("denied by permission rule");
        case PermissionRuleOutcome::Ask:
            return PermissionDecision::ask("approval required by permission rule");
        case PermissionRuleOutcome::NoMatch:
            break;
    }
    return std::nullopt;
}

bool is_only_the_persons(const PermissionDecision& decision) {
    const auto* ask = std::get_if<PermissionDecision::Ask>(&decision.kind);
    return ask && ask->only_the_person;
}

}  // namespace

ToolPermission decide_tool_permission(std::span<const std::string> tool_names, const ToolCall& call,
                                      const tool::Tool& tool, const tool::ToolContext& context,
                                      const ToolCallSettings& settings) {
    if (auto ruled = decide_by_permission_rules(tool_names, call, tool, context, settings)) {
        if (ruled->is<PermissionDecision::Deny>()) return {std::move(*ruled), true};
        // Neither an allow rule nor an ask rule (which a policy could answer) opens what only
        // the person may: the tool's own check still says so, with its reason.
        auto own = tool.check_permission(call.arguments, context);
        if (own && is_only_the_persons(*own)) return {std::move(*own), false};
        return {std::move(*ruled), true};
    }
    return {tool.check_permission(call.arguments, context), false};
}

PermissionOutcome run_approval_exchange(Result<PermissionDecision> first, std::span<const std::string> tool_names,
                                        const ToolCall& call, const tool::Tool& tool, const tool::ToolContext& context,
                                        const ToolCallSettings& settings, const tool::ToolRegistry& registry) {
    PermissionOutcome out{std::move(first), {}};
    if (!out.decision || !out.decision->is<PermissionDecision::Ask>() || !settings.approval_handler) return out;

    const auto& ask = std::get<PermissionDecision::Ask>(out.decision->kind);
    const std::string reason = ask.reason;
    out.events.push_back(event::ApprovalRequested{call.id, call.name, reason});

    const ToolDefinition definition = tool.definition();
    ApprovalRequest request{definition.name, std::vector<std::string>(tool_names.begin(), tool_names.end()),
                            context.cwd,     reason,
                            call.arguments,  context.conversation, call.id, ask.only_the_person};
    ApprovalDecision answer = settings.approval_handler->request_approval(std::move(request), context.stop);
    out.events.push_back(event::ApprovalResolved{call.id, call.name, answer.debug_text()});

    if (std::holds_alternative<ApprovalDecision::Allow>(answer.kind)) {
        out.decision = PermissionDecision::allow();
        out.approved = true;
        return out;
    }
    if (auto* deny = std::get_if<ApprovalDecision::Deny>(&answer.kind)) {
        out.decision = PermissionDecision::deny(std::move(deny->reason));
        return out;
    }

    const ToolCall& modified = out.modified.emplace(
        ToolCall{call.id, call.name, std::move(std::get<ApprovalDecision::Modify>(answer.kind).arguments)});
    if (auto valid = invoke_validate_step(modified, tool, context, settings, registry); !valid) {
        out.decision = std::unexpected(std::move(valid.error()));
        return out;
    }
    auto second = std::move(decide_tool_permission(tool_names, modified, tool, context, settings).decision);
    if (second && second->is<PermissionDecision::Ask>()) {
        // The approver's modification stands as the approval, except for a
        // shell command, which must be approved as the command it now is, and
        // for what only the person may allow, which must be shown as it now is.
        if (shell_kind(definition.name))
            second = PermissionDecision::ask(fmt::format("modified shell command requires separate approval: {}",
                                                         std::get<PermissionDecision::Ask>(second->kind).reason));
        else if (is_only_the_persons(*second))
            second = PermissionDecision::ask_the_person(fmt::format(
                "modified call requires separate approval: {}", std::get<PermissionDecision::Ask>(second->kind).reason));
        else
            second = PermissionDecision::allow();
    }
    // The person gave the modified arguments; unless they must be asked about again, that is the approval.
    out.approved = second && second->is<PermissionDecision::Allow>();
    out.decision = std::move(second);
    return out;
}

}  // namespace orvik::executor
