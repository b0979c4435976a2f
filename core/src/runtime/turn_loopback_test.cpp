// A whole turn against the DeepSeek client talking to a scripted loopback server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "compaction/summary.hpp"
#include "provider/deepseek/client.hpp"
#include "support/loopback_server.hpp"
#include "support/runtime/fakes.hpp"
#include "support/sse_script.hpp"
#include "support/tool/fake_tool.hpp"

namespace orvik::runtime {
namespace {

namespace sse = orvik::test::sse;
using orvik::test::LoopbackServer;
using orvik::test::ScriptedResponse;

// "Echo" answers {"echo": its "text" argument}.
bool register_echo(tool::ToolRegistry& registry) {
    auto echo = tool::fake_tool("Echo");
    echo->on_execute = [](nlohmann::json args, tool::ToolContext) -> Result<nlohmann::json> {
        return nlohmann::json{{"echo", args.value("text", "")}};
    };
    return bool(tool::register_tool(registry, echo));
}

TEST(TurnLoopback, TextReasoningTwoToolCallsFinalText) {
    LoopbackServer server;
    const std::string first = sse::Body()
                                  .reasoning("Need the files.")
                                  .text("Looking.")
                                  .tool_call(0, "call_0", "Echo", R"({"text":)")
                                  .tool_call(0, std::nullopt, std::nullopt, R"("a"})")
                                  .tool_call(1, "call_1", "Echo", R"({"text":"b"})")
                                  .finish("tool_calls")
                                  .usage(120, 85, 205)
                                  .done()
                                  .str();
    const std::string second = sse::Body().text("Both ").text("done.").finish("stop").usage(300, 10, 310).done().str();
    server.enqueue(ScriptedResponse::sse(sse::split_every(first, 61)));
    server.enqueue(ScriptedResponse::sse({second}));

    auto provider = std::make_shared<deepseek::DeepSeekClient>(
        deepseek::DeepSeekConfig{"sk-test", "deepseek-v4-flash", server.base_url()});
    tool::ToolRegistry registry;
    ASSERT_TRUE(register_echo(registry));

    auto session = test::make_session();
    auto turn = test::drain(*start_turn_stream(session, provider, registry, "echo twice"));
    ASSERT_FALSE(turn.error) << turn.error->display();
    EXPECT_EQ(turn.names(),
              (std::vector<std::string>{
                  "TurnStarted",    "User",           "IterationStarted", "ProviderRequest",  "ThinkingDelta",
                  "AssistantDelta", "ProviderUsage",  "Assistant",        "ToolCall",         "ToolCompleted",
                  "ToolCall",       "ToolCompleted",  "ToolResult",       "IterationStarted", "ProviderRequest",
                  "AssistantDelta", "AssistantDelta", "ProviderUsage",    "Assistant",        "TurnFinished"}));
    const Message& reply = std::get<event::Assistant>(turn.events[7]).message;
    const auto calls = std::vector<ContentBlock>(reply.blocks.end() - 2, reply.blocks.end());
    EXPECT_EQ(calls, (std::vector<ContentBlock>{ToolCall{"call_0", "Echo", {{"text", "a"}}},
                                                ToolCall{"call_1", "Echo", {{"text", "b"}}}}));
    const auto& results = std::get<event::ToolResult>(turn.events[12]).message;
    EXPECT_EQ(std::get<ToolResult>(results.blocks[0]).content, (nlohmann::json{{"echo", "a"}}));
    EXPECT_EQ(std::get<ToolResult>(results.blocks[1]).content, (nlohmann::json{{"echo", "b"}}));
    EXPECT_EQ(std::get<event::TurnFinished>(turn.events.back()),
              (event::TurnFinished{StopReason::EndTurn, "Both done."}));
    EXPECT_EQ(session.metrics->input_tokens, 420u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto body = nlohmann::json::parse(requests[1].body);
    ASSERT_TRUE(body.contains("messages"));
    // The second request carries the tool results back to the model.
    EXPECT_NE(requests[1].body.find("call_1"), std::string::npos);
    EXPECT_NE(requests[1].body.find("You are a test."), std::string::npos);
}

// The delta the server sent is shown at once; interrupting the turn while it
// waits for more closes the request and keeps the reply out of the history.
TEST(TurnLoopback, InterruptDuringStreamClosesTheRequest) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::sse({sse::Body().text("first").str()}).ended(orvik::test::Ending::Hold));
    auto provider = std::make_shared<deepseek::DeepSeekClient>(
        deepseek::DeepSeekConfig{"sk-test", "deepseek-v4-flash", server.base_url()});
    auto session = test::make_session();
    auto stream = start_turn_stream(session, provider, {}, "hang");
    std::promise<void> delta_seen;
    std::jthread interrupter([&, seen = delta_seen.get_future()] {
        seen.wait_for(std::chrono::seconds(10));  // bounded: a failed assertion must not hang the test
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stream->interrupt();
    });
    std::vector<std::string> names;
    while (auto item = stream->next()) {
        ASSERT_TRUE(*item);
        names.emplace_back(turn_event_name(**item));
        if (const auto* delta = std::get_if<event::AssistantDelta>(&**item)) {
            EXPECT_EQ(delta->text, "first");
            delta_seen.set_value();
        }
    }
    EXPECT_EQ(names.back(), "AssistantDelta");
    EXPECT_TRUE(server.wait_for_client_close());
    EXPECT_EQ(session.messages.back(), Message::user("hang"));
}

std::shared_ptr<deepseek::DeepSeekClient> client_for(const LoopbackServer& server) {
    return std::make_shared<deepseek::DeepSeekClient>(
        deepseek::DeepSeekConfig{"sk-test", "deepseek-v4-flash", server.base_url()});
}

std::string ok_reply() { return sse::Body().text("ok").finish("stop").usage(10, 1).done().str(); }

// A service's Retry-After sets the wait when it is longer than the back-off; one
// too long for a retry fails the call at once, naming the wait.
TEST(TurnLoopback, RetriesWaitAsLongAsTheServiceAsks) {
    const struct {
        const char* name;
        int status;
        std::string retry_after;
        std::optional<std::uint64_t> delay_ms;  // of the one retry; none: the turn fails at once
        std::string error = "";
    } cases[] = {
        {"longer than the back-off", 429, "1", 1000},
        {"shorter than the back-off", 503, "0", 500},
        {"not a number or date", 429, "soon", 500},
        {"too long", 429, "3600", std::nullopt,
         "provider error: HTTP 429: DeepSeek rate limit reached: slow down; the service asked to wait 3600 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.enqueue(ScriptedResponse::json(c.status, {{"error", {{"message", "slow down"}}}})
                           .header("Retry-After", c.retry_after));
        server.enqueue(ScriptedResponse::sse({ok_reply()}));
        auto config = test::test_config();
        auto clock = std::make_shared<test::RecordingClock>();
        config.clock = clock;
        auto session = test::make_session(std::move(config));
        auto turn = test::drain(*start_turn_stream(session, client_for(server), {}, "hi"));
        std::vector<event::ProviderRetry> retries;
        for (const auto& e : turn.events)
            if (const auto* r = std::get_if<event::ProviderRetry>(&e)) retries.push_back(*r);
        if (c.delay_ms) {
            ASSERT_FALSE(turn.error) << turn.error->display();
            ASSERT_EQ(retries.size(), 1u);
            EXPECT_EQ(retries[0].delay_ms, *c.delay_ms);
            EXPECT_EQ(retries[0].cause, fmt::format("HTTP {}", c.status));
            EXPECT_EQ(clock->delays, std::vector<std::uint64_t>{*c.delay_ms}) << "the wait taken";
            EXPECT_EQ(server.request_count(), 2u);
        } else {
            ASSERT_TRUE(turn.error);
            EXPECT_EQ(turn.error->display(), c.error);
            EXPECT_TRUE(retries.empty());
            EXPECT_EQ(server.request_count(), 1u);
        }
    }
}

// A reply that stops before its finish is no success: the turn fails with the
// cut text shown but kept out of the history, and it is not sent again.
TEST(TurnLoopback, ACutOffReplyFailsTheTurn) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::sse({sse::Body().text("The fix is to").str()}));
    server.enqueue(ScriptedResponse::sse({ok_reply()}));
    auto session = test::make_session();
    auto turn = test::drain(*start_turn_stream(session, client_for(server), {}, "fix it"));
    ASSERT_TRUE(turn.error);
    EXPECT_EQ(turn.error->display(), "provider error: stream ended unexpectedly");
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(session.messages.back(), Message::user("fix it"));
}

// Two calls of one reply with one id both run, and the next request holds one
// result per id, as a strict service demands; a later reply's repeat of an id
// is renamed too, so no two calls of the client share one.
TEST(TurnLoopback, CallsRepeatingAnIdWithinAReplyGetIdsOfTheirOwn) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::sse({sse::Body()
                                              .tool_call(0, "call_0", "Echo", R"({"text":"a"})")
                                              .tool_call(1, "call_0", "Echo", R"({"text":"b"})")
                                              .finish("tool_calls")
                                              .done()
                                              .str()}));
    // The next reply numbers its calls from call_0 again, as some services do.
    server.enqueue(ScriptedResponse::sse(
        {sse::Body().tool_call(0, "call_0", "Echo", R"({"text":"c"})").finish("tool_calls").done().str()}));
    server.enqueue(ScriptedResponse::sse({ok_reply()}));
    tool::ToolRegistry registry;
    ASSERT_TRUE(register_echo(registry));
    auto session = test::make_session();
    auto turn = test::drain(*start_turn_stream(session, client_for(server), registry, "echo"));
    ASSERT_FALSE(turn.error) << turn.error->display();
    EXPECT_TRUE(server.faulty_chat_requests().empty()) << server.faulty_chat_requests().front();
    ASSERT_EQ(server.request_count(), 3u);
    const auto messages = nlohmann::json::parse(server.requests()[2].body)["messages"];
    std::vector<std::string> answered;
    for (const auto& m : messages)
        if (m["role"] == "tool") answered.push_back(m["tool_call_id"].get<std::string>() + "=" + m["content"].get<std::string>());
    EXPECT_EQ(answered, (std::vector<std::string>{R"(call_0={"echo":"a"})", R"(call_0-2={"echo":"b"})",
                                                  R"(call_0-3={"echo":"c"})"}));
}

// A summary request the service accepted and never answered hung the turn for
// good: each attempt now ends at the stall limit, and after the retries of a
// turn's request the turn fails.
TEST(TurnLoopback, ASilentSummaryRequestFailsTheTurnAfterTheRetries) {
    using namespace std::chrono_literals;
    LoopbackServer server;
    ScriptedResponse silent = ScriptedResponse::json(200, nlohmann::json::object());
    silent.pause_before_headers = 2s;
    for (int i = 0; i < 4; ++i) server.enqueue(silent);
    deepseek::DeepSeekConfig settings{"sk-test", "deepseek-v4-flash", server.base_url()};
    settings.stall_timeout = 200ms;
    auto provider = std::make_shared<deepseek::DeepSeekClient>(settings);
    auto config = test::test_config();
    config.retry_policy = RetryPolicy{3, 1, 1};
    config.compaction_strategy = std::make_shared<const compaction::SummaryCompaction>(100, 2);
    auto session = test::make_session(std::move(config));
    for (int i = 0; i < 6; ++i) session.messages.push_back(Message::user(std::string(1000, 'x')));
    tool::ToolRegistry registry;

    auto turn = test::drain(*start_turn_stream(session, provider, registry, "go"));
    ASSERT_TRUE(turn.error);
    EXPECT_EQ(turn.error->display(), "provider error: timeout");
    EXPECT_EQ(server.requests().size(), 4u);
    for (const auto& request : server.requests())
        EXPECT_FALSE(nlohmann::json::parse(request.body).contains("stream")) << "only summary requests";
}

}  // namespace
}  // namespace orvik::runtime
