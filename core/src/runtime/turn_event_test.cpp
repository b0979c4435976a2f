// The JSON form of every turn event, as golden text.
#include "runtime/turn_event.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvik::runtime {
namespace {

// Every variant's JSON form as golden text, its wire name included.
TEST(TurnEventJson, GoldenFormAndWireNameOfEachVariant) {
    // The largest unsigned 64-bit count must print as 18446744073709551615; a detour through a
    // double or a signed integer would change the digits.
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const Message user = Message::user("list the files");
    // Ids run b then a, and the first content lists z before a: the expected text keeps the blocks
    // in the order given but sorts the object's keys. The second content is a plain string, so
    // both shapes are covered.
    const Message tools =
        Message::tool_results({{"b", "Read", nlohmann::json{{"z", 1}, {"a", 2}}, false}, {"a", "Glob", "x", true}});
    // The unqualified ToolCall is the message's content block, not event::ToolCall. The thinking
    // block has no signature, which must come out as null.
    Message assistant{Role::Assistant,
                      {ThinkingBlock{"t", std::nullopt, false}, ToolCall{"c", "Read", {{"path", "p"}}}}};
    // json is the exact compact dump, without spaces or line breaks.
    struct Row {
        TurnEvent event;
        std::string json;
    };
    // Rows follow the variant's order, with rows of one variant side by side; the loop below fails
    // otherwise. Second rows cover the other side of a field: an absent against a present value,
    // an error, or nested data whose inner keys need sorting too. In ProviderUsage the
    // initializers run input, output, total, cache hit, cache miss, reasoning, then model, which
    // is not the order of the sorted output.
    const Row rows[] = {
        {event::TurnStarted{"session-1-2-3", 1, "hi"},
         R"({"TurnStarted":{"session_id":"session-1-2-3","turn_id":1,"user_input":"hi"}})"},
        {event::IterationStarted{1, 2}, R"({"IterationStarted":{"iteration":1,"message_count":2}})"},
        {event::ProviderRequest{1, 2, 8}, R"({"ProviderRequest":{"iteration":1,"message_count":2,"tool_count":8}})"},
        {event::ProviderUsage{120, 85, 205, 100, 20, std::nullopt, "deepseek-v4-flash"},
         R"({"ProviderUsage":{"input_tokens":120,"model":"deepseek-v4-flash","output_tokens":85,"prompt_cache_hit_tokens":100,"prompt_cache_miss_tokens":20,"reasoning_tokens":null,"total_tokens":205}})"},
        {event::ProviderUsage{max, 0, std::nullopt, std::nullopt, std::nullopt, max, std::nullopt},
         R"({"ProviderUsage":{"input_tokens":18446744073709551615,"model":null,"output_tokens":0,"prompt_cache_hit_tokens":null,"prompt_cache_miss_tokens":null,"reasoning_tokens":18446744073709551615,"total_tokens":null}})"},
        {event::AssistantDelta{""}, R"({"AssistantDelta":{"text":""}})"},
        {event::ThinkingDelta{"hm"}, R"({"ThinkingDelta":{"text":"hm"}})"},
        {event::User{user}, R"({"User":{"blocks":[{"Text":{"text":"list the files"}}],"role":"User"}})"},
        {event::Assistant{assistant},
         R"({"Assistant":{"blocks":[{"Thinking":{"is_redacted":false,"signature":null,"text":"t"}},{"ToolCall":{"arguments":{"path":"p"},"id":"c","name":"Read"}}],"role":"Assistant"}})"},
        {event::ToolCall{"call_0", "Read", "src/main.rs"},
         R"({"ToolCall":{"detail":"src/main.rs","name":"Read","tool_call_id":"call_0"}})"},
        {event::ToolProgress{std::nullopt, "Bash", "running", nullptr},
         R"({"ToolProgress":{"data":null,"message":"running","name":"Bash","tool_call_id":null}})"},
        {event::ToolProgress{"c", "Bash", "out", nlohmann::json{{"z", {{"y", 1}, {"b", 2}}}, {"a", {3, 1}}}},
         R"({"ToolProgress":{"data":{"a":[3,1],"z":{"b":2,"y":1}},"message":"out","name":"Bash","tool_call_id":"c"}})"},
        {event::ToolCompleted{"call_0", "Read", false, std::nullopt},
         R"({"ToolCompleted":{"detail":null,"is_error":false,"name":"Read","tool_call_id":"call_0"}})"},
        {event::ToolCompleted{"c", "Read", true, "missing"},
         R"({"ToolCompleted":{"detail":"missing","is_error":true,"name":"Read","tool_call_id":"c"}})"},
        {event::ToolResult{tools},
         R"({"ToolResult":{"blocks":[{"ToolResult":{"content":{"a":2,"z":1},"is_error":false,"name":"Read","tool_call_id":"b"}},{"ToolResult":{"content":"x","is_error":true,"name":"Glob","tool_call_id":"a"}}],"role":"Tool"}})"},
        {event::CompactionStarted{"char_budget"}, R"({"CompactionStarted":{"reason":"char_budget"}})"},
        {event::CompactionCompleted{"reactive"}, R"({"CompactionCompleted":{"reason":"reactive"}})"},
        {event::TokenBudgetExceeded{101, 100}, R"({"TokenBudgetExceeded":{"max_tokens":100,"used_tokens":101}})"},
        {event::HookStarted{"post_sampling", "h"}, R"({"HookStarted":{"name":"h","phase":"post_sampling"}})"},
        {event::HookCompleted{"stop", "h", true},
         R"({"HookCompleted":{"emitted_message":true,"name":"h","phase":"stop"}})"},
        {event::ApprovalRequested{"c", "Bash", "not read-only"},
         R"({"ApprovalRequested":{"name":"Bash","reason":"not read-only","tool_call_id":"c"}})"},
        {event::ApprovalResolved{"c", "Bash", "allow"},
         R"({"ApprovalResolved":{"decision":"allow","name":"Bash","tool_call_id":"c"}})"},
        // The cause is the console's; the protocol's keys stay.
        {event::ProviderRetry{1, 3, 500, "HTTP 429"}, R"({"ProviderRetry":{"attempt":1,"delay_ms":500,"max_retries":3}})"},
        {event::TurnFinished{StopReason::EndTurn, "Done."},
         R"({"TurnFinished":{"final_text":"Done.","stop_reason":"EndTurn"}})"},
        {event::TurnFinished{StopReason::ToolUse, ""}, R"({"TurnFinished":{"final_text":"","stop_reason":"ToolUse"}})"},
    };
    // Each variant in its order has a row; its wire name is the one its JSON form is tagged with.
    std::size_t next_index = 0;
    // next_index is one past the variant of the last row, so before the first row it is 0.
    for (const auto& row : rows) {
        // Nothing below may touch the result until the assertion has shown that it holds a value.
        auto json = serialize_turn_event(row.event);
        ASSERT_TRUE(json);
        // Comparing text instead of parsed JSON also pins the key order and the way numbers are
        // written.
        EXPECT_EQ(json->dump(), row.json);
        // A row either opens the next variant or repeats the last one. The first ProviderUsage row
        // has index 3 with next_index 3 and moves it to 4; the second passes because 3 + 1 is 4.
        // An AssistantDelta row missing there would bring index 5 against 4 and stop the test.
        ASSERT_TRUE(row.event.index() == next_index || row.event.index() + 1 == next_index) << row.json;
        next_index = row.event.index() + 1;
        // Exactly one key must exist before begin().key() reads it, since an empty object has no
        // first element.
        ASSERT_EQ(json->size(), 1u) << row.json;
        EXPECT_EQ(turn_event_name(row.event), json->begin().key()) << row.json;
    }
    // The loop finds gaps between rows but not variants missing after the last one. TurnFinished
    // has index 20, so a full table ends at 21.
    EXPECT_EQ(next_index, std::variant_size_v<TurnEvent>) << "every variant has a row";
}

}  // namespace
}  // namespace orvik::runtime
