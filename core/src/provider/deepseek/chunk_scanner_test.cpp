// The chunk scanner agrees with the tree path on everything it accepts.
#include "provider/deepseek/chunk_scanner.hpp"

#include <gtest/gtest.h>

#include "provider/deepseek/response.hpp"
#include "support/sse_script.hpp"

namespace orvik::deepseek {
namespace {

namespace sse = test::sse;
using provider::ProviderEvent;

// Every run starts from this same non-empty state, so a difference between two outcomes can come
// only from the payload. The half-received call in slot 0 gives argument pieces something to
// extend: `{"pa` is not yet complete JSON. The value must be the same on each call, since the
// declined test compares a used state with a newly built one.
StreamState prior_state() {
    StreamState state;
    state.tool_calls = {{"call_0", "Read", "{\"pa"}};
    state.stop_is_tool_use = true;
    state.model = "earlier";
    return state;
}

struct Outcome {
    bool ok = false;
    StreamState state;
    std::vector<ProviderEvent> events;
};

// A payload that does not parse returns early with `ok` false, the prior state and no events. The
// cast keeps only success or failure of the apply step, so its error text is not compared.
Outcome tree_path(std::string_view payload) {
    Outcome o{false, prior_state(), {}};
    auto parsed = parse_json_text(payload);
    if (!parsed) return o;
    o.ok = bool(apply_deepseek_stream_chunk(*parsed, o.state, o.events));
    return o;
}

Outcome fast_path(std::string_view payload) {
    Outcome o{false, prior_state(), {}};
    o.ok = try_scan_deepseek_stream_chunk(payload, o.state, o.events);
    return o;
}

// As the splitter hands a joined line over: the payload after a prefix, in a buffer the scanner may take.
Outcome fast_path_with_line(std::string_view payload, std::string& line) {
    // The line must be filled before the view below is made, as the view points into its buffer.
    line = "data: " + std::string(payload);
    Outcome o{false, prior_state(), {}};
    // The view is cut from a `string_view` because `std::string::substr` would return a copy, and
    // the payload would then lie outside `line`. The 6 skips `data: `; for an empty payload it
    // equals the line's size, which still gives a valid empty view.
    o.ok = try_scan_deepseek_stream_chunk(std::string_view(line).substr(6), o.state, o.events, &line);
    return o;
}

TEST(ChunkScanner, TakesTheServiceShapesAndAgreesWithTheTreePath) {
    const std::vector<std::string> common = {
        sse::text_chunk("Hello").dump(),
        sse::text_chunk("tab\t \"quoted\" \\ / \u00e9 \xF0\x9F\x98\x80 \u2028").dump(),
        sse::reasoning_chunk("step 1").dump(),
        sse::tool_call_chunk(0, "call_1", "Read", "{\"path\":").dump(),
        sse::tool_call_chunk(0, std::nullopt, std::nullopt, "\"a\"}").dump(),
        sse::tool_call_chunk(3, "c3", "Glob", std::nullopt).dump(),
        sse::finish_chunk("tool_calls").dump(),
        sse::finish_chunk("stop").dump(),
        sse::finish_chunk(std::nullopt).dump(),
        R"({"choices":[{"delta":{"content":"\u00e9\n\/\b\f\r\u0000x"}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"\u6587\"\\ why","content":"short \u00e9"}}]})",
        R"({"choices":[{"delta":{"content":"a\tb"}},{"delta":{"reasoning_content":"longer \u0041\u07ff\uffff"}},)"
        R"({"delta":{"content":"","reasoning_content":"\n"}}]})",
        R"(  {"model":null,"choices":[{"delta":null},{"delta":{"content":7}},3,{"finish_reason":"tool_calls"}]}  )",
        R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"x"},{"id":5},7,{"index":"2","function":null}]}}]})",
        R"({"choices":{"delta":{"content":"not an array"}},"usage":null,"x":[true,false,null,{"y":[]}],"n":-12})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"id":"huge"}]}}]})",
        // Arguments longer than the text beside them, for a fresh slot and an empty one, and two pieces of one call.
        R"({"choices":[{"delta":{"content":"ab","tool_calls":[{"index":1,"id":"c1","function":{"name":"Write",)"
        R"("arguments":"{\"content\":\"x\\n\\\"y\\\" \u00e9\u6587\"}"}},)"
        R"({"index":2,"id":"c2","function":{"name":"Read","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c","function":{"name":"W","arguments":"{\"a\":"}},)"
        R"({"index":1,"function":{"arguments":"[1,\"\u00e9 longer piece\"]}"}}]}}]})",
        R"([1,2,3])",
        R"("just a string")",
        R"(42)",
        R"({})",
    };
    for (const auto& payload : common) {
        const Outcome fast = fast_path(payload);
        const Outcome tree = tree_path(payload);
        ASSERT_TRUE(fast.ok) << payload;
        // Both paths must succeed before the comparison means anything: two failures would each
        // leave the prior state and no events, and so look like agreement.
        ASSERT_TRUE(tree.ok) << payload;
        EXPECT_EQ(fast.events, tree.events) << payload;
        // The state is compared too, because a wrong model, flag or partial call could otherwise
        // surface only in a later chunk.
        EXPECT_EQ(fast.state, tree.state) << payload;
        // Decoding the longest text in place over the line gives the same events.
        std::string line;
        const Outcome in_place = fast_path_with_line(payload, line);
        ASSERT_TRUE(in_place.ok) << payload;
        EXPECT_EQ(in_place.events, tree.events) << payload;
        EXPECT_EQ(in_place.state, tree.state) << payload;
    }
}

TEST(ChunkScanner, LeavesEverythingElseToTheTreePathUntouched) {
    // Valid JSON that the scanner leaves alone stands here beside broken JSON. Some entries show
    // their problem late: the second `content` key comes after the first text has been read, and `
    // trailing` follows a complete object, so nothing may be applied before the whole payload is
    // checked.
    const std::vector<std::string> declined = {
        R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"choices":[]})",
        R"({"usage":{}})",
        R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
        R"({"model":"a","model":"b"})",
        R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})",
        R"({"choices":[{"delta":{"content":"\ud800"}}]})",
        R"({"created":1.5,"choices":[]})",
        R"({"created":1e400})",
        R"({"n":01})",
        "{\"choices\":[]} trailing",
        "\xEF\xBB\xBF{}",
        R"({"choices":[{"delta":{"content":"raw
newline"}}]})",
        R"({"a":})",
        "",
        "{",
        R"({"a" 1})",
        R"({"a":1,})",
        "[1,]",
        "nul",
        "{\"a\":\"\\x\"}",
        std::string(100, '[') + std::string(100, ']'),
    };
    for (const auto& payload : declined) {
        StreamState state = prior_state();
        std::vector<ProviderEvent> events;
        EXPECT_FALSE(try_scan_deepseek_stream_chunk(payload, state, events)) << payload;
        EXPECT_EQ(state, prior_state()) << payload;
        EXPECT_TRUE(events.empty()) << payload;
        // A declined chunk leaves the line for the tree path as it was.
        std::string line;
        EXPECT_FALSE(fast_path_with_line(payload, line).ok) << payload;
        // Text decoded over the line too early would show here even with state and events
        // unchanged, and the tree path would then parse damaged input.
        EXPECT_EQ(line, "data: " + payload);
    }
}

}  // namespace
}  // namespace orvik::deepseek
