// A whole turn against the DeepSeek client talking to a scripted loopback server.
#include <gtest/gtest.h>

#include <future>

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
    auto echo = tool::fake_tool("Echo");
    echo->on_execute = [](nlohmann::json args, tool::ToolContext) -> Result<nlohmann::json> {
        return nlohmann::json{{"echo", args.value("text", "")}};
    };
    ASSERT_TRUE(tool::register_tool(registry, echo));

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

}  // namespace
}  // namespace orvik::runtime
