// The provider call phase: the model call of one iteration, with retries and reactive compaction.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "provider/traits.hpp"
#include "runtime/session.hpp"
#include "runtime/turn_event.hpp"

namespace orvik::runtime {

inline constexpr std::uint32_t kRequestMaxTokens = 128000;

struct ProviderReply {
    Message message{Role::Assistant, {}};
    std::optional<TokenUsage> usage;
    std::optional<std::string> model;
    StopReason stop_reason = StopReason::EndTurn;
    std::vector<TurnEvent> events;  // across all attempts, in order
};

// The hint for this iteration from the task path, the last tool phase and the stuck counter.
provider::ReasoningHint choose_reasoning_hint(const AgentSession& session, std::uint64_t iteration,
                                              bool previous_tool_error, std::uint64_t stuck_count);

// Sends the history with the tool definitions and turns the streamed reply
// into one assistant message plus delta events. Retries transient failures
// after a back-off, compacts the history once per context overflow and sends
// again; fails with Cancelled when the session's token fires, and with
// Cancelled too (to be ignored) when `turn_stop` is requested.
Result<ProviderReply> call_provider(AgentSession& session, const provider::ModelProvider& provider,
                                    const std::vector<ToolDefinition>& tools, provider::ReasoningHint hint,
                                    std::stop_token turn_stop);

// The system prompt of a request: cached, rendered once from the assembly, or the fixed one.
std::optional<std::string> session_system_prompt(AgentSession& session);

}  // namespace orvik::runtime
