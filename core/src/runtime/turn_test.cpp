// The turn loop end to end against a scripted provider: event order, limits, cancellation, repair.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "prompt/assembly.hpp"
#include "support/runtime/fakes.hpp"
#include "support/tool/fake_tool.hpp"
#include "trace/capture_sink.hpp"

namespace orvik::runtime {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::make_session;
using test::reply_calls;
using test::reply_text;
using test::ScriptedProvider;
using test::test_config;
using Names = std::vector<std::string>;

// The defaults give an Echo call with the arguments {"text": "hi"}, so a test that cares only
// about ids can write call("c1"). The id comes back in the matching ToolResult, so calls in one
// reply take different ids.
ToolCall call(std::string id, std::string name = "Echo", nlohmann::json args = {{"text", "hi"}}) {
    return {std::move(id), std::move(name), std::move(args)};
}

// Builds a registry whose single tool turns {"text": "a"} into {"echo": "a"}; missing text echoes
// an empty string instead of failing. The event and result checks below depend on that shape.
tool::ToolRegistry echo_registry() {
    tool::ToolRegistry registry;
    auto echo = tool::fake_tool("Echo");
    echo->on_execute = [](nlohmann::json args, tool::ToolContext) -> Result<nlohmann::json> {
        return nlohmann::json{{"echo", args.value("text", "")}};
    };
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns a registry.
    EXPECT_TRUE(tool::register_tool(registry, echo));
    return registry;
}

// A tool that blocks until its call is abandoned, and says when it started.
struct BlockingTool {
    std::shared_ptr<tool::FakeTool> tool = tool::fake_tool("Wait");
    // Shared so that the callback can hold its own reference and stay valid even if the tool
    // outlives this struct. A promise can be fulfilled once, so one BlockingTool serves one
    // execution: a second run would throw from set_value.
    std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
    BlockingTool() {
        auto started_copy = started;
        tool->on_execute = [started_copy](nlohmann::json, tool::ToolContext context) -> Result<nlohmann::json> {
            started_copy->set_value();
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate is always false and nothing notifies cv, so the wait ends only when a
            // stop is requested on context.stop, or at once if that has already happened. The
            // mutex and condition variable can therefore be locals.
            cv.wait(lock, context.stop, [] { return false; });
            return nlohmann::json{{"interrupted", true}};
        };
    }
};

TEST(TurnLoop, TextReasoningTwoToolCallsAndFinalText) {
    auto provider = std::make_shared<ScriptedProvider>();
    // The figures agree with each other: 120 + 85 = 205, and 100 + 20 = 120. The metrics checks at
    // the end read 120, 85, 100 and 20 back.
    TokenUsage usage{120, 85, 205, 100, 20, std::nullopt};
    // The first reply finishes without usage, so its iteration must show no ProviderUsage event
    // and add nothing to the token metrics.
    provider->add({{provider::ProviderEvent::started(), provider::ProviderEvent::reasoning_delta("plan"),
                    provider::ProviderEvent::text_delta("Let me look."),
                    provider::ProviderEvent::tool_call(call("c1", "Echo", {{"text", "a"}})),
                    provider::ProviderEvent::tool_call(call("c2", "Echo", {{"text", "b"}})),
                    provider::ProviderEvent::finished(std::nullopt, StopReason::ToolUse, std::nullopt)}});
    provider->add({{provider::ProviderEvent::text_delta("Do"), provider::ProviderEvent::text_delta("ne."),
                    provider::ProviderEvent::finished(usage, StopReason::EndTurn, "deepseek-v4-flash")}});
    auto session = make_session();
    auto stream = start_turn_stream(session, provider, echo_registry(), "list the files");
    auto turn = drain(*stream);

    ASSERT_FALSE(turn.error) << turn.error->display();
    // Each ToolCall is followed by its own ToolCompleted, and a single ToolResult closes the phase
    // for both calls. ProviderUsage comes just before Assistant. The checks below index into this
    // list (6 is the first Assistant, 11 the ToolResult, 16 the ProviderUsage), so an event added
    // here shifts them.
    EXPECT_EQ(turn.names(), (Names{"TurnStarted", "User", "IterationStarted", "ProviderRequest", "ThinkingDelta",
                                   "AssistantDelta", "Assistant", "ToolCall", "ToolCompleted", "ToolCall",
                                   "ToolCompleted", "ToolResult", "IterationStarted", "ProviderRequest",
                                   "AssistantDelta", "AssistantDelta", "ProviderUsage", "Assistant", "TurnFinished"}));
    EXPECT_EQ(std::get<event::TurnStarted>(turn.events[0]),
              (event::TurnStarted{session.session_id, 1, "list the files"}));
    // First iteration, with two messages in the history: the system prompt and the user's text.
    EXPECT_EQ(std::get<event::IterationStarted>(turn.events[2]), (event::IterationStarted{1, 2}));
    EXPECT_EQ(std::get<event::ProviderRequest>(turn.events[3]), (event::ProviderRequest{1, 2, 1}));
    const Message& first = std::get<event::Assistant>(turn.events[6]).message;
    // Blocks are grouped by kind, not by arrival: the text stands before the reasoning although
    // the reasoning delta came first, and the calls follow in the order they were streamed.
    EXPECT_EQ(first.blocks,
              (std::vector<ContentBlock>{TextBlock{"Let me look."}, ThinkingBlock{"plan", {}, false},
                                         call("c1", "Echo", {{"text", "a"}}), call("c2", "Echo", {{"text", "b"}})}));
    const auto& results = std::get<event::ToolResult>(turn.events[11]).message;
    ASSERT_EQ(results.blocks.size(), 2u);
    // One message carries both results, in call order, each tied to its call by id and marked as
    // no error.
    EXPECT_EQ(std::get<ToolResult>(results.blocks[0]), (ToolResult{"c1", "Echo", {{"echo", "a"}}, false}));
    EXPECT_EQ(std::get<ToolResult>(results.blocks[1]), (ToolResult{"c2", "Echo", {{"echo", "b"}}, false}));
    EXPECT_EQ(std::get<event::ProviderUsage>(turn.events[16]),
              (event::ProviderUsage{120, 85, 205, 100, 20, std::nullopt, "deepseek-v4-flash"}));
    EXPECT_EQ(std::get<event::TurnFinished>(turn.events.back()), (event::TurnFinished{StopReason::EndTurn, "Done."}));

    // System prompt, user, assistant, tool results, final assistant.
    ASSERT_EQ(session.messages.size(), 5u);
    EXPECT_EQ(session.messages[3], results);
    EXPECT_EQ(session.messages[4].text(), "Done.");
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].system_prompt, "You are a test.");
    EXPECT_EQ(requests[0].max_tokens, 128000u);
    EXPECT_EQ(requests[0].hint, provider::ReasoningHint::Thinking);
    // The second request carries the whole history up to that point: system prompt, user,
    // assistant and tool results make 4.
    EXPECT_EQ(requests[1].messages.size(), 4u);
    // The turn opens with Thinking; once a tool phase has succeeded, the next request asks for
    // Execution.
    EXPECT_EQ(requests[1].hint, provider::ReasoningHint::Execution);

    const auto& m = *session.metrics;
    EXPECT_EQ(m.turns, 1u);
    EXPECT_EQ(m.iterations, 2u);
    EXPECT_EQ(m.tool_calls, 2u);
    EXPECT_EQ(m.tool_errors, 0u);
    // These totals equal the second reply's usage because the first reply reported none.
    EXPECT_EQ(m.input_tokens, 120u);
    EXPECT_EQ(m.output_tokens, 85u);
    EXPECT_EQ(m.prompt_cache_hit_tokens, 100u);
    EXPECT_EQ(m.prompt_cache_miss_tokens, 20u);
    // drain has already seen the end of the stream; another pull must report the end again and not
    // start more work.
    EXPECT_FALSE(stream->next());
}

// With a limit of 1 the first reply's tool call still runs and its ToolResult goes out. The error
// then takes the place of a second iteration, so the second script is never requested and
// IterationStarted appears once.
TEST(TurnLoop, IterationLimit) {
    auto provider = std::make_shared<ScriptedProvider>(std::vector{reply_calls({call("c1")}), reply_text("never")});
    auto config = test_config();
    config.max_iterations = 1;
    auto session = make_session(std::move(config));
    auto stream = start_turn_stream(session, provider, echo_registry(), "go");
    auto turn = drain(*stream);
    ASSERT_TRUE(turn.error);
    EXPECT_EQ(turn.error->display(), "maximum tool iterations reached: 1");
    EXPECT_EQ(turn.names().back(), "ToolResult");
    EXPECT_EQ(std::ranges::count(turn.names(), "IterationStarted"), 1);
    EXPECT_EQ(provider->request_count(), 1u);

    // The limit matters only when another iteration is needed. A reply without calls ends the turn
    // inside iteration 1, so the same limit gives a normal finish.
    auto single = std::make_shared<ScriptedProvider>(std::vector{reply_text("ok")});
    auto session2 = make_session([] {
        auto c = test_config();
        c.max_iterations = 1;
        return c;
    }());
    auto finished = drain(*start_turn_stream(session2, single, echo_registry(), "go"));
    EXPECT_FALSE(finished.error);
    EXPECT_EQ(finished.names().back(), "TurnFinished");
}

// A turn that is cancelled beforehand still announces itself with TurnStarted and User, then ends
// in the error before any request reaches the provider.
TEST(TurnLoop, CancelledBeforeTheTurn) {
    auto provider = std::make_shared<ScriptedProvider>(std::vector{reply_text("never")});
    auto session = make_session();
    session.config.cancellation.cancel();
    auto turn = drain(*start_turn_stream(session, provider, echo_registry(), "go"));
    EXPECT_EQ(turn.names(), (Names{"TurnStarted", "User"}));
    ASSERT_TRUE(turn.error);
    EXPECT_EQ(turn.error->display(), "cancelled");
    EXPECT_EQ(provider->request_count(), 0u);
}

// The delta already shown stays shown; the cancellation follows it as the one
// error item, and no reply enters the history.
TEST(TurnLoop, CancelDuringModelCallGivesOneCancelledItem) {
    // The script holds one delta and no finished event, so no reply can be completed and the
    // cancellation decides how the turn ends.
    auto provider = std::make_shared<ScriptedProvider>(std::vector{
        test::Script{{provider::ProviderEvent::started(), provider::ProviderEvent::text_delta("x")}, true}});
    auto session = make_session();
    // A copy of the token shares its state with the session's, which lets the other thread cancel
    // the turn without touching the session.
    auto token = session.config.cancellation;
    // Declared before the canceller so that it outlives the thread, which joins in its destructor.
    // It is fulfilled once, by the script's single text delta; a second delta would make set_value
    // throw.
    std::promise<void> delta_seen;
    std::jthread canceller([token, seen = delta_seen.get_future()] {
        seen.wait_for(10s);  // bounded: a failed assertion must not hang the test
        // Most often the turn is blocked in the stream read by now; either way it ends the same.
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    auto stream = start_turn_stream(session, provider, echo_registry(), "go");
    test::Drained turn;
    // Pulled by hand instead of through drain, because the canceller has to be signalled when the
    // delta arrives. The loop goes on after the error so that an item following it would be
    // caught.
    while (auto item = stream->next()) {
        ASSERT_FALSE(turn.error) << "an item followed the error";
        if (!*item) {
            turn.error = std::move(item->error());
            continue;
        }
        if (std::holds_alternative<event::AssistantDelta>(**item)) delta_seen.set_value();
        turn.events.push_back(std::move(**item));
    }
    ASSERT_TRUE(turn.error);
    EXPECT_TRUE(turn.error->is<AgentError::Cancelled>());
    EXPECT_EQ(turn.names(), (Names{"TurnStarted", "User", "IterationStarted", "ProviderRequest", "AssistantDelta"}));
    EXPECT_EQ(session.messages.back().role, Role::User);
}

// A provider stream that hands out item n+1 only after the test has taken delta n from the turn.
struct Lockstep {
    std::mutex mutex;
    std::condition_variable changed;
    // Number of the last delta the test has received, counted from 1 and guarded by mutex.
    int taken = 0;
    bool waited_too_long = false;

    // Bounded, so a turn that collects the reply before handing it out fails instead of hanging.
    void wait_for(int n) {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so a delta taken earlier is not missed and
        // wait_for(0) returns at once. A timeout sets the flag and lets the stream go on, which
        // leaves the test to report it at the end.
        if (!changed.wait_for(lock, 10s, [&] { return taken >= n; })) waited_too_long = true;
    }
    void took(int n) {
        std::lock_guard lock(mutex);
        taken = n;
        changed.notify_all();
    }
};

TEST(TurnLoop, DeltasReachTheConsumerAsTheyArrive) {
    Lockstep lockstep;
    class GatedProvider final : public provider::ModelProvider {
    public:
        // Keeps a reference, so the Lockstep must outlive the provider and its streams; the test
        // declares it first for that reason.
        explicit GatedProvider(Lockstep& lockstep) : lockstep_(lockstep) {}
        // The turn is expected to go through stream(), so this returns an error that cannot be
        // mistaken for a reply.
        Result<provider::ChatResponse> complete(provider::ChatRequest, std::stop_token) const override {
            return std::unexpected(AgentError(ProviderError::other("unused")));
        }
        provider::ProviderStream stream(provider::ChatRequest) const override {
            using provider::ProviderEvent;
            // A local alias lets the lambda capture the Lockstep itself and not this, so the
            // stream does not depend on the provider object staying alive.
            auto& lockstep = lockstep_;
            // The queue and the counter sit behind shared pointers because the lambda is not
            // mutable yet has to change both on each pull.
            auto items = std::make_shared<std::deque<provider::ProviderItem>>(std::deque<provider::ProviderItem>{
                ProviderEvent::reasoning_delta("hmm"), ProviderEvent::text_delta("one"),
                ProviderEvent::text_delta("two"), ProviderEvent::finished(std::nullopt, StopReason::EndTurn, {})});
            auto sent = std::make_shared<int>(0);
            return std::make_unique<async::FunctionStream<provider::ProviderItem>>(
                [&lockstep, items, sent](std::stop_token) -> std::optional<provider::ProviderItem> {
                    // Must come before the wait. After the fourth item sent is 4 while the test
                    // takes only three deltas, so waiting first would run into the timeout at the
                    // normal end of the stream.
                    if (items->empty()) return std::nullopt;
                    // With sent at 0 the first item goes out freely. "one" then waits until "hmm"
                    // has been taken, "two" until "one" has, and the finished event until all
                    // three have. A turn that gathered the reply first would stall at the second
                    // item.
                    lockstep.wait_for(*sent);
                    ++*sent;
                    auto item = std::move(items->front());
                    items->pop_front();
                    return item;
                });
        }
        std::uint64_t count_tokens(std::string_view text) const override { return text.size(); }

    private:
        Lockstep& lockstep_;
    };
    auto provider = std::make_shared<GatedProvider>(lockstep);
    auto session = make_session();
    auto stream = start_turn_stream(session, provider, echo_registry(), "go");
    Names names;
    int deltas = 0;
    while (auto item = stream->next()) {
        ASSERT_TRUE(*item) << item->error().display();
        names.emplace_back(turn_event_name(**item));
        // The suffix matches both ThinkingDelta and AssistantDelta, so the count runs 1, 2, 3 in
        // step with the provider's items.
        if (names.back().ends_with("Delta")) lockstep.took(++deltas);
    }
    EXPECT_FALSE(lockstep.waited_too_long);
    EXPECT_EQ(names, (Names{"TurnStarted", "User", "IterationStarted", "ProviderRequest", "ThinkingDelta",
                            "AssistantDelta", "AssistantDelta", "Assistant", "TurnFinished"}));
    // The two text deltas are joined as they came, and the reasoning "hmm" is not part of the
    // message's text.
    EXPECT_EQ(session.messages.back().text(), "onetwo");
}

// Each attempt's deltas go out as they come, with the retry between them; the
// history gets the last attempt's reply, or nothing when the call fails.
TEST(TurnLoop, RetriedCallKeepsEarlierDeltas) {
    // An attempt that shows some text and then breaks off with a 503, which the turn answers with
    // a retry as long as the policy allows one.
    auto failing = [](std::string text) {
        return test::Script{{provider::ProviderEvent::started(), provider::ProviderEvent::text_delta(std::move(text)),
                             std::unexpected(AgentError(ProviderError::http(503, "busy")))}};
    };
    struct Case {
        std::vector<test::Script> scripts;
        Names tail;  // the events after ProviderRequest
        // Expected display text of the turn's error, or empty when the turn should succeed.
        std::optional<std::string> error;
        // Text of the last history message: the successful reply, or the user's own "go" when both
        // attempts failed and no reply was stored.
        std::string history_tail;
        std::string first_delta;
    };
    const Case cases[] = {
        {{failing("par"), reply_text("whole")},
         {"AssistantDelta", "ProviderRetry", "AssistantDelta", "Assistant", "TurnFinished"},
         std::nullopt,
         "whole",
         "par"},
        {{failing("a"), failing("b")},
         {"AssistantDelta", "ProviderRetry", "AssistantDelta"},
         "provider retries exhausted after 2 attempts: provider error: HTTP 503: busy",
         "go",
         "a"},
    };
    for (const auto& c : cases) {
        auto provider = std::make_shared<ScriptedProvider>(c.scripts);
        auto config = test_config();
        // One retry means two attempts, which is the number the exhausted error reports.
        config.retry_policy.max_retries = 1;
        auto session = make_session(std::move(config));
        auto turn = drain(*start_turn_stream(session, provider, echo_registry(), "go"));
        auto names = turn.names();
        // Guards the begin() + 4 below. The four skipped events are TurnStarted, User,
        // IterationStarted and ProviderRequest; a retry shows up as ProviderRetry, not as a second
        // ProviderRequest.
        ASSERT_GE(names.size(), 4u);
        EXPECT_EQ(Names(names.begin() + 4, names.end()), c.tail);
        EXPECT_EQ(turn.error ? std::optional(turn.error->display()) : std::nullopt, c.error);
        EXPECT_EQ(session.messages.back().text(), c.history_tail);
        // The failed attempt's text is still the first delta, so a consumer has to expect text
        // that the final reply does not contain.
        EXPECT_EQ(std::get<event::AssistantDelta>(turn.events[4]).text, c.first_delta);
    }
}

// Cancelling while a tool runs ends the turn with the error item. The assistant message with its
// calls is already in the history by then, but no results are.
TEST(TurnLoop, CancelDuringToolPhaseThenNextTurnRepairs) {
    BlockingTool blocking;
    tool::ToolRegistry registry;
    ASSERT_TRUE(tool::register_tool(registry, blocking.tool));
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector{reply_calls({call("w1", "Wait"), call("w2", "Wait")}), reply_text("after")});
    auto session = make_session();
    auto token = session.config.cancellation;
    auto started = blocking.started->get_future();
    // Waits until the tool is really running, so the cancellation falls in the tool phase and not
    // in the model call before it.
    std::jthread canceller([&] {
        started.wait();
        token.cancel();
    });
    auto turn = drain(*start_turn_stream(session, provider, registry, "go"));
    ASSERT_TRUE(turn.error);
    EXPECT_EQ(turn.error->display(), "cancelled");
    // An abandoned tool phase reports nothing, not even the ToolCall of the call that had started.
    EXPECT_EQ(std::ranges::count(turn.names(), "ToolCall"), 0);
    EXPECT_EQ(std::ranges::count(turn.names(), "ToolResult"), 0);
    EXPECT_EQ(session.messages.back().role, Role::Assistant);
}

TEST(TurnLoop, InterruptMidToolPhaseYieldsNothingAndNextTurnRepairsHistory) {
    BlockingTool blocking;
    tool::ToolRegistry registry;
    ASSERT_TRUE(tool::register_tool(registry, blocking.tool));
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector{reply_calls({call("w1", "Wait"), call("w2", "Wait")}), reply_text("after")});
    auto session = make_session();
    {
        auto stream = start_turn_stream(session, provider, registry, "go");
        auto started = blocking.started->get_future();
        // Declared after the stream, so it is joined before the stream it refers to is destroyed.
        std::jthread interrupter([&] {
            started.wait();
            stream->interrupt();
        });
        Names names;
        // Unlike a cancellation, an interrupt ends the stream without an error item: next() simply
        // returns nothing.
        while (auto item = stream->next()) {
            ASSERT_TRUE(*item) << item->error().display();
            names.emplace_back(turn_event_name(**item));
        }
        EXPECT_EQ(names.back(), "Assistant");
    }
    ASSERT_EQ(session.messages.back().role, Role::Assistant);

    // The same session goes on with two unanswered calls at the end of its history. The new turn
    // first adds results for them and then the user's text.
    auto turn = drain(*start_turn_stream(session, provider, registry, "again"));
    ASSERT_FALSE(turn.error) << turn.error->display();
    // System prompt, "go", the reply with two calls, the repair, "again" and the final reply.
    ASSERT_EQ(session.messages.size(), 6u);
    const auto& repair = session.messages[3];
    EXPECT_EQ(repair.role, Role::Tool);
    ASSERT_EQ(repair.blocks.size(), 2u);
    const nlohmann::json cancelled = {
        {"error",
         {{"kind", "cancelled"}, {"message", "Tool execution was interrupted before a result was recorded."}}}};
    EXPECT_EQ(std::get<ToolResult>(repair.blocks[0]), (ToolResult{"w1", "Wait", cancelled, true}));
    EXPECT_EQ(std::get<ToolResult>(repair.blocks[1]), (ToolResult{"w2", "Wait", cancelled, true}));
    EXPECT_EQ(session.messages[4], Message::user("again"));
    // The interrupted turn used up id 1.
    EXPECT_EQ(std::get<event::TurnStarted>(turn.events[0]).turn_id, 2u);
    // The repair is done before the first iteration is announced, so it is counted: system prompt,
    // "go", reply, repair and "again" make 5.
    EXPECT_EQ(std::get<event::IterationStarted>(turn.events[2]), (event::IterationStarted{1, 5}));
}

// Dropping the turn while its reply's events are being handed over leaves
// the session as the consumer last saw it.
TEST(TurnLoop, DroppedBeforeTheAssistantEventKeepsNoReply) {
    TokenUsage usage{10, 5, 15, std::nullopt, std::nullopt, std::nullopt};
    struct Case {
        std::string stop_after;
        std::uint64_t input_tokens;
    };
    // Usage is added to the metrics by the time its event goes out, while the reply enters the
    // history later. Stopping at the first delta therefore leaves 0 input tokens, and stopping at
    // ProviderUsage leaves 10, both without a reply.
    for (const Case& c : {Case{"AssistantDelta", 0}, Case{"ProviderUsage", 10}}) {
        auto provider = std::make_shared<ScriptedProvider>();
        provider->add({{provider::ProviderEvent::text_delta("hel"), provider::ProviderEvent::text_delta("lo"),
                        provider::ProviderEvent::finished(usage, StopReason::EndTurn, std::nullopt)}});
        auto session = make_session();
        {
            // The enclosing block destroys the stream right after the break, which is what drops
            // the turn.
            auto stream = start_turn_stream(session, provider, echo_registry(), "go");
            while (auto item = stream->next()) {
                ASSERT_TRUE(*item) << item->error().display();
                if (turn_event_name(**item) == c.stop_after) break;
            }
        }
        EXPECT_EQ(session.messages.back(), Message::user("go")) << c.stop_after;
        EXPECT_EQ(session.metrics->input_tokens, c.input_tokens) << c.stop_after;
    }
}

// The reply leaves the turn in its events without a copy: the buffer its one delta carried
// is lent to Assistant and TurnFinished and ends in the history, also when the turn is
// dropped right after one of them.
TEST(TurnLoop, ReplyTextGoesOutSharedAndEndsInTheHistory) {
    // Long enough to live on the heap. A short string may be stored inside the string object, and
    // then its address would change on a move even though nothing was copied wrongly.
    const std::string text(4096, 'x');
    for (const std::string stop_after : {"Assistant", "TurnFinished", ""}) {
        auto provider = std::make_shared<ScriptedProvider>();
        provider->add({{provider::ProviderEvent::text_delta(text),
                        provider::ProviderEvent::finished(std::nullopt, StopReason::EndTurn, std::nullopt)}});
        auto session = make_session();
        std::vector<const char*> buffers;
        {
            auto stream = start_turn_stream(session, provider, echo_registry(), "go");
            while (auto item = stream->next()) {
                ASSERT_TRUE(*item) << item->error().display();
                // Bound by reference, so the addresses recorded below belong to the event the turn
                // handed out.
                const TurnEvent& event = **item;
                if (const auto* delta = std::get_if<event::AssistantDelta>(&event))
                    buffers.push_back(delta->text.str().data());
                if (const auto* reply = std::get_if<event::Assistant>(&event))
                    buffers.push_back(std::get<TextBlock>(reply->message->blocks.at(0)).text.data());
                if (const auto* finished = std::get_if<event::TurnFinished>(&event))
                    buffers.push_back(finished->final_text.str().data());
                // The item goes out of scope on the break, before the stream does, so the event is
                // gone when the turn is dropped.
                if (turn_event_name(event) == stop_after) break;
            }
        }
        const Message& last = session.messages.back();
        ASSERT_EQ(last, Message::assistant(text)) << stop_after;
        // The delta and Assistant give two buffers; reaching TurnFinished adds the third.
        EXPECT_EQ(buffers.size(), stop_after == "Assistant" ? 2u : 3u);
        // EXPECT_EQ on const char pointers compares addresses, not characters, so this passes only
        // if each event showed the very buffer that the history now owns.
        for (const char* buffer : buffers)
            EXPECT_EQ(buffer, std::get<TextBlock>(last.blocks[0]).text.data()) << stop_after;
    }
}

// Creating and dropping a stream leaves no trace: the user message, the turn id and the request
// all wait for the first next().
TEST(TurnLoop, NothingRunsBeforeTheFirstPull) {
    auto provider = std::make_shared<ScriptedProvider>(std::vector{reply_text("x")});
    auto session = make_session();
    const auto before = session.messages;
    { auto stream = start_turn_stream(session, provider, echo_registry(), "go"); }
    EXPECT_EQ(session.messages, before);
    EXPECT_EQ(session.next_turn_id, 1u);
    EXPECT_EQ(provider->request_count(), 0u);
}

TEST(TurnLoop, HintsFollowStuckCounterAndToolErrors) {
    auto failing = tool::fake_tool("Fail");
    // An error returned by a tool does not end the turn. It is recorded as a failed result, and
    // the next request asks for Recovery.
    failing->on_execute = [](nlohmann::json, tool::ToolContext) -> Result<nlohmann::json> {
        return std::unexpected(AgentError::tool_execution("Fail", "nope"));
    };
    auto registry = echo_registry();
    ASSERT_TRUE(tool::register_tool(registry, failing));
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector{reply_calls({call("1")}), reply_calls({call("2")}), reply_calls({call("3")}),
                    reply_calls({call("4", "Fail")}), reply_calls({call("5")}, "with text"), reply_text("end")});
    auto session = make_session();
    auto turn = drain(*start_turn_stream(session, provider, registry, "go"));
    ASSERT_FALSE(turn.error) << turn.error->display();
    using H = provider::ReasoningHint;
    std::vector<std::optional<H>> hints;
    for (const auto& r : provider->requests()) hints.push_back(r.hint);
    // The fourth request returns to Thinking after three replies in a row that held calls but no
    // text. The fifth follows the failed tool. The sixth is back to Execution, since reply 5
    // brought text and its tool succeeded.
    EXPECT_EQ(hints, (std::vector<std::optional<H>>{H::Thinking, H::Execution, H::Execution, H::Thinking, H::Recovery,
                                                    H::Execution}));
    EXPECT_EQ(session.metrics->tool_errors, 1u);
}

TEST(TurnLoop, ToolDefinitionsSortedAndReplyWithoutCalls) {
    tool::ToolRegistry registry;
    // Registered out of order on purpose, so the sorted list in the request cannot come from
    // registration order.
    for (auto name : {"Zeta", "Alpha", "Mid"}) ASSERT_TRUE(tool::register_tool(registry, tool::fake_tool(name)));
    auto provider = std::make_shared<ScriptedProvider>(std::vector{
        test::Script{{provider::ProviderEvent::reasoning_delta("only thinking"),
                      provider::ProviderEvent::finished(std::nullopt, StopReason::ToolUse, std::nullopt)}}});
    auto session = make_session();
    auto turn = drain(*start_turn_stream(session, provider, registry, "go"));
    ASSERT_FALSE(turn.error);
    // The stop reason says ToolUse, but the reply holds no calls, so the turn finishes instead of
    // starting another iteration. The reason is passed on unchanged, and the reasoning does not
    // count as final text.
    EXPECT_EQ(std::get<event::TurnFinished>(turn.events.back()), (event::TurnFinished{StopReason::ToolUse, ""}));
    std::vector<std::string> names;
    const auto requests = provider->requests();
    for (const auto& d : requests[0].tools) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Mid", "Zeta"}));
}

// A section that counts its renders.
class CountingSection final : public prompt::PromptSection {
public:
    explicit CountingSection(std::shared_ptr<std::atomic<int>> renders) : renders_(std::move(renders)) {}
    std::string name() const override { return "counting"; }
    // The count is part of the text, so a second render would show up as "rendered 2" in a
    // request. The method is const, hence the counter behind a pointer, which also lets the test
    // read it after the section has moved into the assembly.
    std::string render(const prompt::RenderContext&) const override {
        ++*renders_;
        return "rendered " + std::to_string(renders_->load());
    }

private:
    std::shared_ptr<std::atomic<int>> renders_;
};

TEST(TurnLoop, PromptRenderedOncePerSession) {
    trace::CaptureSink sink;
    auto renders = std::make_shared<std::atomic<int>>(0);
    auto assembly = std::make_shared<prompt::PromptAssembly>();
    assembly->append(std::make_unique<CountingSection>(renders));
    auto config = test_config();
    // Without a fixed prompt the session has to take its prompt from the assembly.
    config.system_prompt.reset();
    config.prompt_assembly = assembly;
    auto session = make_session(std::move(config));
    // Creating the session does not render the prompt; the history is empty until the first turn
    // builds it.
    EXPECT_TRUE(session.messages.empty());
    auto provider = std::make_shared<ScriptedProvider>(std::vector{reply_text("one"), reply_text("two")});
    ASSERT_FALSE(drain(*start_turn_stream(session, provider, echo_registry(), "a")).error);
    ASSERT_FALSE(drain(*start_turn_stream(session, provider, echo_registry(), "b")).error);
    EXPECT_EQ(renders->load(), 1);
    const auto requests = provider->requests();
    EXPECT_EQ(requests[0].system_prompt, "rendered 1");
    EXPECT_EQ(requests[1].system_prompt, "rendered 1");
    // Matches the trace message by its text, so rewording that message means changing it here too.
    EXPECT_EQ(sink.count("built system prompt"), 1u);
}

// With neither a prompt nor an assembly in the config, the session holds an assembly after its
// first turn, and the request carries a prompt rendered from it.
TEST(TurnLoop, DefaultAssemblyBuiltWhenNoPromptIsConfigured) {
    auto config = test_config();
    config.system_prompt.reset();
    auto session = make_session(std::move(config));
    auto provider = std::make_shared<ScriptedProvider>(std::vector{reply_text("ok")});
    ASSERT_FALSE(drain(*start_turn_stream(session, provider, echo_registry(), "a")).error);
    ASSERT_TRUE(session.config.prompt_assembly);
    const auto requests = provider->requests();
    const auto prompt = requests[0].system_prompt;
    ASSERT_TRUE(prompt);
    // Compares just the first 20 characters of the identity text, so the rest of the prompt can
    // change without breaking the test.
    EXPECT_NE(prompt->find(prompt::identity_text().substr(0, 20)), std::string::npos);
}

}  // namespace
}  // namespace orvik::runtime
