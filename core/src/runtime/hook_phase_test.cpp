// The hook phase inside turns: selection, events, feedback messages and failures.
#include "runtime/hook_phase.hpp"

#include <gtest/gtest.h>

#include "support/runtime/fakes.hpp"

namespace orvik::runtime {
namespace {

// Answers each run with the same prepared outcome and keeps the context and message it was given,
// so tests can check what a hook sees.
class ScriptedHook final : public hooks::Hook {
public:
    ScriptedHook(std::string name, Result<std::optional<Message>> outcome)
        : name_(std::move(name)), outcome_(std::move(outcome)) {}
    // Mutable because run() is const in the hook interface, yet has to record its arguments.
    mutable std::vector<hooks::HookContext> contexts;
    mutable std::vector<Message> messages;
    std::string name() const override { return name_; }
    // Fixed, even though a test also registers such a hook for the stop phase; the events there
    // follow the phase given at registration.
    hooks::HookPhase phase() const override { return hooks::HookPhase::post_sampling(); }
    Result<std::optional<Message>> run(const hooks::HookContext& context, const Message& message,
                                       std::stop_token) const override {
        contexts.push_back(context);
        messages.push_back(message);
        // Returned as a copy, so one hook object can serve several registrations and runs.
        return outcome_;
    }

private:
    std::string name_;
    Result<std::optional<Message>> outcome_;
};

struct Fixture {
    // Declared before the session, since members are initialised in this order and the session's
    // initialiser reads it.
    std::shared_ptr<hooks::HookRegistry> registry = std::make_shared<hooks::HookRegistry>();
    AgentSession session = [this] {
        auto config = test::test_config();
        // The configuration shares the registry, so hooks registered after the session is built
        // still take effect.
        config.hooks = registry;
        return test::make_session(std::move(config));
    }();
};

TEST(HookPhase, NoHooksNoEvents) {
    auto provider = std::make_shared<test::ScriptedProvider>(std::vector{test::reply_text("hi")});
    auto session = test::make_session();
    auto turn = test::drain(*start_turn_stream(session, provider, {}, "go"));
    EXPECT_EQ(std::ranges::count(turn.names(), "HookStarted"), 0);
}

TEST(HookPhase, SilentPostSamplingAndEmittingStopHook) {
    Fixture f;
    // An empty optional is a success without a message, distinct from the error a failing hook
    // returns.
    auto silent = std::make_shared<ScriptedHook>("quiet", std::optional<Message>{});
    auto loud = std::make_shared<ScriptedHook>("loud", std::optional<Message>(Message::assistant("lint failed")));
    f.registry->register_hook(hooks::HookPhase::post_sampling(), std::nullopt, silent);
    f.registry->register_hook(hooks::HookPhase::post_sampling(), "*", loud);  // a matcher never runs here
    // The same object is registered under three phases or matchers, so its recorded contexts and
    // the event list show which registration ran.
    f.registry->register_hook(hooks::HookPhase::stop(), std::nullopt, loud);
    // The scripted reply calls no tool, so this registration has no occasion to run.
    f.registry->register_hook({hooks::HookPhase::Kind::PreToolUse, ""}, std::nullopt, loud);
    auto provider = std::make_shared<test::ScriptedProvider>(std::vector{test::reply_text("done")});
    auto turn = test::drain(*start_turn_stream(f.session, provider, {}, "go"));
    ASSERT_FALSE(turn.error) << turn.error->display();
    // Events 6 and 7 belong to the quiet hook. The loud one takes 8 to 10, with its message as an
    // Assistant event between start and completion.
    EXPECT_EQ(turn.names(), (std::vector<std::string>{"TurnStarted", "User", "IterationStarted", "ProviderRequest",
                                                      "AssistantDelta", "Assistant", "HookStarted", "HookCompleted",
                                                      "HookStarted", "Assistant", "HookCompleted", "TurnFinished"}));
    EXPECT_EQ(std::get<event::HookCompleted>(turn.events[7]), (event::HookCompleted{"post_sampling", "quiet", false}));
    EXPECT_EQ(std::get<event::HookStarted>(turn.events[8]), (event::HookStarted{"stop", "loud"}));
    EXPECT_EQ(std::get<event::HookCompleted>(turn.events[10]), (event::HookCompleted{"stop", "loud", true}));
    // The final text stays the model's reply, although the stop hook added a later assistant
    // message.
    EXPECT_EQ(std::get<event::TurnFinished>(turn.events[11]).final_text, "done");
    const auto n = f.session.messages.size();
    // The hook's message goes in first and the notice about it second, so the notice is the newest
    // message of the history.
    EXPECT_EQ(f.session.messages[n - 2], Message::assistant("lint failed"));
    EXPECT_EQ(f.session.messages[n - 1],
              Message::system(render_system_reminder(notice::HookIntercepted{"stop", "loud"})));
    ASSERT_EQ(silent->contexts.size(), 1u);
    EXPECT_EQ(silent->contexts[0].message_count, 3u);  // system, user, assistant
    EXPECT_EQ(loud->contexts[0].message_count, 3u);    // the stop hook reuses the iteration's context
    EXPECT_EQ(loud->contexts[0].turn_id, 1u);
}

TEST(HookPhase, SecondHookFailsAfterFirstEmitted) {
    Fixture f;
    auto first = std::make_shared<ScriptedHook>("first", std::optional<Message>(Message::assistant("note")));
    auto second = std::make_shared<ScriptedHook>(
        "second", std::unexpected(AgentError::tool_execution("second", "hook command timed out")));
    // Hooks of one phase run in registration order, which the test relies on to have the first
    // emit before the second fails.
    f.registry->register_hook(hooks::HookPhase::post_sampling(), std::nullopt, first);
    f.registry->register_hook(hooks::HookPhase::post_sampling(), std::nullopt, second);
    auto provider = std::make_shared<test::ScriptedProvider>(std::vector{test::reply_text("done")});
    auto turn = test::drain(*start_turn_stream(f.session, provider, {}, "go"));
    ASSERT_TRUE(turn.error);
    EXPECT_EQ(turn.error->display(), "tool `second` failed: hook command timed out");
    // Not even the first hook's events arrive: the phase returns only the error, and the events it
    // had collected are lost.
    EXPECT_EQ(std::ranges::count(turn.names(), "HookStarted"), 0);
    // This is the model's own reply, sent before the hook phase began.
    EXPECT_EQ(turn.names().back(), "Assistant");
    const auto n = f.session.messages.size();
    // The history is not rolled back: the first hook's message and its notice stay, although their
    // events were never delivered.
    EXPECT_EQ(f.session.messages[n - 2], Message::assistant("note"));
    // The first hook's message grew the history the reply lives in; the second still sees the reply.
    EXPECT_EQ(second->messages, std::vector{Message::assistant("done")});
}

}  // namespace
}  // namespace orvik::runtime
