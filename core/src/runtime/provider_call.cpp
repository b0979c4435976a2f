// call_provider and choose_reasoning_hint.
#include "runtime/provider_call.hpp"

#include "runtime/race.hpp"
#include "tokens/history.hpp"
#include "trace/trace.hpp"

namespace orvik::runtime {
namespace {

constexpr std::string_view kTarget = "orvik_agent::runtime::provider_call";

struct Attempt {
    std::optional<std::string> text;
    std::optional<std::string> reasoning;
    std::vector<ContentBlock> blocks;
    std::optional<TokenUsage> usage;
    std::optional<std::string> model;
    StopReason stop_reason = StopReason::EndTurn;

    void close_segments() {
        if (text) blocks.emplace_back(TextBlock{std::move(*text)});
        text.reset();
        if (reasoning) blocks.emplace_back(ThinkingBlock{std::move(*reasoning), std::nullopt, false});
        reasoning.reset();
    }
};

}  // namespace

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
        reason = "first iteration";
    } else if (path == prompt::TaskPath::Heavy && iteration % 4 == 0) {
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

std::optional<std::string> session_system_prompt(AgentSession& session) {
    if (session.cached_system_prompt) return session.cached_system_prompt;
    if (session.config.prompt_assembly) {
        auto built = prompt::build_system_prompt(*session.config.prompt_assembly, session.config.prompt_profile);
        session.cached_system_prompt = std::move(built.text);
        return session.cached_system_prompt;
    }
    return session.config.system_prompt;
}

Result<ProviderReply> call_provider(AgentSession& session, const provider::ModelProvider& provider,
                                    const std::vector<ToolDefinition>& tools, provider::ReasoningHint hint,
                                    std::stop_token turn_stop) {
    const auto& token = session.config.cancellation;
    const auto& policy = session.config.retry_policy;
    std::vector<TurnEvent> events;
    std::uint64_t attempt = 0;
    for (;;) {
        ++attempt;
        if (turn_stop.stop_requested() || token.is_cancelled()) return std::unexpected(AgentError::cancelled());

        provider::ChatRequest request;
        request.messages = session.messages;
        request.tools = tools;
        request.system_prompt = session_system_prompt(session);
        request.max_tokens = kRequestMaxTokens;
        request.hint = hint;
        auto stream = provider.stream(std::move(request));

        Attempt current;
        std::optional<AgentError> failure;
        for (;;) {
            auto pulled = pull_racing(*stream, token, turn_stop);
            if (pulled.outcome == PullOutcome::Cancelled || pulled.outcome == PullOutcome::Stopped) {
                return std::unexpected(AgentError::cancelled());
            }
            if (pulled.outcome == PullOutcome::Ended) break;
            if (token.is_cancelled()) return std::unexpected(AgentError::cancelled());
            auto& item = *pulled.item;
            if (!item) {
                failure = std::move(item.error());
                break;
            }
            std::visit(
                [&](auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, provider::ProviderEvent::TextDelta>) {
                        events.emplace_back(event::AssistantDelta{e.text});
                        if (!current.text) current.text.emplace();
                        *current.text += e.text;
                    } else if constexpr (std::is_same_v<E, provider::ProviderEvent::ReasoningDelta>) {
                        events.emplace_back(event::ThinkingDelta{e.text});
                        if (!current.reasoning) current.reasoning.emplace();
                        *current.reasoning += e.text;
                    } else if constexpr (std::is_same_v<E, provider::ProviderEvent::ToolCall>) {
                        current.close_segments();
                        current.blocks.emplace_back(std::move(e.call));
                    } else if constexpr (std::is_same_v<E, provider::ProviderEvent::Finished>) {
                        current.usage = e.usage;
                        current.model = e.model;
                        current.stop_reason = e.stop_reason;
                    }
                },
                item->kind);
        }

        if (!failure) {
            current.close_segments();
            ProviderReply reply;
            reply.message = Message{Role::Assistant, std::move(current.blocks)};
            reply.usage = std::move(current.usage);
            reply.model = std::move(current.model);
            reply.stop_reason = current.stop_reason;
            reply.events = std::move(events);
            return reply;
        }
        stream.reset();

        const AgentError& error = *failure;
        if (attempt <= policy.max_retries && is_retryable(error)) {
            const std::uint64_t delay = policy.delay_ms(attempt);
            trace::warn(kTarget, "provider call failed, retrying",
                        {{"attempt", attempt}, {"delay_ms", delay}, {"error", error.display()}});
            SessionMetrics::add(session.metrics->retries, 1);
            events.emplace_back(event::ProviderRetry{attempt, policy.max_retries, delay});
            const auto& timer = session.config.backoff_timer ? session.config.backoff_timer : steady_backoff_timer();
            const auto waited = timer->wait(std::chrono::milliseconds(delay), token, turn_stop);
            if (waited != BackoffOutcome::Elapsed) return std::unexpected(AgentError::cancelled());
            continue;
        }
        if (is_context_overflow(error) && session.config.compaction_strategy) {
            trace::warn(kTarget, "context window exceeded — attempting reactive compaction",
                        {{"error", error.display()}});
            const auto before = tokens::estimate_messages_tokens(provider, session.messages);
            auto applied = session.config.compaction_strategy->compact(session.messages, provider, turn_stop);
            if (!applied) {
                trace::warn(kTarget, "reactive compaction failed", {{"error", applied.error().display()}});
                return std::unexpected(std::move(*failure));
            }
            if (!*applied) {
                trace::warn(kTarget, "reactive compaction had no effect — context still too large");
                return std::unexpected(std::move(*failure));
            }
            const auto after = tokens::estimate_messages_tokens(provider, session.messages);
            SessionMetrics::add(session.metrics->compactions, 1);
            session.push_notice(notice::Compacted{"reactive"});
            // The kept messages alone may be over the model's window; compacting
            // again would only resend the same request, so give up instead.
            if (after >= before) {
                trace::warn(kTarget, "reactive compaction had no effect — context still too large");
                return std::unexpected(std::move(*failure));
            }
            trace::info(kTarget, "reactive compaction succeeded, retrying provider call");
            events.emplace_back(event::CompactionStarted{"reactive"});
            events.emplace_back(event::CompactionCompleted{"reactive"});
            continue;
        }
        if (is_retryable(error)) {
            trace::error(kTarget, "provider retries exhausted", {{"attempts", attempt}, {"error", error.display()}});
            return std::unexpected(AgentError::retries_exhausted(attempt, error.display()));
        }
        return std::unexpected(std::move(*failure));
    }
}

}  // namespace orvik::runtime
