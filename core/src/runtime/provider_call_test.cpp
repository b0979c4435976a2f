// The provider call: folding the stream into a reply, retries with back-off, reactive compaction, hints.
#include "runtime/provider_call.hpp"

#include <gtest/gtest.h>

#include "compaction/strategy.hpp"
#include "compaction/summary.hpp"
#include "runtime/compaction_phase.hpp"
#include "support/runtime/fakes.hpp"
#include "trace/capture_sink.hpp"

namespace orvik::runtime {
namespace {

using provider::ProviderEvent;
using test::make_session;
using test::ScriptedProvider;
using test::test_config;
using H = provider::ReasoningHint;

// Runs `call_provider` against a ScriptedProvider, which plays one prepared script per request and
// records what it was sent. The tests check the reply and its events, and also the request count,
// the recorded back-off delays, the session metrics and the trace, which show how often the loop
// went round and why. DroppingStrategy stands in for a real compaction where a test needs to fix
// its outcome. The last two tests check the retry delays and the reasoning hints without a
// provider.
const std::vector<ToolDefinition> kNoTools;

// The config gives out its clock as const, but tests read the delays and set the cancel hook. The
// reference cast throws if the session was built with another clock.
test::RecordingClock& backoff_of(AgentSession& session) {
    return const_cast<test::RecordingClock&>(dynamic_cast<const test::RecordingClock&>(*session.config.clock));
}

// Reduces events to their names, for tests where the order matters and the payload does not.
std::vector<std::string> names_of(const std::vector<TurnEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(turn_event_name(e));
    return out;
}

// Each row is one stream with the blocks, events and closing values it must fold into.
TEST(CallProvider, FoldsDeltasIntoBlocks) {
    const ToolCall c{"c", "Read", {{"path", "a"}}};
    TokenUsage u{1, 2, 3, std::nullopt, std::nullopt, std::nullopt};
    struct Row {
        std::vector<provider::ProviderItem> items;
        std::vector<ContentBlock> blocks;
        std::vector<std::string> events;
        std::optional<TokenUsage> usage;
        std::optional<std::string> model;
        StopReason stop;
    };
    // The second row pins the block order: text comes before reasoning although the reasoning
    // arrived first, and the tool call splits "cd" from "ef". It also has no Finished event, so
    // usage and model stay empty. In the third row an empty delta still makes a block and an
    // event. In the last row the second Finished event clears the usage and model of the first.
    const Row rows[] = {
        {{ProviderEvent::started(), ProviderEvent::text_delta("Hel"), ProviderEvent::text_delta("lo"),
          ProviderEvent::finished(u, StopReason::EndTurn, "m")},
         {TextBlock{"Hello"}},
         {"AssistantDelta", "AssistantDelta"},
         u,
         "m",
         StopReason::EndTurn},
        {{ProviderEvent::reasoning_delta("ab"), ProviderEvent::text_delta("cd"), ProviderEvent::tool_call(c),
          ProviderEvent::text_delta("ef")},
         {TextBlock{"cd"}, ThinkingBlock{"ab", {}, false}, c, TextBlock{"ef"}},
         {"ThinkingDelta", "AssistantDelta", "AssistantDelta"},
         std::nullopt,
         std::nullopt,
         StopReason::EndTurn},
        {{ProviderEvent::text_delta("")},
         {TextBlock{""}},
         {"AssistantDelta"},
         std::nullopt,
         std::nullopt,
         StopReason::EndTurn},
        {{ProviderEvent::finished(u, StopReason::ToolUse, "a"),
          ProviderEvent::finished(std::nullopt, StopReason::EndTurn, std::nullopt)},
         {},
         {},
         std::nullopt,
         std::nullopt,
         StopReason::EndTurn},
    };
    for (const auto& row : rows) {
        ScriptedProvider provider({test::Script{row.items}});
        auto session = make_session();
        // The empty braces are a stop token without a source, so the turn stop cannot fire in
        // these tests.
        auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
        ASSERT_TRUE(reply) << reply.error().display();
        EXPECT_EQ(reply->message.role, Role::Assistant);
        EXPECT_EQ(reply->message.blocks, row.blocks);
        EXPECT_EQ(names_of(reply->events), row.events);
        EXPECT_EQ(reply->usage, row.usage);
        EXPECT_EQ(reply->model, row.model);
        EXPECT_EQ(reply->stop_reason, row.stop);
    }
}

// The default policy allows three retries, so four requests go out and each wait doubles the one
// before.
TEST(CallProvider, RetriesExhaustedWithDefaultPolicy) {
    trace::CaptureSink sink;
    ScriptedProvider provider;
    // One script more than should be used, so a fifth request would show up in the count and not
    // as a script that ran out.
    for (int i = 0; i < 5; ++i) provider.add(test::reply_error(ProviderError::http(503, "busy")));
    auto session = make_session();
    auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(provider.request_count(), 4u);
    // Three waits for four attempts: the last failure is not followed by one.
    EXPECT_EQ(backoff_of(session).delays, (std::vector<std::uint64_t>{500, 1000, 2000}));
    const auto* exhausted = std::get_if<AgentError::ProviderRetriesExhausted>(&reply.error().kind);
    ASSERT_TRUE(exhausted);
    EXPECT_EQ(exhausted->attempts, 4u);
    // The final error keeps the text of the last failure behind the attempt count.
    EXPECT_EQ(reply.error().display(),
              "provider retries exhausted after 4 attempts: " + AgentError(ProviderError::http(503, "busy")).display());
    // Counts the repeats, not the attempts.
    EXPECT_EQ(session.metrics->retries, 3u);
    EXPECT_EQ(sink.count("provider call failed, retrying"), 3u);
    EXPECT_EQ(sink.count("provider retries exhausted"), 1u);
}

// With `max_retries` 0 the first attempt is already past the limit. The time-out is retryable, so
// it still comes back as exhausted, after one attempt, and not as the bare time-out.
TEST(CallProvider, NoRetriesAllowed) {
    ScriptedProvider provider({test::reply_error(ProviderError::timeout())});
    auto config = test_config();
    config.retry_policy.max_retries = 0;
    auto session = make_session(std::move(config));
    auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(std::get<AgentError::ProviderRetriesExhausted>(reply.error().kind).attempts, 1u);
}

// The first stream fails after it has delivered a delta. That delta was already handed out and
// stays among the events, but the reply is built from the second stream alone.
TEST(CallProvider, RetryKeepsEarlierDeltasAndReplyComesFromLastAttempt) {
    ScriptedProvider provider({test::Script{{ProviderEvent::text_delta("part"),
                                             std::unexpected(AgentError(ProviderError::http(429, "slow down")))}},
                               test::reply_text("whole")});
    auto session = make_session();
    auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
    ASSERT_TRUE(reply) << reply.error().display();
    ASSERT_EQ(reply->events.size(), 3u);
    EXPECT_EQ(std::get<event::AssistantDelta>(reply->events[0]).text, "part");
    // The fields are the failed attempt, the allowed retries, the delay in milliseconds and the
    // short cause without the response body.
    EXPECT_EQ(std::get<event::ProviderRetry>(reply->events[1]), (event::ProviderRetry{1, 3, 500, "HTTP 429"}));
    EXPECT_EQ(std::get<event::AssistantDelta>(reply->events[2]).text, "whole");
    EXPECT_EQ(reply->message.blocks, (std::vector<ContentBlock>{TextBlock{"whole"}}));
}

// The second script would answer a retry, so the request count of 1 shows that none was made. The
// error must come back without the exhausted wrapper.
TEST(CallProvider, NonRetryableErrorsReturnUnchanged) {
    const ProviderError errors[] = {ProviderError::http(400, "bad request"), ProviderError::stream_ended(),
                                    ProviderError::api("invalid key")};
    for (const auto& error : errors) {
        ScriptedProvider provider({test::reply_error(error), test::reply_text("never")});
        auto session = make_session();
        auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().display(), AgentError(error).display());
        EXPECT_EQ(provider.request_count(), 1u);
    }
}

// A network failure is retried, but the session is cancelled while the back-off runs.
TEST(CallProvider, CancelDuringBackoff) {
    ScriptedProvider provider({test::reply_error(ProviderError::network("reset")), test::reply_text("never")});
    auto session = make_session();
    // The clock cancels the session's token in the middle of the wait, so the test needs no second
    // thread.
    backoff_of(session).cancel_during_wait = session.config.cancellation;
    auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is<AgentError::Cancelled>());
    // The wait ended early, so the second stream was not opened.
    EXPECT_EQ(provider.request_count(), 1u);
    // The retry is counted when it is scheduled, before the wait that was cancelled.
    EXPECT_EQ(session.metrics->retries, 1u);
}

// Drops the oldest messages until `keep` are left; applies nothing when there are no more.
class DroppingStrategy final : public compaction::CompactionStrategy {
public:
    // With `pretend` set, `compact` reports success and leaves the history as it is.
    explicit DroppingStrategy(std::size_t keep, bool pretend = false) : keep_(keep), pretend_(pretend) {}
    // Mutable because `compact` is const in the interface, yet the tests read back what it was
    // called with.
    mutable int calls = 0;
    mutable std::optional<std::uint64_t> budget;
    std::string description() const override { return "dropping"; }
    Result<bool> compact(std::vector<Message>& history, const provider::ModelProvider&, std::stop_token,
                         std::optional<std::uint64_t> asked) const override {
        ++calls;
        budget = asked;
        if (pretend_) return true;
        // False means that nothing was applied, which is not an error; the caller then gives up
        // with the overflow.
        if (history.size() <= keep_) return false;
        // Keeps the newest messages. The system prompt at the front is dropped like any other
        // message.
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(keep_));
        return true;
    }

private:
    std::size_t keep_;
    bool pretend_;
};

// `is_context_overflow` has to recognise this error, or the tests below would not reach their
// strategy.
const ProviderError kOverflow = ProviderError::http(400, "This model's maximum context length is 65536 tokens");

// The session starts with its system prompt, so four added messages make five in the first
// request. The strategy keeps one, and the notice is appended after it, which gives the two
// messages of the second request.
TEST(CallProvider, ReactiveCompactionThenResend) {
    ScriptedProvider provider({test::reply_error(kOverflow), test::reply_text("fits now")});
    auto config = test_config();
    config.compaction_strategy = std::make_shared<DroppingStrategy>(1);
    auto session = make_session(std::move(config));
    for (int i = 0; i < 4; ++i) session.messages.push_back(Message::user("old " + std::to_string(i)));
    auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
    ASSERT_TRUE(reply) << reply.error().display();
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].messages.size(), 5u);
    EXPECT_EQ(requests[1].messages,
              (std::vector<Message>{Message::user("old 3"),
                                    Message::system(render_system_reminder(notice::Compacted{"reactive"}))}));
    // The compaction events come before the deltas of the resend, and no ProviderRetry is among
    // them.
    EXPECT_EQ(names_of(reply->events),
              (std::vector<std::string>{"CompactionStarted", "CompactionCompleted", "AssistantDelta"}));
    EXPECT_EQ(std::get<event::CompactionStarted>(reply->events[0]).reason, "reactive");
    EXPECT_EQ(session.metrics->compactions, 1u);
}

// Shows that the budget passed on an overflow overrides the strategy's own threshold: these few
// short messages are far below 800000, and with that threshold alone the history would stay as it
// is.
TEST(CallProvider, OverflowCompactsAHistoryUnderTheStrategysThreshold) {
    // The service's context is far smaller than the summary compaction's budget.
    ScriptedProvider provider({test::reply_error(kOverflow), test::reply_text("fits now")});
    auto config = test_config();
    config.compaction_strategy = std::make_shared<compaction::SummaryCompaction>(800000, 2);
    auto session = make_session(std::move(config));
    for (int i = 0; i < 6; ++i) session.messages.push_back(Message::user("old " + std::to_string(i)));
    auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
    ASSERT_TRUE(reply) << reply.error().display();
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    // system prompt, boundary, summary, the two kept messages, the compacted notice
    ASSERT_EQ(requests[1].messages.size(), 6u);
    // Index 0 is the system prompt and index 1 the boundary. The two newest messages, "old 4" and
    // "old 5", follow the summary word for word.
    EXPECT_EQ(requests[1].messages[2], Message::user("<conversation_summary>\nsummary\n</conversation_summary>"));
    EXPECT_EQ(requests[1].messages[3], Message::user("old 4"));
    EXPECT_EQ(session.metrics->compactions, 1u);
}

// A newest prompt that alone is over what the service takes is cut, and the person is
// told with the runtime's own progress note (the console shows it on stderr).
TEST(CallProvider, AnOverflowThatCutsTheNewestPromptSaysSo) {
    ScriptedProvider provider({test::reply_error(kOverflow), test::reply_text("fits now")});
    auto config = test_config();
    config.compaction_strategy = std::make_shared<compaction::SummaryCompaction>();
    auto session = make_session(std::move(config));
    // The question stands at the very end, so the test can tell whether the cut spares the end of
    // the prompt.
    session.messages.push_back(Message::user(std::string(100000, 'q') + "\nthe question?"));
    auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(names_of(reply->events),
              (std::vector<std::string>{"CompactionStarted", "ToolProgress", "CompactionCompleted", "AssistantDelta"}));
    // The note belongs to no tool call, hence the empty id.
    const auto& note = std::get<event::ToolProgress>(reply->events[1]);
    EXPECT_EQ(note.tool_call_id, std::nullopt);
    EXPECT_EQ(note.message, kPromptCutNote);
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].messages[1].text().ends_with("\nthe question?"));
    // The refused estimate is a little over 100000, so the budget is about 50000; the limit leaves
    // room for what the cut adds.
    EXPECT_LT(requests[1].messages[1].text().size(), 60000u);
}

// Pins the budget handed to the strategy. The system prompt is part of the history and there are
// no tools, so the overhead is 0 and the budget is 1000 / 2 = 500.
TEST(CallProvider, OverflowAsksForHalfTheRefusedEstimate) {
    ScriptedProvider provider({test::reply_error(kOverflow), test::reply_text("fits now")});
    auto config = test_config();
    auto strategy = std::make_shared<DroppingStrategy>(1);
    config.compaction_strategy = strategy;
    auto session = make_session(std::move(config));
    session.messages.push_back(Message::user(std::string(985, 'x')));  // with the 15-byte system prompt: 1000
    ASSERT_TRUE(call_provider(session, provider, kNoTools, H::Execution, {}));
    EXPECT_EQ(strategy->budget, 500u);
}

// The strategy keeps up to 100 messages and the session has fewer, so `compact` returns false. The
// overflow comes back unchanged and no second request is made.
TEST(CallProvider, ReactiveCompactionThatAppliesNothingFailsWithTheOverflow) {
    ScriptedProvider provider({test::reply_error(kOverflow), test::reply_text("never")});
    auto config = test_config();
    config.compaction_strategy = std::make_shared<DroppingStrategy>(100);
    auto session = make_session(std::move(config));
    auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), AgentError(kOverflow).display());
    EXPECT_EQ(provider.request_count(), 1u);
}

// The strategy claims success without shrinking anything, so the service refuses the resend too.
// The second overflow must end the call without another compaction.
TEST(CallProvider, ReactiveCompactionThatDoesNotShrinkStopsInsteadOfLooping) {
    ScriptedProvider provider;
    // Enough refusals that a loop would show as a higher request count.
    for (int i = 0; i < 10; ++i) provider.add(test::reply_error(kOverflow));
    auto config = test_config();
    auto strategy = std::make_shared<DroppingStrategy>(0, /*pretend=*/true);
    config.compaction_strategy = strategy;
    auto session = make_session(std::move(config));
    auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), AgentError(kOverflow).display());
    EXPECT_EQ(strategy->calls, 1);
    EXPECT_EQ(provider.request_count(), 2u) << "sent again once, then the second overflow ends it";
}

// The history is even longer at the resend, because the compaction notice was added. The call
// relies on the strategy's answer and does not compare sizes before it sends again.
TEST(CallProvider, ReactiveCompactionThatGrowsTheHistoryStillResends) {
    // A summary longer than the short prefix it replaced may still fit.
    ScriptedProvider provider({test::reply_error(kOverflow), test::reply_text("fits")});
    auto config = test_config();
    config.compaction_strategy = std::make_shared<DroppingStrategy>(0, /*pretend=*/true);
    auto session = make_session(std::move(config));
    auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(provider.request_count(), 2u);
    EXPECT_EQ(session.metrics->compactions, 1u);
}

// The default test config has no strategy, so the overflow is neither compacted nor wrapped.
TEST(CallProvider, OverflowWithoutStrategyIsReturned) {
    ScriptedProvider provider({test::reply_error(kOverflow)});
    auto session = make_session();
    auto reply = call_provider(session, provider, kNoTools, H::Execution, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), AgentError(kOverflow).display());
}

// Covers doubling, the upper limit and overflow of the delay.
TEST(RetryPolicy, Delays) {
    RetryPolicy standard;
    EXPECT_EQ(standard.delay_ms(1), 500u);
    EXPECT_EQ(standard.delay_ms(3), 2000u);
    // Doubling would give 500 * 32 = 16000 ms, so the limit of 10000 applies.
    EXPECT_EQ(standard.delay_ms(6), 10000u);
    RetryPolicy huge{100, std::numeric_limits<std::uint64_t>::max() / 2, std::numeric_limits<std::uint64_t>::max()};
    // The third delay would be four times a base of half the maximum. It has to stop at the
    // maximum and not wrap around to a short wait.
    EXPECT_EQ(huge.delay_ms(3), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(huge.delay_ms(100), std::numeric_limits<std::uint64_t>::max());
    RetryPolicy capped{3, 500, 100};
    // A limit below the base already holds for the first delay.
    EXPECT_EQ(capped.delay_ms(1), 100u);
}

// Each row fixes one case and its rank. The first two have a tool error, a high stuck count and
// iteration 1 all at once, so they show which case wins.
TEST(ReasoningHint, Table) {
    using P = prompt::TaskPath;
    struct Row {
        P path;
        std::uint64_t iteration;
        bool tool_error;
        std::uint64_t stuck;
        H hint;
        std::string_view reason;
    };
    // The stuck count needs 3: the Heavy row with 2 gets its Thinking from the periodic case
    // instead.
    const Row rows[] = {
        {P::Fast, 1, true, 5, H::Execution, "fast path"},
        {P::Standard, 1, true, 5, H::Recovery, "tool error"},
        {P::Standard, 2, false, 3, H::Thinking, "stuck detection"},
        {P::Standard, 1, false, 0, H::Thinking, "first iteration"},
        {P::Standard, 4, false, 0, H::Execution, "default"},
        {P::Heavy, 4, false, 2, H::Thinking, "heavy periodic rethink"},
        {P::Heavy, 8, false, 0, H::Thinking, "heavy periodic rethink"},
        {P::Heavy, 5, false, 0, H::Execution, "default"},
    };
    for (const auto& row : rows) {
        // A new sink for each row, so `find` cannot return the event of an earlier one.
        trace::CaptureSink sink;
        auto config = test_config();
        config.task_path = row.path;
        auto session = make_session(std::move(config));
        EXPECT_EQ(choose_reasoning_hint(session, row.iteration, row.tool_error, row.stuck), row.hint) << row.reason;
        auto event = sink.find("hint resolved");
        ASSERT_TRUE(event);
        // The reason tells apart the cases that share the Thinking hint.
        EXPECT_EQ(*event->field("reason"), row.reason);
    }
    auto config = test_config();
    config.task_path = prompt::TaskPath::Heavy;
    auto session = make_session(std::move(config));
    std::vector<H> hints;
    // Walks one session through five iterations: Thinking at 1 as the first and at 4 as the
    // periodic one, Execution between and after.
    for (std::uint64_t i = 1; i <= 5; ++i) hints.push_back(choose_reasoning_hint(session, i, false, 0));
    EXPECT_EQ(hints, (std::vector<H>{H::Thinking, H::Execution, H::Execution, H::Thinking, H::Execution}));
}

}  // namespace
}  // namespace orvik::runtime
