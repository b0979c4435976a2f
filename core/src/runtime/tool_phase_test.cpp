// The tool phase inside turns: result order, memory-change notices, truncation and progress events.
#include "runtime/tool_phase.hpp"

#include <gtest/gtest.h>

#include "runtime/reminders.hpp"
#include "support/runtime/fakes.hpp"
#include "support/tool/fake_tool.hpp"

namespace orvik::runtime {
namespace {

using namespace std::chrono_literals;

// Checks the tool phase in two ways: by calling run_tool_phase directly with fake tools, and by
// draining whole turns in which a scripted provider asks for those tools. The direct tests look at
// the outcome and the metrics, the turn tests at the history, the session flags and the order of
// events. In the scripted turns each reply with tool calls needs another reply after it, since the
// turn goes back to the model once the tools are done.
ToolCall call(std::string id, std::string name) { return {std::move(id), std::move(name), nlohmann::json::object()}; }

// The tool sleeps for `delay` and then returns a copy of `result` on each call, so one tool can
// serve several calls. An AgentError as `result` makes the calls fail.
std::shared_ptr<tool::FakeTool> tool_returning(std::string name, Result<nlohmann::json> result,
                                               std::chrono::milliseconds delay = 0ms) {
    auto t = tool::fake_tool(std::move(name));
    t->safe = true;
    t->on_execute = [result, delay](nlohmann::json, tool::ToolContext) {
        std::this_thread::sleep_for(delay);
        return result;
    };
    return t;
}

// std::get throws on a block of another type, so this also checks that the message holds tool
// results and nothing else.
std::vector<std::string> result_ids(const Message& m) {
    std::vector<std::string> ids;
    for (const auto& b : m.blocks) ids.push_back(std::get<ToolResult>(b).tool_call_id);
    return ids;
}

// The first call is the slow one: were the results kept in finishing order, "f" could come before
// "s".
TEST(ToolPhase, ResultsFollowCallOrderNotFinishingOrder) {
    tool::ToolRegistry registry;
    ASSERT_TRUE(tool::register_tool(registry, tool_returning("Slow", nlohmann::json{{"ok", 1}}, 150ms)));
    ASSERT_TRUE(tool::register_tool(registry, tool_returning("Fast", nlohmann::json{{"ok", 2}})));
    auto session = test::make_session();
    auto outcome =
        run_tool_phase(session, registry, 1, {call("s", "Slow"), call("f", "Fast"), call("x", "Missing")}, {});
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->message.role, Role::Tool);
    EXPECT_EQ(result_ids(outcome->message), (std::vector<std::string>{"s", "f", "x"}));
    // No tool is registered as "Missing", yet its call gets a result in third place, marked as an
    // error. That makes three calls and one error in the metrics.
    EXPECT_TRUE(std::get<ToolResult>(outcome->message.blocks[2]).is_error);
    EXPECT_EQ(session.metrics->tool_calls, 3u);
    EXPECT_EQ(session.metrics->tool_errors, 1u);
}

// Three results drop out: "3" failed, "4" only reads, and "5" differs from the listed names in its
// spelling. The other three keep their order.
TEST(ToolPhase, MemoryMutationNames) {
    const std::vector<ToolResult> results = {{"1", "MemoryWrite", {}, false}, {"2", "memory_edit", {}, false},
                                             {"3", "MemoryEdit", {}, true},   {"4", "MemoryRead", {}, false},
                                             {"5", "memorywrite", {}, false}, {"6", "memory_write", {}, false}};
    EXPECT_EQ(collect_memory_mutations(results),
              (std::vector<std::string>{"MemoryWrite", "memory_edit", "memory_write"}));
}

// The failing MemoryEdit runs first, to show that an error neither gives a notice nor uses up the
// one the turn may send. The call w1 then brings the notice, and w2 finds memory_notice_sent
// already set.
TEST(ToolPhase, MemoryChangedNoticeOncePerTurnAfterTheToolMessage) {
    tool::ToolRegistry registry;
    ASSERT_TRUE(tool::register_tool(registry, tool_returning("MemoryWrite", nlohmann::json{{"saved", true}})));
    ASSERT_TRUE(tool::register_tool(
        registry, tool_returning("MemoryEdit", std::unexpected(AgentError::tool_execution("MemoryEdit", "no such")))));
    auto provider = std::make_shared<test::ScriptedProvider>(
        std::vector{test::reply_calls({call("e", "MemoryEdit")}), test::reply_calls({call("w1", "MemoryWrite")}),
                    test::reply_calls({call("w2", "MemoryWrite")}), test::reply_text("ok")});
    auto session = test::make_session();
    auto turn = test::drain(*start_turn_stream(session, provider, registry, "remember"));
    ASSERT_FALSE(turn.error);
    // The text is spelled out instead of taken from kMemoryChangedText, so a change to that
    // constant shows up here.
    const auto notice_text = render_system_reminder(
        notice::ToolReported{"memory",
                             "Memory state changed this turn. Fresh memory context is available for future "
                             "reasoning."});
    std::vector<std::size_t> notices;
    for (std::size_t i = 0; i < session.messages.size(); ++i) {
        if (session.messages[i] == Message::system(notice_text)) notices.push_back(i);
    }
    ASSERT_EQ(notices.size(), 1u);
    // system, user, assistant(e), tool, assistant(w1), tool(w1), notice, ...: a call and its result stay adjacent
    EXPECT_EQ(notices[0], 6u);
    EXPECT_EQ(session.messages[4].role, Role::Assistant);
    EXPECT_EQ(session.messages[5].role, Role::Tool);
    EXPECT_TRUE(session.memory_state_dirty);
    EXPECT_TRUE(session.memory_notice_sent);
}

// Gives the same single memory for any query, so the text of the memory block stays the same from
// turn to turn.
class OneMemory final : public MemorySource {
public:
    std::optional<std::vector<RelevantMemory>> search_relevant(std::string_view, std::size_t, double) const override {
        RelevantMemory m;
        m.name = "style";
        m.description = "tabs";
        return std::vector<RelevantMemory>{m};
    }
};

// Three turns with the same input. The first injects the block, and its MemoryWrite marks the
// memory dirty without a notice. The second injects the same text again because of the dirty flag
// and clears it. The third finds the old fingerprint and a cleared flag, so the count stays at 2.
TEST(ToolPhase, InjectedMemoryBlockSuppressesTheNoticeButMarksDirty) {
    tool::ToolRegistry registry;
    ASSERT_TRUE(tool::register_tool(registry, tool_returning("MemoryWrite", nlohmann::json{{"saved", true}})));
    auto config = test::test_config();
    config.memory_runtime = std::make_shared<MemoryRuntime>(MemoryRuntime{std::make_shared<OneMemory>()});
    auto session = test::make_session(std::move(config));
    // The first turn uses two replies, the tool call and "ok"; the second and third turns use one
    // each.
    auto provider = std::make_shared<test::ScriptedProvider>(
        std::vector{test::reply_calls({call("w", "MemoryWrite")}), test::reply_text("ok"), test::reply_text("again"),
                    test::reply_text("third")});
    // Reads the session by reference, so each call counts in the history as it stands at that
    // moment.
    auto count_memory_blocks = [&] {
        return std::ranges::count_if(session.messages, [](const Message& m) {
            return m.role == Role::System && m.text().find("## Relevant Memories") != std::string::npos;
        });
    };
    ASSERT_FALSE(test::drain(*start_turn_stream(session, provider, registry, "a")).error);
    EXPECT_EQ(count_memory_blocks(), 1);
    EXPECT_FALSE(session.memory_notice_sent);
    EXPECT_TRUE(session.memory_state_dirty);
    ASSERT_FALSE(test::drain(*start_turn_stream(session, provider, registry, "a")).error);
    EXPECT_EQ(count_memory_blocks(), 2);  // unchanged text, but memory changed in between
    EXPECT_FALSE(session.memory_state_dirty);
    ASSERT_FALSE(test::drain(*start_turn_stream(session, provider, registry, "a")).error);
    EXPECT_EQ(count_memory_blocks(), 2);
}

TEST(ToolPhase, OverLongResultIsTruncatedWithItsEventPair) {
    tool::ToolRegistry registry;
    ASSERT_TRUE(tool::register_tool(registry, tool_returning("Big", nlohmann::json(std::string(60000, 'z')))));
    auto provider = std::make_shared<test::ScriptedProvider>(
        std::vector{test::reply_calls({call("b", "Big")}), test::reply_text("ok")});
    auto session = test::make_session();
    auto turn = test::drain(*start_turn_stream(session, provider, registry, "go"));
    ASSERT_FALSE(turn.error);
    auto names = turn.names();
    auto at = std::ranges::find(names, "ToolResult") - names.begin();
    ASSERT_GE(at, 4);
    EXPECT_EQ(names[at - 4], "ToolCall");
    EXPECT_EQ(names[at - 3], "ToolCompleted");
    // The pair stands between the tool's own events and the ToolResult: the phase adds it after
    // the batch, and the turn emits the message one step later.
    EXPECT_EQ(std::get<event::CompactionStarted>(turn.events[at - 2]).reason, "tool_result_budget");
    EXPECT_EQ(std::get<event::CompactionCompleted>(turn.events[at - 1]).reason, "tool_result_budget");
    const auto& content = std::get<ToolResult>(std::get<event::ToolResult>(turn.events[at]).message.blocks[0]).content;
    // The JSON text of the string is counted with its two quotes: 60000 + 2.
    EXPECT_EQ(content["original_char_count"], 60002);
    EXPECT_EQ(content["truncated"], true);
    // Index 3 follows system, user and assistant. The history must hold the same shortened content
    // as the event, not the full text.
    EXPECT_EQ(std::get<ToolResult>(session.messages[3].blocks[0]).content, content);
}

TEST(ToolPhase, ProgressEventsArriveWithTheOtherEventsOfTheReply) {
    auto reporter = tool::fake_tool("Report");
    reporter->on_execute = [](nlohmann::json, tool::ToolContext context) -> Result<nlohmann::json> {
        if (context.progress) context.progress->send({"half way", context.tool_call_id, nlohmann::json{{"pct", 50}}});
        return nlohmann::json{{"done", true}};
    };
    tool::ToolRegistry registry;
    ASSERT_TRUE(tool::register_tool(registry, reporter));
    auto session = test::make_session();
    // Without a turn around it, the phase returns just its own events; the ToolResult event is
    // added by the turn loop and so is missing from the list below.
    auto outcome = run_tool_phase(session, registry, 1, {call("r", "Report")}, {});
    ASSERT_TRUE(outcome);
    std::vector<std::string> names;
    for (const auto& e : outcome->events) names.emplace_back(turn_event_name(e));
    EXPECT_EQ(names, (std::vector<std::string>{"ToolCall", "ToolProgress", "ToolCompleted"}));
    // The tool sent only a message, its call id and data; the name "Report" was added on the way.
    EXPECT_EQ(std::get<event::ToolProgress>(outcome->events[1]),
              (event::ToolProgress{"r", "Report", "half way", nlohmann::json{{"pct", 50}}}));
}

// A call reads the history as the batch found it, also after the batch; a
// snapshot nobody read while the batch ran gives nothing once the history moves on.
TEST(ToolPhase, CallsSeeTheHistoryOfTheirBatch) {
    std::vector<std::shared_ptr<const tool::ConversationSnapshot>> kept;
    std::vector<std::shared_ptr<const std::vector<Message>>> read;
    auto reader = tool::fake_tool("Reader");
    reader->on_execute = [&](nlohmann::json arguments, tool::ToolContext context) -> Result<nlohmann::json> {
        kept.push_back(context.conversation);
        // Only the first call reads its snapshot while the batch runs. The second keeps the handle
        // unread, which is the case that must give null later.
        if (arguments.value("read", false)) read.push_back(context.conversation->get());
        return nlohmann::json{{"ok", true}};
    };
    tool::ToolRegistry registry;
    ASSERT_TRUE(tool::register_tool(registry, reader));
    auto session = test::make_session();
    session.messages = {Message::user("first"), Message::assistant("one")};
    ASSERT_TRUE(run_tool_phase(session, registry, 1, {{"a", "Reader", {{"read", true}}}}, {}));
    // Changing the history after each batch shows whether a snapshot still depends on
    // session.messages.
    session.messages.push_back(Message::user("second"));
    ASSERT_TRUE(run_tool_phase(session, registry, 2, {{"b", "Reader", {{"read", false}}}}, {}));
    session.messages.clear();

    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(read[0]->size(), 2u);
    EXPECT_EQ((*read[0])[1].text(), "one");
    // This compares pointers, so get() must return the very copy made during the call and not an
    // equal one.
    EXPECT_EQ(kept[0]->get(), read[0]) << "the copy outlives the batch";
    EXPECT_EQ(kept[1]->get(), nullptr) << "the history has changed since";
}

// The cancel comes before the batch, so even a tool without a delay gives no outcome, and the
// return ahead of the counting leaves tool_calls at 0.
TEST(ToolPhase, CancelledTokenBeforeThePhase) {
    tool::ToolRegistry registry;
    ASSERT_TRUE(tool::register_tool(registry, tool_returning("Fast", nlohmann::json{{"ok", 2}})));
    auto session = test::make_session();
    session.config.cancellation.cancel();
    auto outcome = run_tool_phase(session, registry, 1, {call("f", "Fast")}, {});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<AgentError::Cancelled>());
    EXPECT_EQ(session.metrics->tool_calls, 0u);
}

}  // namespace
}  // namespace orvik::runtime
