// DeepSeek one-piece replies, usage objects and HTTP error labels.
#include "provider/deepseek/response.hpp"

#include <gtest/gtest.h>

namespace orvik::deepseek {
namespace {

using nlohmann::json;

// For any other kind of error the marker text carries its display, so a failed comparison shows
// what came instead.
std::string invalid_text(const ProviderError& e) {
    const auto* invalid = std::get_if<ProviderError::InvalidResponse>(&e.kind);
    return invalid ? invalid->text : "<not InvalidResponse: " + e.display() + ">";
}

TEST(DeepSeekUsage, RequiredAndOptionalCounters) {
    auto full = parse_deepseek_usage(json::parse(
        R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_cache_hit_tokens":3,
            "prompt_cache_miss_tokens":7,"completion_tokens_details":{"reasoning_tokens":2}})"));
    ASSERT_TRUE(full);
    // The fields in order are input, output, total, cache hits, cache misses and reasoning; the
    // distinct numbers would expose two swapped counters.
    EXPECT_EQ(*full, (TokenUsage{10, 5, 15, 3, 7, 2}));

    // Each optional counter is unusable in its own way: 3.0 is a float though its value is whole,
    // -1 is negative, "4" is a string and the details are null. The parse must still succeed and
    // leave all four empty.
    auto odd = parse_deepseek_usage(json::parse(
        R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3.0,"prompt_cache_hit_tokens":-1,
            "prompt_cache_miss_tokens":"4","completion_tokens_details":null})"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, (TokenUsage{1, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

    // The same kinds of bad value are fatal in a required counter, and they give the same error as
    // a missing one.
    struct Case {
        const char* usage;
        const char* error;
    } errors[] = {
        {"null", "usage missing prompt_tokens"},
        {"{}", "usage missing prompt_tokens"},
        {R"({"prompt_tokens":-1,"completion_tokens":1})", "usage missing prompt_tokens"},
        {R"({"prompt_tokens":1})", "usage missing completion_tokens"},
        {R"({"prompt_tokens":1,"completion_tokens":1.5})", "usage missing completion_tokens"},
    };
    for (const auto& c : errors) {
        auto parsed = parse_deepseek_usage(json::parse(c.usage));
        // The assertion leaves the test when the parse succeeds, so error() below is never called
        // on a result that holds a value.
        ASSERT_FALSE(parsed) << c.usage;
        EXPECT_EQ(invalid_text(parsed.error()), c.error);
    }
}

// One reply exercises every kind of block. Its second call has no id, a numeric name and no
// arguments, and its second choice must leave no trace in the result.
TEST(DeepSeekResponse, ParsesBlocksStopReasonUsageAndModel) {
    auto reply = parse_deepseek_response(json::parse(R"({
        "model":"deepseek-v4-pro",
        "choices":[{"message":{"reasoning_content":"think","content":"answer","tool_calls":[
            {"id":"c1","function":{"name":"Read","arguments":"{\"path\":\"a\"}"}},
            {"function":{"name":7}}]},"finish_reason":"tool_calls"},{"message":{"content":"ignored"}}],
        "usage":{"prompt_tokens":3,"completion_tokens":4}})"));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->message.role, Role::Assistant);
    // The order matters in this comparison: thinking, text, then the calls as listed. The second
    // call comes out with empty strings and an empty object, not as an error.
    const std::vector<ContentBlock> want = {ThinkingBlock{"think", std::nullopt, false}, TextBlock{"answer"},
                                            ToolCall{"c1", "Read", json{{"path", "a"}}},
                                            ToolCall{"", "", json::object()}};
    EXPECT_EQ(reply->message.blocks, want);
    EXPECT_EQ(reply->stop_reason, StopReason::ToolUse);
    EXPECT_EQ(reply->usage, (TokenUsage{3, 4}));
    EXPECT_EQ(reply->model, "deepseek-v4-pro");

    // Empty content yields no block, and a null finish_reason ends the turn. Usage and model stay
    // unset because the reply names neither.
    auto bare =
        parse_deepseek_response(json::parse(R"({"choices":[{"message":{"content":""},"finish_reason":null}]})"));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->message.blocks.empty());
    EXPECT_EQ(bare->stop_reason, StopReason::EndTurn);
    EXPECT_FALSE(bare->usage);
    EXPECT_FALSE(bare->model);
}

// Every input is valid JSON, so each failure comes from the reply's shape or from the argument
// text inside it.
TEST(DeepSeekResponse, Failures) {
    struct Case {
        const char* reply;
        // Only the start is compared, because the parser's own message follows "invalid tool
        // arguments: ".
        const char* error_prefix;
    } cases[] = {
        {R"({"choices":[]})", "provider response missing choice"},
        {R"({})", "provider response missing choice"},
        {R"({"choices":[{}]})", "provider response missing message"},
        {R"({"choices":[{"message":{"tool_calls":[{"id":"x"}]}}]})", "tool call missing function"},
        {R"({"choices":[{"message":{"tool_calls":[{"id":"x","function":{"name":"n","arguments":""}}]}}]})",
         "invalid tool arguments: "},
        {R"({"choices":[{"message":{}}],"usage":null})", "usage missing prompt_tokens"},
    };
    for (const auto& c : cases) {
        auto reply = parse_deepseek_response(json::parse(c.reply));
        ASSERT_FALSE(reply) << c.reply;
        EXPECT_TRUE(invalid_text(reply.error()).starts_with(c.error_prefix)) << invalid_text(reply.error());
    }
    // A tree this deep would overflow the stack when it is copied or written.
    json deep = json::parse(R"({"choices":[{"message":{"tool_calls":[{"id":"x","function":{"name":"n"}}]}}]})");
    // The brackets go in as a string value, so the tree of the reply itself stays shallow and only
    // the second parse, that of the arguments, meets the nesting.
    deep["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"] =
        std::string(100000, '[') + std::string(100000, ']');
    auto reply = parse_deepseek_response(deep);
    ASSERT_FALSE(reply);
    // The text is nothing but opening brackets at this point, so column 129 is the 129th level:
    // 128 are accepted and the next is refused.
    EXPECT_EQ(invalid_text(reply.error()), "invalid tool arguments: recursion limit exceeded at line 1 column 129");
}

// The rows cover each source of the detail: the JSON message, the trimmed raw text, and none at
// all. A JSON body whose message is empty is shown whole, 404 and 418 fall to the general label,
// and the invalid byte 0xFF comes out as the three bytes of U+FFFD.
TEST(DeepSeekHttpError, LabelsAndDetails) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    } cases[] = {
        {401, R"({"error":{"message":"bad key","type":"auth"}})", "DeepSeek authentication failed: bad key"},
        {503, "", "DeepSeek server overloaded"},
        {404, "\n  not here \n", "DeepSeek HTTP error: not here"},
        {400, R"({"error":{"message":""}})", R"(DeepSeek bad request: {"error":{"message":""}})"},
        {402, R"({"error":{"message":"pay"}})", "DeepSeek insufficient balance: pay"},
        {422, "bad param", "DeepSeek invalid parameters: bad param"},
        {429, "slow down", "DeepSeek rate limit reached: slow down"},
        {500, " \t", "DeepSeek server error"},
        {418, "\xFF", "DeepSeek HTTP error: \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const ProviderError e = deepseek_http_error(c.status, c.body);
        // The pointer is null for any other kind, so it is asserted before the status and message
        // are read through it.
        const auto* http = std::get_if<ProviderError::Http>(&e.kind);
        ASSERT_TRUE(http);
        EXPECT_EQ(http->status, c.status);
        EXPECT_EQ(http->message, c.message);
    }
}

// Where the wording matters the display text is compared, since it joins the kind's own prefix to
// the message; elsewhere the kind is enough.
TEST(DeepSeekHttpError, TransportFailures) {
    using Kind = http::Error::Kind;
    EXPECT_TRUE(std::holds_alternative<ProviderError::Timeout>(provider_error_from_http({Kind::Timeout, "t"}).kind));
    // This message does not start with the phase, so nothing is cut and the prefix appears once,
    // added by display().
    EXPECT_EQ(provider_error_from_http({Kind::Decode, "error decoding response body: x"}).display(),
              "invalid response: error decoding response body: x");
    // Before the headers the transport's own text starts with the kind's words: said once.
    EXPECT_EQ(provider_error_from_http({Kind::Decode, "invalid response: bad status line"}).display(),
              "invalid response: bad status line");
    // A refused connection is neither a timeout, a decode failure nor permanent, so it falls
    // through to the network kind.
    EXPECT_EQ(provider_error_from_http({Kind::Connect, "error sending request: refused"}).display(),
              "network error: error sending request: refused");
    EXPECT_TRUE(std::holds_alternative<ProviderError::Network>(provider_error_from_http({Kind::Receive, "r"}).kind));
}

}  // namespace
}  // namespace orvik::deepseek
