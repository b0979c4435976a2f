// The tool phase: runs one reply's tool calls through the executor and gathers their results.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/session.hpp"
#include "runtime/turn_event.hpp"
#include "tool/registry.hpp"

namespace orvik::runtime {

struct ToolPhaseOutcome {
    Message message{Role::Tool, {}};  // one ToolResult block per call, in call order
    std::vector<TurnEvent> events;
    // The memory-changed notice, for the history right after `message`: nothing
    // may stand between a call and its result.
    std::optional<SystemNotice> notice;
};

inline constexpr std::string_view kMemoryChangedText =
    "Memory state changed this turn. Fresh memory context is available for future reasoning.";

// Runs the calls, racing the executor against the session's token: Cancelled
// when the token fires (no results kept), and Cancelled (to be ignored) when
// `turn_stop` is requested. Counts calls and errors, notices memory changes
// (marking the session; the notice itself comes back in the outcome) and
// truncates over-long results.
Result<ToolPhaseOutcome> run_tool_phase(AgentSession& session, const tool::ToolRegistry& registry,
                                        std::uint64_t turn_id, std::vector<ToolCall> calls, std::stop_token turn_stop);

// The ToolCall blocks of a reply, in order.
std::vector<ToolCall> collect_tool_calls(const Message& message);
// The names of successful MemoryWrite/MemoryEdit results (exact names and their aliases), in order.
std::vector<std::string> collect_memory_mutations(const std::vector<ToolResult>& results);
// Every registered tool's definition, sorted by name.
std::vector<ToolDefinition> sorted_tool_definitions(const tool::ToolRegistry& registry);

}  // namespace orvik::runtime
