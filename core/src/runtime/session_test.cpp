// AgentSession: creation, identifiers, notices, dangling-call repair and the closed input queue.
#include "runtime/session.hpp"

#include <gtest/gtest.h>

#include "prompt/assembly.hpp"
#include "support/runtime/fakes.hpp"

namespace orvik::runtime {
namespace {

// Covers how a session is created, numbered and repaired, then runs two turns on one session to
// show how queued input reaches the model. Sessions come from shared test helpers whose default
// history holds one system prompt, so message counts below start from one. The id tests compare
// neighbouring sequence numbers and need no other session to be created in between.
TEST(AgentSession, IdsAdvanceByOne) {
    auto a = test::make_session();
    auto b = test::make_session();
    auto last_number = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_TRUE(a.session_id.starts_with("session-"));
    EXPECT_EQ(last_number(b.session_id), last_number(a.session_id) + 1);
    EXPECT_NE(a.session_id.find("-" + std::to_string(::getpid()) + "-"), std::string::npos);
}

TEST(AgentSession, InvalidConfigurationLeavesNoSessionAndKeepsTheCounter) {
    auto before = test::make_session();
    auto config = test::test_config();
    // Zero iterations is refused by validation, which makes create fail before it draws a number.
    config.max_iterations = 0;
    auto failed = AgentSession::create(std::move(config));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "configuration error: max_iterations must be greater than 0");
    auto after = test::make_session();
    auto last_number = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    // A difference of one, not two, shows that the failed create left the counter alone.
    EXPECT_EQ(last_number(after.session_id), last_number(before.session_id) + 1);
}

TEST(AgentSession, InitialHistory) {
    auto with_prompt = test::make_session();
    EXPECT_EQ(with_prompt.messages, (std::vector<Message>{Message::system("You are a test.")}));
    auto config = test::test_config();
    // The assembly takes precedence over a configured system prompt, so no system message is
    // seeded.
    config.prompt_assembly = std::make_shared<prompt::PromptAssembly>();
    auto with_assembly = test::make_session(std::move(config));
    EXPECT_TRUE(with_assembly.messages.empty());
    EXPECT_EQ(with_assembly.next_turn_id, 1u);
    EXPECT_EQ(with_assembly.metrics->turns, 0u);
    EXPECT_FALSE(with_assembly.cached_system_prompt);
}

TEST(AgentSession, PushNoticeAppendsOneSystemMessage) {
    auto session = test::make_session();
    session.push_notice(notice::Compacted{"char_budget"});
    // The seeded system prompt plus the notice.
    ASSERT_EQ(session.messages.size(), 2u);
    EXPECT_EQ(session.messages.back(),
              Message::system("<system-reminder>\nPrior messages were compacted (reason: char_budget). Some context "
                              "may have been summarized.\n</system-reminder>"));
}

TEST(AgentSession, CloseDanglingToolCalls) {
    const nlohmann::json cancelled = {
        {"error",
         {{"kind", "cancelled"}, {"message", "Tool execution was interrupted before a result was recorded."}}}};
    // Two calls in one assistant message are answered by a single results message, in call order:
    // system prompt, assistant and results make three. The text block is skipped.
    auto session = test::make_session();
    session.messages.push_back(
        Message{Role::Assistant, {TextBlock{"x"}, ToolCall{"a", "Read", {}}, ToolCall{"b", "Glob", {}}}});
    session.close_dangling_tool_calls();
    ASSERT_EQ(session.messages.size(), 3u);
    EXPECT_EQ(session.messages.back(),
              Message::tool_results({{"a", "Read", cancelled, true}, {"b", "Glob", cancelled, true}}));
    // The history now ends in tool results, so a repeated repair changes nothing.
    session.close_dangling_tool_calls();
    EXPECT_EQ(session.messages.size(), 3u);

    auto plain = test::make_session();
    plain.messages.push_back(Message::assistant("no calls"));
    plain.close_dangling_tool_calls();
    EXPECT_EQ(plain.messages.size(), 2u);
    // An empty history must return before its last message is looked at.
    plain.messages.clear();
    plain.close_dangling_tool_calls();
    EXPECT_TRUE(plain.messages.empty());
}

TEST(AgentSession, ClosedInputQueueIsEmptyAndClosed) {
    auto queue = closed_input_queue();
    EXPECT_TRUE(queue->is_closed());
    EXPECT_FALSE(queue->try_pop());
    EXPECT_FALSE(queue->send("late"));
}

TEST(TurnLoop, QueuedInputBecomesUserMessagesAndThinking) {
    auto provider =
        std::make_shared<test::ScriptedProvider>(std::vector{test::reply_text("first"), test::reply_text("second")});
    auto session = test::make_session();
    auto queue = std::make_shared<async::Queue<std::string>>();
    // Surrounding spaces are trimmed, and input of spaces alone is dropped: of these two entries
    // only "follow up" shows up as a User event, at index 4 after the one for "go".
    queue->send("  follow up  ");
    queue->send("   ");
    // The stream is a temporary that ends with this statement, which leaves the session free for
    // the second turn.
    auto turn = test::drain(*run_turn_stream(session, {}, provider, "go", queue));
    ASSERT_FALSE(turn.error);
    EXPECT_EQ(turn.names(), (std::vector<std::string>{"TurnStarted", "User", "IterationStarted", "ProviderRequest",
                                                      "User", "AssistantDelta", "Assistant", "TurnFinished"}));
    EXPECT_EQ(std::get<event::User>(turn.events[4]).message.get(), Message::user("follow up"));
    // Sent before the close, so it is still delivered: closing refuses new input but does not
    // discard what is waiting.
    queue->send("more");
    queue->close();
    auto second = test::drain(*run_turn_stream(session, {}, provider, "next", queue));
    ASSERT_FALSE(second.error);
    const auto requests = provider->requests();
    // One request per turn, so the queued "follow up" caused no extra request. In the second,
    // "more" comes last, after "next".
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].hint, provider::ReasoningHint::Thinking);
    EXPECT_EQ(requests[1].messages.back(), Message::user("more"));
}

}  // namespace
}  // namespace orvik::runtime
