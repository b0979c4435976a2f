// The provider call phase: the model call of one iteration, with retries and reactive compaction.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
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

// One model call pulled item by item on the caller's thread: every delta and
// ProviderRetry is handed out as it arrives (an earlier attempt's deltas, the
// retry, the next attempt's deltas), then the reply or the final error. What
// was handed out stays handed out when the call fails. The reply never enters
// the history here. Dropping the object abandons the request.
class ProviderCall {
public:
    using Step = std::variant<TurnEvent, ProviderReply, AgentError>;

    ProviderCall(AgentSession& session, const provider::ModelProvider& provider,
                 const std::vector<ToolDefinition>& tools, provider::ReasoningHint hint, std::stop_token turn_stop);
    ~ProviderCall();
    ProviderCall(const ProviderCall&) = delete;
    ProviderCall& operator=(const ProviderCall&) = delete;

    // Blocks until the next event, the reply (the last step) or the error (the last step).
    Step next();

private:
    struct Attempt;
    // Schedules a retry or a reactive compaction, else the call's final error.
    std::optional<AgentError> after_failure(AgentError error);
    // The tokens a request spends beside the history: the system prompt and the tool definitions.
    std::uint64_t request_overhead_tokens() const;

    AgentSession& session_;
    const provider::ModelProvider& provider_;
    const std::vector<ToolDefinition>& tools_;
    provider::ReasoningHint hint_;
    std::stop_token turn_stop_;
    std::uint64_t attempt_ = 0;
    provider::ProviderStream stream_;
    std::unique_ptr<Attempt> current_;
    std::deque<TurnEvent> pending_;
    std::optional<std::uint64_t> delay_ms_;
    // A call compacts on an overflow once; a second overflow is the answer.
    bool compacted_on_overflow_ = false;
};

// Sends the history with the tool definitions and turns the streamed reply
// into one assistant message plus delta events. Retries transient failures
// after a back-off, compacts the history on a context overflow (once per
// call, whatever the estimate) and sends again; fails with Cancelled when the session's token fires, and with
// Cancelled too (to be ignored) when `turn_stop` is requested.
Result<ProviderReply> call_provider(AgentSession& session, const provider::ModelProvider& provider,
                                    const std::vector<ToolDefinition>& tools, provider::ReasoningHint hint,
                                    std::stop_token turn_stop);

// The system prompt of a request: cached, rendered once from the assembly, or the fixed one.
std::optional<std::string> session_system_prompt(AgentSession& session);

}  // namespace orvik::runtime
