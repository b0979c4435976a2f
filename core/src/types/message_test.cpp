/*
 * Checks the message model against literal expectations: joined text, grouping of tool results,
 * JSON output and stop reason names. Messages are built by aggregate initialization or through the
 * factory functions. The JSON cases compare whole dumped strings, so a renamed key, a changed key
 * order or an omitted null makes them fail.
 */
#include "types/message.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

using nlohmann::json;

TEST(MessageText, JoinsTextBlocksOnly) {
    // The Thinking block sits between the two texts to show that a skipped block leaves no extra
    // separator: the result has one newline, not two.
    Message m{Role::Assistant, {TextBlock{"a"}, ThinkingBlock{"x", std::nullopt, false}, TextBlock{"b"},
                                ToolCall{"c1", "Read", json::object()}}};
    EXPECT_EQ(m.text(), "a\nb");
    // A single empty text block and no blocks at all both give "", so text() cannot tell them
    // apart.
    EXPECT_EQ((Message{Role::User, {TextBlock{""}}}).text(), "");
    EXPECT_EQ((Message{Role::User, {}}).text(), "");
}

TEST(MessageToolResults, OneToolMessageInOrder) {
    auto m = Message::tool_results({{"1", "Read", "a", false}, {"2", "Grep", "b", true}});
    EXPECT_EQ(m.role, Role::Tool);
    ASSERT_EQ(m.blocks.size(), 2u);
    EXPECT_EQ(std::get<ToolResult>(m.blocks[0]).tool_call_id, "1");
    EXPECT_EQ(std::get<ToolResult>(m.blocks[1]).tool_call_id, "2");
    EXPECT_TRUE(Message::tool_results({}).blocks.empty());
}

TEST(MessageJson, ExactForms) {
    struct Case {
        Message message;
        std::string expected;
    };
    // The arguments parsed from b, a are expected as a, b, because nlohmann::json keeps object
    // keys sorted. Arguments need not be an object: a string and null are written as they are.
    const Case cases[] = {
        {Message{Role::User, {}}, R"({"blocks":[],"role":"User"})"},
        {Message::system("hi"), R"({"blocks":[{"Text":{"text":"hi"}}],"role":"System"})"},
        {Message{Role::Assistant, {ThinkingBlock{"t", std::nullopt, false}}},
         R"({"blocks":[{"Thinking":{"is_redacted":false,"signature":null,"text":"t"}}],"role":"Assistant"})"},
        {Message{Role::Assistant, {ThinkingBlock{"t", "sig", true}}},
         R"({"blocks":[{"Thinking":{"is_redacted":true,"signature":"sig","text":"t"}}],"role":"Assistant"})"},
        {Message{Role::Assistant, {ToolCall{"c", "Read", json::parse(R"({"b":1,"a":2})")}}},
         R"({"blocks":[{"ToolCall":{"arguments":{"a":2,"b":1},"id":"c","name":"Read"}}],"role":"Assistant"})"},
        {Message{Role::Assistant, {ToolCall{"c", "Read", "text"}, ToolCall{"d", "Read", nullptr}}},
         R"({"blocks":[{"ToolCall":{"arguments":"text","id":"c","name":"Read"}},)"
         R"({"ToolCall":{"arguments":null,"id":"d","name":"Read"}}],"role":"Assistant"})"},
        {Message::tool_results({{"c", "Read", json{{"error", 1}}, true}}),
         R"({"blocks":[{"ToolResult":{"content":{"error":1},"is_error":true,"name":"Read","tool_call_id":"c"}}],)"
         R"("role":"Tool"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.message).dump(), c.expected);
}

TEST(MessageJson, InvalidUtf8IsReplacedWhenWritten) {
    auto j = to_json(Message::user("bad \xff byte"));
    // By default dump() throws on invalid UTF-8, so the replace handler has to be passed here. The
    // byte 0xFF then becomes U+FFFD, written as EF BF BD.
    EXPECT_EQ(j.dump(-1, ' ', false, json::error_handler_t::replace),
              "{\"blocks\":[{\"Text\":{\"text\":\"bad \xEF\xBF\xBD byte\"}}],\"role\":\"User\"}");
}

TEST(StopReasonName, VariantNames) {
    EXPECT_EQ(stop_reason_name(StopReason::EndTurn), "EndTurn");
    EXPECT_EQ(stop_reason_name(StopReason::ToolUse), "ToolUse");
}

}  // namespace
}  // namespace orvik
