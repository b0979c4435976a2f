// call_provider and choose_reasoning_hint.
#include "runtime/provider_call.hpp"

#include <fmt/format.h>

#include "async/cancellable_pull.hpp"
#include "async/deadline.hpp"
#include "async/linked_stop.hpp"
#include "compaction/strategy.hpp"
#include "prompt/assembly.hpp"
#include "runtime/compaction_phase.hpp"
#include "runtime/summary_retries.hpp"
#include "tokens/history.hpp"
#include "trace/trace.hpp"

namespace orvik::runtime {
namespace {

// Drives one model call as a pull loop. Each `next()` hands out queued events first, then waits
// out a back-off, opens a stream if there is none, and folds one item into the current Attempt. A
// failed item goes to `after_failure`, which either prepares another round (a delay or a compacted
// history, plus events in `pending_`) or gives back the final error. An Attempt lives for one
// stream, while `attempt_`, `pending_` and `delay_ms_` carry over between streams. `call_provider`
// runs the same loop to its end and collects the events.
constexpr std::string_view kTarget = "orvik_agent::runtime::provider_call";
// Not retried: the failure as it was, with the wait the service asked for.
AgentError waited_too_long(AgentError error, std::uint64_t seconds) {
    trace::warn(kTarget, "the service asked for a longer wait than a retry takes",
                {{"retry_after_s", seconds}, {"error", error.display()}});
    // The error must carry a ProviderError, since the pointer is used directly. The result is of
    // the `other` kind, so the original status survives in the text alone.
    return AgentError(ProviderError::other(fmt::format("{}; the service asked to wait {} s",
                                                       error.provider_error()->display(), seconds)));
}

// What failed, for the consumer's retry note: "HTTP 429", "timeout", "network error".
std::string retry_cause(const AgentError& error) {
    const ProviderError* provider = error.provider_error();
    if (!provider) return error.display();
    // The response body is left out: `http(429, "slow down")` becomes "HTTP 429".
    if (const auto* http = std::get_if<ProviderError::Http>(&provider->kind)) return fmt::format("HTTP {}", http->status);
    if (std::holds_alternative<ProviderError::Network>(provider->kind)) return "network error";
    return provider->display();
}

// A text or reasoning segment of the reply. Its last delta stays shared with the event
// that carried it and joins the rest when the next one arrives or the segment closes:
// by then the consumer has usually let go of the event, and a reply of one long delta
// moves into the history without a copy.
class Segment {
public:
    // The full text at any moment is `text_` followed by `last_`. After "Hel" and "lo", `text_`
    // holds "Hel" and `last_` holds "lo"; `close()` joins them to "Hello".
    void add(SharedText delta) {
        settle();
        last_ = std::move(delta);
    }
    // Callable on an rvalue alone, because it moves the text out; the owner resets its optional
    // right after.
    std::string close() && {
        settle();
        return std::move(text_);
    }

private:
    void settle() {
        if (!last_) return;
        // While nothing is collected yet the delta's string is taken over whole; later deltas are
        // appended.
        if (text_.empty())
            text_ = std::move(*last_).take();
        else
            text_ += last_->str();
        // Without the reset the next settle would join the same delta a second time.
        last_.reset();
    }

    std::string text_;
    std::optional<SharedText> last_;
};

}  // namespace

// What one stream has delivered so far. A new stream gets a new Attempt, so text from a failed
// stream stays out of the reply even though its deltas were already handed out.
struct ProviderCall::Attempt {
    // Text and reasoning can be open at the same time. Each is created by its first delta, even an
    // empty one, so an empty text delta still yields a TextBlock.
    std::optional<Segment> text;
    std::optional<Segment> reasoning;
    std::vector<ContentBlock> blocks;
    std::optional<TokenUsage> usage;
    std::optional<std::string> model;
    // Stands when the stream closes without a Finished event.
    StopReason stop_reason = StopReason::EndTurn;

    // Puts text before reasoning, whichever came first: reasoning "ab" then text "cd" gives the
    // blocks "cd", "ab". The resets let a later delta open a new segment and keep a second call
    // from adding the same blocks again.
    void close_segments() {
        if (text) blocks.emplace_back(TextBlock{std::move(*text).close()});
        text.reset();
        if (reasoning) blocks.emplace_back(ThinkingBlock{std::move(*reasoning).close(), std::nullopt, false});
        reasoning.reset();
    }
};

// The first matching case wins: the fast path overrides even a tool error, and a tool error
// overrides the stuck counter. Iterations count from 1.
provider::ReasoningHint choose_reasoning_hint(const AgentSession& session, std::uint64_t iteration,
                                              bool previous_tool_error, std::uint64_t stuck_count) {
    using provider::ReasoningHint;
    const auto path = session.config.task_path;
    ReasoningHint hint = ReasoningHint::Execution;
    std::string_view reason = "default";
    if (path == prompt::TaskPath::Fast) {
        reason = "fast path";
    } else if (previous_tool_error) {
        hint = ReasoningHint::Recovery;
        reason = "tool error";
    } else if (stuck_count >= 3) {
        hint = ReasoningHint::Thinking;
        reason = "stuck detection";
    } else if (iteration == 1) {
        hint = ReasoningHint::Thinking;
        // Logged with the hint, since several cases lead to Thinking and the hint alone would not
        // tell them apart.
        reason = "first iteration";
    } else if (path == prompt::TaskPath::Heavy && iteration % 4 == 0) {
        // Iterations 4, 8, 12 and so on, unless an earlier case applies.
        hint = ReasoningHint::Thinking;
        reason = "heavy periodic rethink";
    }
    trace::debug(kTarget, "hint resolved",
                 {{"iteration", iteration},
                  {"hint", std::string(provider::reasoning_hint_name(hint))},
                  {"reason", std::string(reason)},
                  {"path", std::string(prompt::debug_name(path))},
                  {"previous_tool_error", previous_tool_error}});
    return hint;
}

// Tries the cache, then the assembly, then the fixed prompt. Once the cache is filled, changes to
// the assembly have no effect until it is cleared. The fixed prompt is not cached and may be
// absent.
std::optional<std::string> session_system_prompt(AgentSession& session) {
    if (session.cached_system_prompt) return session.cached_system_prompt;
    if (session.config.prompt_assembly) {
        auto built = prompt::build_system_prompt(*session.config.prompt_assembly, session.config.prompt_profile);
        session.cached_system_prompt = std::move(built.text);
        return session.cached_system_prompt;
    }
    return session.config.system_prompt;
}

ProviderCall::ProviderCall(AgentSession& session, const provider::ModelProvider& provider,
                           const std::vector<ToolDefinition>& tools, provider::ReasoningHint hint,
                           std::stop_token turn_stop)
    : session_(session), provider_(provider), tools_(tools), hint_(hint), turn_stop_(std::move(turn_stop)) {}

// Defined here because deleting `current_` needs the complete Attempt, which the header only
// declares.
ProviderCall::~ProviderCall() = default;

ProviderCall::Step ProviderCall::next() {
    const auto& token = session_.config.cancellation;
    for (;;) {
        // Queued events go out before the wait and the new stream below, so a retry is announced
        // before its back-off begins.
        if (!pending_.empty()) {
            TurnEvent event = std::move(pending_.front());
            pending_.pop_front();
            return event;
        }
        // No stream means an attempt is due: at the first call, and after each failure that
        // `after_failure` decided to follow up.
        if (!stream_) {
            if (delay_ms_) {
                const auto& clock = session_.config.clock ? *session_.config.clock : async::steady_clock();
                // Either source ends the sleep early: the session's cancellation or the turn's
                // stop.
                const async::LinkedStop stop{token.token(), turn_stop_};
                const auto waited = async::sleep_for(std::chrono::milliseconds(*delay_ms_), stop.token(), clock);
                delay_ms_.reset();
                if (waited != async::SleepResult::Elapsed) return AgentError::cancelled();
            }
            // Counts from 1 and includes the resend after a compaction, so that resend also uses
            // up one step of the retry policy.
            ++attempt_;
            if (turn_stop_.stop_requested() || token.is_cancelled()) return AgentError::cancelled();
            provider::ChatRequest request;
            request.tools = tools_;
            request.system_prompt = session_system_prompt(session_);
            request.max_tokens = kRequestMaxTokens;
            request.hint = hint_;
            // The history is read where it is: it may hold a reply of many megabytes.
            stream_ = provider_.stream_with_history(session_.messages, std::move(request));
            // Replaced together with the stream, so the two belong to the same attempt.
            current_ = std::make_unique<Attempt>();
        }

        auto pulled = async::next_unless_cancelled(*stream_, token, turn_stop_);
        if (std::holds_alternative<async::Stopped>(pulled)) return AgentError::cancelled();
        if (std::holds_alternative<async::Closed>(pulled)) {
            auto& current = *current_;
            // The last segments have no tool call after them to close them, so the end of the
            // stream does it.
            current.close_segments();
            ProviderReply reply;
            reply.message = Message{Role::Assistant, std::move(current.blocks)};
            reply.usage = std::move(current.usage);
            reply.model = std::move(current.model);
            reply.stop_reason = current.stop_reason;
            // From here another `next()` would open a new request, so a caller has to stop at the
            // reply.
            stream_.reset();
            return reply;
        }
        // An item that arrives when the session is already cancelled is dropped.
        if (token.is_cancelled()) return AgentError::cancelled();
        auto& item = std::get<0>(pulled);
        if (!item) {
            // Cleared before the decision, so that `continue` leads to a new stream after the
            // queued events and any delay.
            stream_.reset();
            if (auto failed = after_failure(std::move(item.error()))) return std::move(*failed);
            continue;
        }
        // Stays empty for items that give the consumer nothing, such as tool calls; the loop then
        // pulls the next one.
        std::optional<TurnEvent> out;
        auto& current = *current_;
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, provider::ProviderEvent::TextDelta>) {
                    SharedText text(std::move(e.text));
                    if (!current.text) current.text.emplace();
                    // The segment and the event share this text; the segment takes its handle
                    // first because the event moves the other away.
                    current.text->add(text);
                    out.emplace(event::AssistantDelta{std::move(text)});
                } else if constexpr (std::is_same_v<E, provider::ProviderEvent::ReasoningDelta>) {
                    SharedText text(std::move(e.text));
                    if (!current.reasoning) current.reasoning.emplace();
                    current.reasoning->add(text);
                    out.emplace(event::ThinkingDelta{std::move(text)});
                } else if constexpr (std::is_same_v<E, provider::ProviderEvent::ToolCall>) {
                    // Closes what came before the call, so the blocks keep text and calls in
                    // sequence.
                    current.close_segments();
                    current.blocks.emplace_back(std::move(e.call));
                } else if constexpr (std::is_same_v<E, provider::ProviderEvent::Finished>) {
                    // A later Finished event replaces all three values, even with empty ones.
                    current.usage = e.usage;
                    current.model = e.model;
                    current.stop_reason = e.stop_reason;
                }
            },
            item->kind);
        if (out) return std::move(*out);
    }
}

std::uint64_t ProviderCall::request_overhead_tokens() const {
    std::uint64_t total = 0;
    // A history that starts with the system prompt carries it already.
    const bool in_history = !session_.messages.empty() && session_.messages.front().role == Role::System;
    // Counting the prompt here as well as in the history would take it off the budget twice.
    if (const auto system = session_system_prompt(session_); system && !in_history)
        total += provider_.count_tokens(*system);
    for (const ToolDefinition& tool : tools_)
        total += provider_.count_tokens(tool.name) + provider_.count_tokens(tool.description) +
                 provider_.count_tokens(tool.input_schema.text());
    return total;
}

std::optional<AgentError> ProviderCall::after_failure(AgentError error) {
    const auto& token = session_.config.cancellation;
    const auto& policy = session_.config.retry_policy;
    // The client is leaving: the time-out is the answer, not the start of a wait for the next attempt.
    if (timed_out_while_leaving(session_.config, error)) {
        trace::warn(kTarget, "provider call timed out while the client is leaving, not retried",
                    {{"attempts", attempt_}});
        return error;
    }
    // With `max_retries` 3, failures of attempts 1 to 3 are retried and the fourth falls through
    // to the exhausted error.
    if (attempt_ <= policy.max_retries && is_retryable(error)) {
        std::uint64_t delay = policy.delay_ms(attempt_);
        if (const auto asked = retry_after_seconds(error)) {
            // Waiting longer than this is no retry the user would wait for.
            if (*asked > kMaxRetryAfterSeconds) return waited_too_long(std::move(error), *asked);
            // The longer wait wins: a policy delay of 500 ms and a requested 2 s give 2000 ms.
            delay = std::max(delay, *asked * 1000);
        }
        trace::warn(kTarget, "provider call failed, retrying",
                    {{"attempt", attempt_}, {"delay_ms", delay}, {"error", error.display()}});
        // Counted when scheduled, so a retry cancelled during its wait is included.
        SessionMetrics::add(session_.metrics->retries, 1);
        // Yielded before the wait, so the consumer can say that a retry is coming.
        pending_.emplace_back(event::ProviderRetry{attempt_, policy.max_retries, delay, retry_cause(error)});
        delay_ms_ = delay;
        (void)token;
        return std::nullopt;
    }
    if (is_context_overflow(error) && session_.config.compaction_strategy) {
        if (compacted_on_overflow_) {
            trace::warn(kTarget, "reactive compaction had no effect — context still too large");
            return error;
        }
        trace::warn(kTarget, "context window exceeded — attempting reactive compaction", {{"error", error.display()}});
        // The service's limit lies below the strategy's threshold, so the threshold
        // would keep the history as it is: aim at half of what was refused, of which
        // the system prompt and the tool definitions take their part first.
        const std::uint64_t overhead = request_overhead_tokens();
        const std::uint64_t refused = tokens::estimate_messages_tokens(provider_, session_.messages) + overhead;
        // With 1000 tokens refused and an overhead of 200 the history may keep 300. With an
        // overhead of 600 the subtraction would wrap around, so the budget becomes 1.
        const std::uint64_t budget = refused / 2 > overhead ? refused / 2 - overhead : 1;
        const RetriedSummaryRequests summary(provider_, session_.config);
        // Read before `compact` changes the history, so that a prompt cut earlier is not reported
        // again.
        const bool was_cut = newest_prompt_is_cut(session_.messages);
        auto applied = session_.config.compaction_strategy->compact(session_.messages, summary, turn_stop_, budget);
        if (!applied) {
            trace::warn(kTarget, "reactive compaction failed", {{"error", applied.error().display()}});
            // The caller gets the overflow; the compaction's own error goes to the trace.
            return error;
        }
        // Nothing was applied, so a resend would carry the same history.
        if (!*applied) {
            trace::warn(kTarget, "reactive compaction had no effect — context still too large");
            return error;
        }
        compacted_on_overflow_ = true;
        SessionMetrics::add(session_.metrics->compactions, 1);
        const bool cut_now = !was_cut && newest_prompt_is_cut(session_.messages);
        // Added after the compaction, so the compaction cannot drop it.
        session_.push_notice(notice::Compacted{"reactive"});
        trace::info(kTarget, "reactive compaction succeeded, retrying provider call");
        pending_.emplace_back(event::CompactionStarted{"reactive"});
        if (cut_now) pending_.emplace_back(prompt_cut_note());
        pending_.emplace_back(event::CompactionCompleted{"reactive"});
        // No delay is set: the resend follows as soon as the queued events are taken.
        return std::nullopt;
    }
    // Reached by a retryable error once the attempts are used up. Other errors go back unchanged
    // below.
    if (is_retryable(error)) {
        trace::error(kTarget, "provider retries exhausted", {{"attempts", attempt_}, {"error", error.display()}});
        return AgentError::retries_exhausted(attempt_, error.display());
    }
    return error;
}

Result<ProviderReply> call_provider(AgentSession& session, const provider::ModelProvider& provider,
                                    const std::vector<ToolDefinition>& tools, provider::ReasoningHint hint,
                                    std::stop_token turn_stop) {
    ProviderCall call(session, provider, tools, hint, std::move(turn_stop));
    std::vector<TurnEvent> events;
    for (;;) {
        auto step = call.next();
        if (auto* event = std::get_if<TurnEvent>(&step)) {
            events.push_back(std::move(*event));
        } else if (auto* reply = std::get_if<ProviderReply>(&step)) {
            reply->events = std::move(events);
            return std::move(*reply);
        } else {
            // The events collected so far are dropped with the failure; a caller that needs them
            // has to pull from ProviderCall itself.
            return std::unexpected(std::move(std::get<AgentError>(step)));
        }
    }
}

}  // namespace orvik::runtime
