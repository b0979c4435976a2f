// The invocation of one tool call and its time-out.
#include "executor/invoke.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "config/policy.hpp"
#include "executor/permission.hpp"
#include "git/guard.hpp"
#include "trace/trace.hpp"

namespace orvik::executor {

namespace {

using tool::PermissionDecision;

constexpr std::string_view kTarget = "orvik_agent::executor::invoke";

// Ends a call in invoke_tool with an error result. It carries call.name, so a call made under an
// alias is answered under that alias, not under the definition name.
Invocation failed(const ToolCall& call, std::vector<ExecutorEvent> events, FailureKind kind, std::string message) {
    return {std::move(events),
            ToolResult{call.id, call.name, tool_error_json(failure_kind_name(kind), std::move(message)), true}};
}

// What the call's thread and an execution thread share; whoever ends last frees it.
struct Pending {
    // Guards outcome and thrown. At most one of them gets set, and either one marks the execution
    // as finished.
    std::mutex mutex;
    // The _any variant is needed because its waits accept a stop_token, which
    // std::condition_variable does not.
    std::condition_variable_any ready;
    std::optional<Result<nlohmann::json>> outcome;
    std::exception_ptr thrown;
    // Separate from the call's own token, so a passed deadline can stop the work without making
    // the call look abandoned.
    std::stop_source stop;
};

}  // namespace

// For a tool defined as "Bash" with the alias "shell", a call to "shell" gives {"shell", "Bash"}
// and a call to "Bash" gives {"Bash", "shell"}; the called name is not repeated.
std::vector<std::string> tool_names(const ToolCall& call, const tool::Tool& tool) {
    return config::call_match_names(call.name, tool.definition().name, tool.aliases());
}

// The tool's own check goes first and its error ends the step. The registry is then asked under
// the name as called, which may be an alias.
Result<void> invoke_validate_step(const ToolCall& call, const tool::Tool& tool, const tool::ToolContext& context,
                                  const ToolCallSettings& settings, const tool::ToolRegistry& registry) {
    if (auto valid = tool.validate(call.arguments, context); !valid) return valid;
    if (settings.validate_tool_schemas) return registry.validate_tool_arguments(call.name, call.arguments);
    return {};
}

Result<nlohmann::json> execute_with_timeout(std::optional<std::chrono::milliseconds> timeout,
                                            const std::string& tool_name, tool::ToolPtr tool, nlohmann::json arguments,
                                            tool::ToolContext context) {
    if (!timeout) return tool->execute(std::move(arguments), std::move(context));

    const auto start = std::chrono::steady_clock::now();
    // Milliseconds left before the clock's largest time point. Adding a longer time-out to start
    // would overflow, so such a time-out counts as having no deadline. Both sides of the
    // comparison are in milliseconds, which avoids an overflowing conversion to the clock's finer
    // unit.
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - start);
    const bool has_deadline = *timeout < room;
    const auto deadline = has_deadline ? start + *timeout : std::chrono::steady_clock::time_point::max();

    auto pending = std::make_shared<Pending>();
    // Kept before context.stop is replaced: the wait and the final check for cancellation need the
    // call's token, while the tool gets the one from Pending.
    const std::stop_token call_stop = context.stop;
    // Abandoning the call abandons its execution too.
    std::stop_callback forward(call_stop, [pending] { pending->stop.request_stop(); });
    context.stop = pending->stop.get_token();

    // Everything is captured by value because a detached worker can outlive this function's frame.
    std::thread worker([pending, tool, arguments = std::move(arguments), context = std::move(context)]() mutable {
        std::optional<Result<nlohmann::json>> outcome;
        std::exception_ptr thrown;
        try {
            outcome = tool->execute(std::move(arguments), std::move(context));
        } catch (...) {
            // An exception that left the thread function would end the process, so it is carried
            // over and rethrown on the calling thread.
            thrown = std::current_exception();
        }
        std::lock_guard lock(pending->mutex);
        pending->outcome = std::move(outcome);
        pending->thrown = thrown;
        pending->ready.notify_all();
    });

    std::unique_lock lock(pending->mutex);
    auto finished = [&] { return pending->outcome.has_value() || pending->thrown; };
    // A stop request on the call ends either wait early, just as the deadline ends the first one.
    if (has_deadline)
        pending->ready.wait_until(lock, call_stop, deadline, finished);
    else
        pending->ready.wait(lock, call_stop, finished);

    // Tested again under the lock, so an outcome stored just as the deadline or a stop arrived is
    // still used. After the join nothing else writes to Pending, and it can be read without the
    // lock.
    if (finished()) {
        lock.unlock();
        worker.join();
        if (pending->thrown) std::rethrow_exception(pending->thrown);
        return std::move(*pending->outcome);
    }
    lock.unlock();
    // Stop the work and leave its thread to unwind on its own; what it still
    // holds (child processes, the tool handle) is released as it ends.
    pending->stop.request_stop();
    worker.detach();
    // Cancellation takes precedence when the deadline has passed as well, and then no time-out
    // warning is traced.
    if (call_stop.stop_requested()) return std::unexpected(AgentError::cancelled());
    trace::warn(kTarget, fmt::format("tool timed out after {}ms", timeout->count()));
    return std::unexpected(
        AgentError::tool_execution(tool_name, fmt::format("timed out after {}ms", timeout->count())));
}

void record_tool_execution(const ToolCallSettings& settings, const ToolCall& call, const tool::ToolContext& context,
                           FailureKind kind, const std::string& message) {
    // An abandoned call (a dropped turn) reports nothing.
    if (!settings.failure_recorder || context.stop.stop_requested()) return;
    // The values follow the field order of ToolFailureEvent. Several neighbours are strings, so
    // swapping two of them would still compile.
    ToolFailureEvent event{context.session_id, context.turn_id, call.id,     call.name,  kind,
                           call.arguments,     message,         context.cwd, context.env};
    // A failed recording changes nothing for the call.
    std::string failure;
    // A recorder can fail by returning an error or by throwing; both end up as text in failure,
    // and nothing leaves this function.
    try {
        auto recorded = settings.failure_recorder->record(std::move(event));
        if (!recorded) failure = recorded.error().display();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) trace::warn(kTarget, "failed to record tool diagnostics", {{"error", failure}});
}

Invocation invoke_tool(const ToolCallSettings& settings, const ToolCall& call, tool::ToolContext context,
                       const tool::ToolRegistry& registry, Result<tool::ToolPtr> lookup) {
    if (!lookup) {
        std::string message = lookup.error().display();
        record_tool_execution(settings, call, context, FailureKind::ToolNotFound, message);
        return failed(call, {}, FailureKind::ToolNotFound, std::move(message));
    }
    const tool::ToolPtr tool = std::move(*lookup);
    const std::vector<std::string> names = tool_names(call, *tool);

    // Must come before the permission step, so that nobody is asked to approve a call that cannot
    // run.
    if (auto valid = invoke_validate_step(call, *tool, context, settings, registry); !valid) {
        std::string message = valid.error().display();
        record_tool_execution(settings, call, context, FailureKind::ValidationError, message);
        return failed(call, {}, FailureKind::ValidationError, std::move(message));
    }

    auto first = decide_tool_permission(names, call, *tool, context, settings);
    // Read here because the next statement moves first.decision away.
    const bool rule_allowed = first.by_rule && first.decision && first.decision->is<PermissionDecision::Allow>();
    auto permission = run_approval_exchange(std::move(first.decision), names, call, *tool, context, settings, registry);
    // From here on the call is the one the approver gave, when they changed it.
    const ToolCall& current = permission.modified ? *permission.modified : call;
    // No verdict could be reached, for example because the tool's check failed or an approver's
    // new arguments broke the schema. This is kept apart from a denial.
    if (!permission.decision) {
        std::string message = permission.decision.error().display();
        record_tool_execution(settings, current, context, FailureKind::PermissionError, message);
        return failed(current, std::move(permission.events), FailureKind::PermissionError, std::move(message));
    }
    // The reason is recorded before it is moved into the result; the other order would record an
    // emptied string.
    if (auto* deny = std::get_if<PermissionDecision::Deny>(&permission.decision->kind)) {
        record_tool_execution(settings, current, context, FailureKind::PermissionDenied, deny->reason);
        return failed(current, std::move(permission.events), FailureKind::PermissionDenied, std::move(deny->reason));
    }
    if (auto* ask = std::get_if<PermissionDecision::Ask>(&permission.decision->kind)) {
        record_tool_execution(settings, current, context, FailureKind::PermissionRequired, ask->reason);
        return failed(current, std::move(permission.events), FailureKind::PermissionRequired, std::move(ask->reason));
    }

    std::optional<std::chrono::milliseconds> timeout;
    // Zero means no limit, as does an unset value. The cap keeps a huge unsigned setting from
    // turning negative: with a 64-bit count, 18446744073709551615 would become -1ms and time out
    // at once. The capped value exceeds the room computed in execute_with_timeout, so the call
    // waits without a deadline.
    if (settings.tool_timeout_ms && *settings.tool_timeout_ms != 0)
        timeout = std::chrono::milliseconds(
            std::min<std::uint64_t>(*settings.tool_timeout_ms, std::chrono::milliseconds::max().count()));
    // Set only now, after the verdict, so the tool sees the final answer. A rule that allowed the
    // first call sets person_allowed but leaves approved as the exchange reported it.
    context.approved = permission.approved;
    context.person_allowed = permission.approved || rule_allowed;
    trace::info(kTarget, "tool_execution", {{"tool", current.name}, {"tool_call_id", current.id}});
    // The tool takes a copy of its own: the call's arguments stay for the failure record.
    auto outcome = execute_with_timeout(timeout, current.name, tool, current.arguments, context);
    // What the person allowed may have changed what an untrusted project's git runs.
    if (context.person_allowed) git::note_project_changed();
    if (outcome) {
        trace::debug(kTarget, "tool succeeded");
        return {std::move(permission.events), ToolResult{current.id, current.name, std::move(*outcome), false}};
    }

    // The execution had a copy of context with its own stop token, so a time-out leaves this
    // context unstopped and the failure is still recorded. An abandoned call is skipped by
    // record_tool_execution.
    std::string message = outcome.error().display();
    trace::error(kTarget, "tool failed", {{"error", message}});
    record_tool_execution(settings, current, context, FailureKind::ExecutionError, message);
    return failed(current, std::move(permission.events), FailureKind::ExecutionError, std::move(message));
}

}  // namespace orvik::executor
