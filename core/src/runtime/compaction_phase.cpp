// run_compaction_phase and the pre-compaction snapshot.
#include "runtime/compaction_phase.hpp"

#include "compaction/strategy.hpp"
#include "compaction/summary.hpp"
#include "runtime/summary_retries.hpp"
#include "tokens/history.hpp"
#include "trace/trace.hpp"

namespace orvik::runtime {
namespace {

constexpr std::string_view kTarget = "orvik_agent::runtime::compaction_phase";

// One pass with a reason; true when it applied a compaction.
Result<bool> compaction_pass(AgentSession& session, const provider::ModelProvider& provider, std::uint64_t iteration,
                             std::string_view reason, std::vector<TurnEvent>& events, std::stop_token turn_stop) {
    (void)save_pre_compact_snapshot(session);
    events.emplace_back(event::CompactionStarted{std::string(reason)});
    // The strategy gets this wrapper in place of the bare provider, so its summary requests go
    // through it, under the session's configuration.
    const RetriedSummaryRequests summary(provider, session.config);
    // Read before compact() rewrites the history in place; without the earlier state, a prompt cut
    // by a previous pass would be reported again.
    const bool was_cut = newest_prompt_is_cut(session.messages);
    auto applied = session.config.compaction_strategy->compact(session.messages, summary, turn_stop, std::nullopt);
    if (!applied) {
        // The count lives in the session and so carries over from turn to turn. Here only an
        // applied compaction resets it; a pass that changes nothing leaves it as it was.
        ++session.compaction_failures;
        trace::warn(kTarget, "compaction failed",
                    {{"iteration", iteration},
                     {"failures", session.compaction_failures},
                     {"error", applied.error().display()}});
        // The caller returns this error in place of its outcome, so the CompactionStarted event
        // already collected is dropped with it.
        return std::unexpected(std::move(applied.error()));
    }
    if (*applied) {
        if (!was_cut && newest_prompt_is_cut(session.messages)) events.push_back(prompt_cut_note());
        session.compaction_failures = 0;
        session.push_notice(notice::Compacted{std::string(reason)});
        trace::info(kTarget,
                    reason == "token_budget" ? "token-budget compaction applied" : "char-budget compaction applied",
                    {{"iteration", iteration}});
    }
    // Sent even when nothing was applied, so a pass that does not fail pairs its start with a
    // completion.
    events.emplace_back(event::CompactionCompleted{std::string(reason)});
    return *applied;
}

}  // namespace

bool newest_prompt_is_cut(const std::vector<Message>& history) {
    const std::size_t newest = compaction::newest_prompt_index(history);
    // An index past the end counts as no prompt, which also makes an empty history answer false.
    return newest < history.size() && compaction::is_cut_prompt(history[newest]);
}

TurnEvent prompt_cut_note() {
    return event::ToolProgress{std::nullopt, std::string(kRuntimeNoteName), std::string(kPromptCutNote), nullptr};
}

Result<void> save_pre_compact_snapshot(AgentSession& session) {
    if (!session.config.session_store) return {};
    return session.config.session_store->save(session.session_id + "-pre-compact", session.messages);
}

Result<CompactionOutcome> run_compaction_phase(AgentSession& session, const provider::ModelProvider& provider,
                                               std::uint64_t iteration, std::stop_token turn_stop) {
    // Tested before the token budget: once 3 failures have accumulated, the phase neither compacts
    // nor halts and the iteration goes on with the history unchanged.
    if (session.compaction_failures >= kCompactionBreakerThreshold) {
        trace::info(kTarget, "compaction circuit breaker open — skipping compaction this iteration",
                    {{"iteration", iteration}, {"failures", session.compaction_failures}});
        return CompactionContinue{};
    }
    CompactionContinue outcome;
    const bool has_strategy = session.config.compaction_strategy != nullptr;
    if (const auto& budget = session.config.token_budget) {
        const auto estimate = tokens::estimate_messages_tokens(provider, session.messages);
        // Strictly greater: with TokenBudget{100, 50} an estimate of 101 halts, 100 still goes on
        // to compaction and 49 skips the token pass.
        if (estimate > budget->max_tokens) {
            trace::warn(kTarget, "token budget exceeded",
                        {{"used_tokens", estimate}, {"max_tokens", budget->max_tokens}});
            outcome.events.emplace_back(event::TokenBudgetExceeded{estimate, budget->max_tokens});
            return CompactionHalt{std::move(outcome.events)};
        }
        if (estimate >= budget->compact_at_tokens && has_strategy) {
            auto applied = compaction_pass(session, provider, iteration, "token_budget", outcome.events, turn_stop);
            // The error is moved into a new result because the pass and the phase carry different
            // value types.
            if (!applied) return std::unexpected(std::move(applied.error()));
            if (*applied) {
                outcome.applied += 1;
                // One applied pass is enough for an iteration. A token pass that changed nothing
                // falls through to the character pass below.
                return outcome;
            }
        }
    }
    // No size is checked here: the strategy decides for itself whether the history is large enough
    // to compact.
    if (has_strategy) {
        auto applied = compaction_pass(session, provider, iteration, "char_budget", outcome.events, turn_stop);
        if (!applied) return std::unexpected(std::move(applied.error()));
        if (*applied) outcome.applied += 1;
    }
    return outcome;
}

}  // namespace orvik::runtime
