// run_tool_phase and the list operations around it.
#include "runtime/tool_phase.hpp"

#include <algorithm>
#include <array>

#include "async/cancellable_pull.hpp"
#include "compaction/truncation.hpp"
#include "executor/stream.hpp"
#include "trace/trace.hpp"

namespace orvik::runtime {
namespace {

// Runs one batch of tool calls to its end and turns the executor's stream into one tool message
// and a list of turn events. Items are split as they arrive: results are collected for the
// message, the others are converted by a to_turn_event overload. Once the stream closes, the
// results are counted, searched for memory changes and then truncated, in this order, because
// truncation takes them by move. The list helpers serve the turn loop before and after a batch.
constexpr std::string_view kTarget = "orvik_agent::runtime::tool_phase";
constexpr std::array<std::string_view, 4> kMemoryMutationTools = {"MemoryWrite", "memory_write", "MemoryEdit",
                                                                  "memory_edit"};

TurnEvent to_turn_event(executor::event::Started e) {
    return event::ToolCall{std::move(e.tool_call_id), std::move(e.name), std::move(e.detail)};
}
TurnEvent to_turn_event(executor::event::Progress e) {
    return event::ToolProgress{std::move(e.tool_call_id), std::move(e.name), std::move(e.message), std::move(e.data)};
}
TurnEvent to_turn_event(executor::event::Completed e) {
    return event::ToolCompleted{std::move(e.tool_call_id), std::move(e.name), e.is_error, std::move(e.detail)};
}
TurnEvent to_turn_event(executor::event::ApprovalRequested e) { return e; }
TurnEvent to_turn_event(executor::event::ApprovalResolved e) { return e; }

}  // namespace

std::vector<ToolCall> collect_tool_calls(const Message& message) {
    std::vector<ToolCall> calls;
    for (const auto& block : message.blocks) {
        if (const auto* call = std::get_if<ToolCall>(&block)) calls.push_back(*call);
    }
    return calls;
}

std::vector<std::string> collect_memory_mutations(const std::vector<ToolResult>& results) {
    std::vector<std::string> names;
    for (const auto& result : results) {
        // A failed call changed no memory as far as the turn is concerned, so it neither marks the
        // session nor leads to a notice.
        if (result.is_error) continue;
        if (std::ranges::find(kMemoryMutationTools, std::string_view(result.name)) != kMemoryMutationTools.end()) {
            names.push_back(result.name);
        }
    }
    return names;
}

std::vector<ToolDefinition> sorted_tool_definitions(const tool::ToolRegistry& registry) {
    auto definitions = registry.definitions();
    // Registered names are unique, so an unstable sort gives the same order without a buffer.
    std::sort(definitions.begin(), definitions.end(),
              [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
    return definitions;
}

Result<ToolPhaseOutcome> run_tool_phase(AgentSession& session, const tool::ToolRegistry& registry,
                                        std::uint64_t turn_id, std::vector<ToolCall> calls, std::stop_token turn_stop) {
    executor::ToolPhase phase;
    phase.session_id = session.session_id;
    phase.turn_id = turn_id;
    phase.settings = session.config.tool_call_settings();
    phase.registry = registry;
    // The history stays as it is until the batch ends: the turn appends only after it.
    const auto conversation = std::make_shared<tool::ConversationSnapshot>(session.messages);
    phase.conversation = conversation;
    phase.read_state = session.read_state;
    const auto token = session.config.cancellation;

    std::vector<ToolResult> results;
    std::vector<TurnEvent> events;
    {
        // Ends the snapshot on each way out of this block: a closed stream, a cancel or an
        // exception. It is declared before the stream, so the stream is destroyed first and the
        // snapshot ends after it.
        struct EndOfBatch {
            tool::ConversationSnapshot& conversation;
            ~EndOfBatch() { conversation.end(); }
        } end_of_batch{*conversation};
        auto stream = executor::execute_tool_calls_streaming(std::move(calls), std::move(phase));
        for (;;) {
            auto pulled = async::next_unless_cancelled(*stream, token, turn_stop);
            if (std::holds_alternative<async::Stopped>(pulled)) {
                // Leaves before the counting below, so a cancelled batch adds nothing to the tool
                // metrics.
                return std::unexpected(AgentError::cancelled());
            }
            if (std::holds_alternative<async::Closed>(pulled)) break;
            std::visit(
                [&](auto& e) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, executor::event::Result>) {
                        results.push_back(std::move(e.result));
                    } else {
                        events.push_back(to_turn_event(std::move(e)));
                    }
                },
                std::get<0>(pulled));
        }
    }

    auto& metrics = *session.metrics;
    // Counting and the search for memory changes read `results`, so both must stay ahead of the
    // move into the message.
    for (const auto& result : results) {
        SessionMetrics::add(metrics.tool_calls, 1);
        if (result.is_error) SessionMetrics::add(metrics.tool_errors, 1);
    }
    const auto mutations = collect_memory_mutations(results);

    auto truncated = compaction::truncate_message_contents(Message::tool_results(std::move(results)),
                                                           session.config.max_tool_result_chars,
                                                           session.config.max_tool_result_total_chars);
    // The pair reports work that is already done, so both events are added together, behind the
    // events of the tools.
    if (truncated.truncated) {
        events.emplace_back(event::CompactionStarted{"tool_result_budget"});
        events.emplace_back(event::CompactionCompleted{"tool_result_budget"});
    }

    ToolPhaseOutcome outcome{std::move(truncated.message), std::move(events), std::nullopt};
    if (!mutations.empty()) {
        // Set even when no notice follows: the next turn then injects its memory block again
        // although the text may be the same.
        session.memory_state_dirty = true;
        trace::debug(
            kTarget, "memory state marked dirty",
            {{"session_id", session.session_id}, {"turn_id", turn_id}, {"memory_mutation_count", mutations.size()}});
        // One memory message a turn is enough. A block injected at the start of the turn or an
        // earlier notice holds this one back, and the start of the next turn clears both flags.
        if (!session.memory_reminder_injected && !session.memory_notice_sent) {
            trace::debug(kTarget, "emitting memory mutation reminder",
                         {{"session_id", session.session_id}, {"turn_id", turn_id}});
            outcome.notice = notice::ToolReported{"memory", std::string(kMemoryChangedText)};
            session.memory_notice_sent = true;
        }
    }
    return outcome;
}

}  // namespace orvik::runtime
