// DeepSeek endpoint URLs and request bodies.
#include "provider/deepseek/request_body.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "provider/deepseek/client.hpp"

namespace orvik::deepseek {
namespace {

using nlohmann::json;
using provider::ChatRequest;
using provider::ReasoningHint;

// Most bases here differ in what has to be cut: slashes, a version equal to the one asked for, or
// the other version. The last two rows mark the limits. A base ending in an endpoint other than
// the requested one is extended, not replaced, and of a doubled "/v1" just one is taken off before
// "/v1/models" is added.
TEST(JoinBaseUrl, JoinsWithoutDoublingSegments) {
    struct Case {
        std::string base, version, path, want;
    } cases[] = {
        {"https://h", "v1", "models", "https://h/v1/models"},
        {"https://h///", "v1", "models", "https://h/v1/models"},
        {"https://h", "v1", "/user/balance/", "https://h/v1/user/balance"},
        {"https://h/v1", "v1", "models", "https://h/v1/models"},
        {"https://h/v1", "beta", "completions", "https://h/beta/completions"},
        {"https://h/beta", "beta", "completions", "https://h/beta/completions"},
        {"https://h/beta/", "v1", "models", "https://h/v1/models"},
        {"https://h/v1/chat/completions", "v1", "chat/completions", "https://h/v1/chat/completions"},
        {"https://h/v1/chat/completions", "v1", "models", "https://h/v1/chat/completions/v1/models"},
        {"https://h/x/v1/v1", "v1", "models", "https://h/x/v1/v1/models"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_base_url(c.base, c.version, c.path), c.want) << c.base << " " << c.path;
}

TEST(DeepSeekClient, BuildsItsFiveUrlsFromTheBase) {
    // The base has both a version and a trailing slash, so the beta URLs come out right only if
    // the slash goes first and "/v1" is then recognised and replaced.
    const DeepSeekClient client(DeepSeekConfig{"k", "m", "http://h/v1/"});
    EXPECT_EQ(client.chat_completions_url(), "http://h/v1/chat/completions");
    EXPECT_EQ(client.beta_chat_completions_url(), "http://h/beta/chat/completions");
    EXPECT_EQ(client.beta_completions_url(), "http://h/beta/completions");
    EXPECT_EQ(client.models_url(), "http://h/v1/models");
    EXPECT_EQ(client.balance_url(), "http://h/v1/user/balance");
    // The default base has no version segment.
    EXPECT_EQ(deepseek_config_with_defaults("k", "m")->base_url, "https://api.deepseek.com");
}

// Lets a test give a role blocks it would not usually hold, such as a ToolCall in a User message.
Message with_blocks(Role role, std::vector<ContentBlock> blocks) { return Message{role, std::move(blocks)}; }

// Compares the whole dumped text, so key order and escaping are checked as well as values. The
// ThinkingBlock leaves no trace, the texts "a" and "b" join to "a\nb", and one Tool message with
// two results turns into two messages. The arguments are given as path, then b, but come out
// sorted.
TEST(DeepSeekRequestBody, WritesAFullRequestWithSortedKeys) {
    ChatRequest request;
    request.system_prompt = "be brief";
    request.messages = {
        Message::user("hi"),
        with_blocks(Role::Assistant, {ThinkingBlock{"hmm", std::nullopt, false}, TextBlock{"a"}, TextBlock{"b"},
                                      ToolCall{"c1", "Read", json{{"path", "x"}, {"b", 1}}}}),
        Message::tool_results({{"c1", "Read", json("file text"), false}, {"c2", "Bash", json{{"ok", true}}, true}}),
    };
    request.tools = {{"Read", "reads", json{{"type", "object"}}}};
    request.max_tokens = 128000;
    request.hint = ReasoningHint::Thinking;
    const std::string want =
        R"({"max_tokens":128000,"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"},)"
        R"({"content":"a\nb","role":"assistant","tool_calls":[{"function":{"arguments":"{\"b\":1,\"path\":\"x\"}",)"
        R"("name":"Read"},"id":"c1","type":"function"}]},{"content":"\"file text\"","role":"tool","tool_call_id":"c1"},)"
        R"({"content":"{\"ok\":true}","role":"tool","tool_call_id":"c2"}],"model":"deepseek-v4-flash",)"
        R"("stream":true,"stream_options":{"include_usage":true},"thinking":{"budget_tokens":127999,"type":"enabled"},)"
        R"("tools":[{"function":{"description":"reads","name":"Read","parameters":{"type":"object"}},"type":"function"}]})";
    EXPECT_EQ(orvik::json::dump(build_deepseek_request_body("deepseek-v4-flash", request, true)), want);
}

TEST(DeepSeekRequestBody, SystemTextRules) {
    ChatRequest own_system;
    own_system.system_prompt = "from request";
    own_system.messages = {Message::system("from history"), Message::user("u")};
    auto body = build_deepseek_request_body("m", own_system, false);
    // Two messages and not three: the system message in the history displaces the prompt of the
    // request.
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["content"], "from history");

    ChatRequest only_prompt;
    // An empty prompt still counts as set, so it yields a system message with empty content. The
    // default ChatRequest at the end of this test, with neither prompt nor sections, yields none.
    only_prompt.system_prompt = "";
    EXPECT_EQ(build_deepseek_request_body("m", only_prompt, false)["messages"],
              json::parse(R"([{"content":"","role":"system"}])"));

    ChatRequest sections;
    // The first member of each section does not reach the body; the texts alone are joined, with a
    // blank line between them.
    sections.system_sections = std::vector<provider::RenderedSection>{{"a", "one"}, {"b", "two"}};
    EXPECT_EQ(build_deepseek_request_body("m", sections, false)["messages"][0]["content"], "one\n\ntwo");

    EXPECT_EQ(build_deepseek_request_body("m", ChatRequest{}, false), json::parse(R"({"messages":[],"model":"m"})"));
}

TEST(DeepSeekRequestBody, MessageConversions) {
    EXPECT_EQ(
        convert_message_to_deepseek(with_blocks(Role::Assistant, {ToolCall{"i", "n", json::object()}}))[0],
        json::parse(
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"n"},"id":"i","type":"function"}]})"));
    // With no text and no calls an assistant message shrinks to its role alone.
    EXPECT_EQ(convert_message_to_deepseek(with_blocks(Role::Assistant, {ThinkingBlock{"t", "sig", false}}))[0],
              json::parse(R"({"role":"assistant"})"));
    // A user message keeps its content key even when the text is empty, unlike an assistant one,
    // and its ToolCall block is ignored.
    EXPECT_EQ(convert_message_to_deepseek(with_blocks(Role::User, {ToolCall{"i", "n", json::object()}}))[0],
              json::parse(R"({"content":"","role":"user"})"));
    EXPECT_TRUE(convert_message_to_deepseek(with_blocks(Role::Tool, {TextBlock{"ignored"}})).empty());
}

// Covers the edges of the budget: 0 stays 0 instead of wrapping, and a missing limit gives 127999.
// The hint alone decides whether the thinking key appears, so Execution with a limit of 128000 has
// max_tokens but no budget.
TEST(DeepSeekRequestBody, ThinkingBudgetFollowsMaxTokensAndHint) {
    struct Case {
        std::optional<std::uint32_t> max_tokens;
        std::optional<ReasoningHint> hint;
        std::optional<std::uint32_t> budget;  // absent: no thinking key
    } cases[] = {
        {128000, ReasoningHint::Thinking, 127999},        {1000, ReasoningHint::Recovery, 999},
        {std::nullopt, ReasoningHint::Recovery, 127999},  {0, ReasoningHint::Thinking, 0},
        {128000, ReasoningHint::Execution, std::nullopt}, {std::nullopt, ReasoningHint::Summarization, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ChatRequest request;
        request.max_tokens = c.max_tokens;
        request.hint = c.hint;
        const auto body = build_deepseek_request_body("m", request, false);
        EXPECT_EQ(body.contains("max_tokens"), c.max_tokens.has_value());
        if (c.budget)
            EXPECT_EQ(body["thinking"], (json{{"type", "enabled"}, {"budget_tokens", *c.budget}}));
        else
            EXPECT_FALSE(body.contains("thinking"));
        EXPECT_FALSE(body.contains("stream"));
        EXPECT_FALSE(body.contains("tools"));
    }
}

TEST(DeepSeekRequestBody, HonoursTheOptions) {
    DeepSeekRequestOptions options;
    options.prefix = "```";
    options.stop = std::vector<std::string>{"END"};
    options.json_object = true;
    const auto body = build_deepseek_request_body("m", ChatRequest{{Message::user("u")}}, false, options);
    // The prefix must come after the user message, as the last one in the list.
    EXPECT_EQ(body["messages"].back(), json::parse(R"({"content":"```","prefix":true,"role":"assistant"})"));
    EXPECT_EQ(body["stop"], json::array({"END"}));
    EXPECT_EQ(body["response_format"], json::parse(R"({"type":"json_object"})"));
}

// By default nlohmann's own dump throws on invalid UTF-8. The bad byte meets orvik::json::dump
// twice here, first when the result is turned into its content string and again when the whole
// body is dumped.
TEST(DeepSeekRequestBody, InvalidUtf8InContentDoesNotThrow) {
    ChatRequest request;
    request.messages = {Message::tool_results({{"c", "Read", json(std::string("bad \xFF byte")), false}})};
    EXPECT_NO_THROW(orvik::json::dump(build_deepseek_request_body("m", request, false)));
}

// The body written straight from the request has the bytes of the tree's dump, whatever the request holds.
TEST(DeepSeekRequestBody, WrittenBodyIsTheTreesDump) {
    ChatRequest full;
    full.system_sections = std::vector<provider::RenderedSection>{{"a", "one"}, {"b", "two \"quoted\""}};
    // The messages are picked for places where the two paths could drift apart: characters that
    // need escaping, an empty text between "a" and "b" (joined to "a\n\nb"), calls mixed in among
    // texts, and bytes that are not valid UTF-8. Two empty texts must give the content "\n",
    // whereas a single empty one must give no content key.
    full.messages = {
        Message::user("line\nbreak\ttab \x01 \u00e9 \\ \"q\""),
        with_blocks(Role::Assistant, {ThinkingBlock{"hmm", "sig", false}, TextBlock{"a"}, TextBlock{""},
                                      ToolCall{"c1", "Read", json{{"path", "x\n"}, {"b", 1}}}, TextBlock{"b"}}),
        with_blocks(Role::Assistant, {ToolCall{"c2", "Bash", json::object()}}),
        with_blocks(Role::Assistant, {TextBlock{""}, TextBlock{""}}),
        with_blocks(Role::Assistant, {TextBlock{""}}),
        Message::tool_results({{"c1", "Read", json("file \"text\""), false}, {"c2", "Bash", json{{"ok", true}}, true}}),
        with_blocks(Role::User, {TextBlock{"x"}, ToolCall{"i", "n", json::object()}, TextBlock{"y"}}),
        with_blocks(Role::User, {}),
        Message::user(std::string("bad \xFF byte \xE2\x82")),
    };
    full.tools = {{"Read", "reads \"files\"", json{{"type", "object"}, {"required", json::array({"path"})}}},
                  {"Bash", "", json::object()}};
    full.max_tokens = 1000;
    full.hint = ReasoningHint::Recovery;

    ChatRequest tool_first;  // a Tool message without results sends nothing, so the system text still goes first
    tool_first.system_prompt = "sys";
    // With the Tool message gone, "own" is the first message sent, so both paths must leave "sys"
    // out.
    tool_first.messages = {with_blocks(Role::Tool, {TextBlock{"ignored"}}), Message::system("own"),
                           Message::user("u")};
    ChatRequest own_system;
    own_system.system_prompt = "sys";
    own_system.messages = {Message::system("own"), Message::user("u")};

    DeepSeekRequestOptions options;
    options.prefix = "```";
    // The second entry needs escaping, which shows that stop strings are escaped and not copied
    // raw.
    options.stop = std::vector<std::string>{"END", "\n\n"};
    options.json_object = true;

    const struct Case {
        const char* name;
        ChatRequest request;
        bool stream;
        DeepSeekRequestOptions options;
    } cases[] = {
        {"empty", ChatRequest{}, false, {}},
        {"full streamed", full, true, {}},
        {"full with options", full, false, options},
        {"tool message first", tool_first, true, {}},
        {"own system message", own_system, false, options},
    };
    // This proves that the two builders agree, not that their bytes are right; the literal text in
    // WritesAFullRequestWithSortedKeys pins those down for the tree. A change to one builder
    // therefore needs the same change in the other.
    for (const auto& c : cases)
        EXPECT_EQ(write_deepseek_request_body("deepseek-v4-flash", c.request, c.stream, c.options),
                  orvik::json::dump(build_deepseek_request_body("deepseek-v4-flash", c.request, c.stream, c.options)))
            << c.name;
}

}  // namespace
}  // namespace orvik::deepseek
