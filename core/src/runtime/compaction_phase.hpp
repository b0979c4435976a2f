// The compaction phase: the token budget, the circuit breaker and the compaction passes of an iteration.
#pragma once

#include <cstdint>
#include <stop_token>
#include <variant>
#include <vector>

#include "provider/traits.hpp"
#include "runtime/session.hpp"
#include "runtime/turn_event.hpp"

namespace orvik::runtime {

inline constexpr std::uint64_t kCompactionBreakerThreshold = 3;

struct CompactionContinue {
    std::vector<TurnEvent> events;
    std::uint64_t applied = 0;
};
// The hard token budget is exceeded: the turn stops without calling the model.
struct CompactionHalt {
    std::vector<TurnEvent> events;
};
using CompactionOutcome = std::variant<CompactionContinue, CompactionHalt>;

Result<CompactionOutcome> run_compaction_phase(AgentSession& session, const provider::ModelProvider& provider,
                                               std::uint64_t iteration, std::stop_token turn_stop);

// Whether the newest prompt of the history has had its middle cut to fit the context.
bool newest_prompt_is_cut(const std::vector<Message>& history);
// What tells the person that compaction cut the newest prompt: a progress note of
// no tool call, named "compaction" (the console modes show it on stderr, serve as
// an event line).
inline constexpr std::string_view kRuntimeNoteName = "compaction";
inline constexpr std::string_view kPromptCutNote =
    "Your prompt alone was larger than the model's context allows: its middle was cut, keeping its beginning and "
    "its end.";
TurnEvent prompt_cut_note();

// Offers the history to the session store as "{session_id}-pre-compact"; success without a store.
Result<void> save_pre_compact_snapshot(AgentSession& session);

}  // namespace orvik::runtime
