// The streamed-reply decoder: line splitting, chunk parsing, tool-call assembly.
#include "provider/deepseek/stream_chunk.hpp"

#include <gtest/gtest.h>

#include "support/sse_script.hpp"

namespace orvik::deepseek {
namespace {

using nlohmann::json;
using provider::ProviderEvent;
namespace sse = test::sse;

// A compact, readable form of an event list, ending with the error if any.
std::string show(const std::vector<ProviderEvent>& events, const std::optional<ProviderError>& error = {}) {
    // Optional parts appear only when set, so an expected string without "usage=" or "model=" also
    // checks that the event carried none.
    std::string out;
    for (const auto& e : events) {
        if (!out.empty()) out += " | ";
        if (e.is<ProviderEvent::Started>()) out += "Started";
        if (auto* t = e.get<ProviderEvent::TextDelta>()) out += "Text(" + t->text + ")";
        if (auto* t = e.get<ProviderEvent::ReasoningDelta>()) out += "Reasoning(" + t->text + ")";
        // dump() writes without spaces, so arguments sent in two pieces show as one compact
        // object, such as {"path":"a"}.
        if (auto* t = e.get<ProviderEvent::ToolCall>())
            out += "Tool(" + t->call.id + "," + t->call.name + "," + t->call.arguments.dump() + ")";
        if (auto* f = e.get<ProviderEvent::Finished>()) {
            out += std::string("Finished(") + (f->stop_reason == StopReason::ToolUse ? "ToolUse" : "EndTurn");
            if (f->usage)
                out +=
                    ",usage=" + std::to_string(f->usage->input_tokens) + "/" + std::to_string(f->usage->output_tokens);
            if (f->model) out += ",model=" + *f->model;
            out += ")";
        }
    }
    // The error is joined on after the events, so a case can check what was emitted before the
    // failure as well as the failure itself.
    if (error) out += (out.empty() ? "" : " | ") + std::string("Error(") + error->display() + ")";
    return out;
}

// Feeds the pieces, then ends the body.
std::string decode(const std::vector<std::string>& pieces) {
    // No size limit and no shared id record: ids are only kept apart within this one body.
    StreamDecoder decoder;
    std::vector<ProviderEvent> events;
    // Stops at the first piece that fails, so finish() runs only on a body that was accepted
    // whole. Events already decoded are shown in front of the error.
    for (const auto& p : pieces)
        if (auto fed = decoder.feed(p, events); !fed) return show(events, fed.error());
    if (auto done = decoder.finish(events); !done) return show(events, done.error());
    return show(events);
}

// A nullopt is for a member the fragment does not carry, as in the later pieces of a call, where
// the slot must keep the id and name it already has.
std::string tool_fragment(std::int64_t index, std::optional<std::string> id, std::optional<std::string> name,
                          std::optional<std::string> args) {
    return sse::Body().tool_call(index, std::move(id), std::move(name), std::move(args)).str();
}

// `want` is compared as a prefix of the shown result, so cases that end in "arguments: " or
// "chunk: " leave the JSON parser's own wording open.
struct Case {
    const char* name;
    std::string body;
    std::string want;
};

std::vector<Case> cases() {
    // Bodies built with sse::Body name this model in their chunks. The hand-written lines below
    // have no model, so their expected text ends in a bare "Finished(EndTurn)".
    const std::string M = ",model=deepseek-v4-flash";
    const std::string kNoData = "Error(invalid response: the stream ended without any data)";
    const std::string kCut = "Error(stream ended unexpectedly)";
    // Every complete reply's choices end with a finish reason.
    const std::string stop = sse::Body().finish("stop").str();
    // Does the job of `stop` without a model, for cases whose other lines are hand-written and
    // whose result must show no model.
    const std::string kStop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n";
    return {
        {"text then done", sse::Body().text("Hello").finish("stop").done().str(),
         "Text(Hello) | Finished(EndTurn" + M + ")"},
        {"no done after the finish", sse::Body().text("Hello").finish("length").str(),
         "Text(Hello) | Finished(EndTurn" + M + ")"},
        {"crlf lines", sse::Body().crlf().text("a").reasoning("r").finish("stop").done().str(),
         "Text(a) | Reasoning(r) | Finished(EndTurn" + M + ")"},
        {"data without space is ignored", "data:{\"model\":\"x\"}\n\n" + sse::Body().text("t").str() + stop,
         "Text(t) | Finished(EndTurn" + M + ")"},
        {"comments and other fields",
         ": ping\nevent: message\nid: 3\nretry: 10\n\n" + sse::Body().text("t").str() + stop,
         "Text(t) | Finished(EndTurn" + M + ")"},
        // No data line at all is no reply, never an empty success.
        {"only comments", ": ping\nevent: message\n\n", kNoData},
        {"lines after done still count", sse::Body().done().text("late").finish("stop").str(),
         "Text(late) | Finished(EndTurn" + M + ")"},
        {"empty deltas emit nothing", sse::Body().text("").reasoning("").finish("stop").str(),
         "Finished(EndTurn" + M + ")"},
        {"content before reasoning within a chunk",
         "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\",\"content\":\"c\"},\"finish_reason\":\"stop\"}]}\n",
         "Text(c) | Reasoning(r) | Finished(EndTurn)"},
        {"tool call over two fragments",
         tool_fragment(0, "call_1", "Read", "{\"pa") + tool_fragment(0, std::nullopt, std::nullopt, "th\":\"a\"}") +
             sse::Body().finish("tool_calls").usage(9, 4).done().str(),
         "Tool(call_1,Read,{\"path\":\"a\"}) | Finished(ToolUse,usage=9/4" + M + ")"},
        // Ids repeated within one reply are made unique, the first keeping its own.
        {"repeated ids renamed",
         tool_fragment(0, "a", "Read", "{}") + tool_fragment(1, "a", "Glob", "{}") +
             tool_fragment(2, "a-2", "Grep", "{}") + tool_fragment(3, "a", "Bash", "{}") + stop,
         "Tool(a,Read,{}) | Tool(a-2,Glob,{}) | Tool(a-2-2,Grep,{}) | Tool(a-3,Bash,{}) | Finished(EndTurn" + M + ")"},
        {"two calls in slot order", tool_fragment(1, "b", "Glob", "{}") + tool_fragment(0, "a", "Read", " ") + stop,
         "Tool(a,Read,{}) | Tool(b,Glob,{}) | Finished(EndTurn" + M + ")"},
        {"missing index goes to slot 0",
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"x\",\"function\":{\"name\":\"n\"}}]}}]}\n" + kStop,
         "Tool(x,n,{}) | Finished(EndTurn)"},
        {"index 2 alone leaves empty slots", tool_fragment(2, "c", "Read", "{}") + stop,
         "Error(invalid response: streamed tool call missing id or name)"},
        {"index far out of range",
         tool_fragment(0, "a", "Read", "{}") + tool_fragment(1000000000, "z", "Read", "{}") + stop,
         "Tool(a,Read,{}) | Error(invalid response: streamed tool call missing id or name)"},
        {"bad arguments", tool_fragment(0, "a", "Read", "{oops") + stop,
         "Error(invalid response: invalid streamed tool arguments: "},
        // A tree this deep would overflow the stack when it is copied or written.
        {"arguments nested too deep",
         tool_fragment(0, "a", "Read", std::string(100000, '[') + std::string(100000, ']')) + stop,
         "Error(invalid response: invalid streamed tool arguments: recursion limit exceeded at line 1 column 129)"},
        {"finish null clears the flag", sse::Body().finish("tool_calls").finish(std::nullopt).str(),
         "Finished(EndTurn" + M + ")"},
        {"usage null ignored", "data: {\"usage\":null,\"choices\":[]}\n", "Finished(EndTurn)"},
        {"usage empty fails", sse::Body().text("a").str() + "data: {\"usage\":{}}\n" + sse::Body().text("b").str(),
         "Text(a) | Error(invalid response: usage missing prompt_tokens)"},
        {"non-object payloads", "data: 42\n\ndata: [1,2]\n\ndata: \"s\"\n\n", "Finished(EndTurn)"},
        {"payload not json", sse::Body().text("a").str() + "data: {nope\n\n" + sse::Body().text("b").str(),
         "Text(a) | Error(invalid response: invalid stream chunk: "},
        // Cut off: the choices never finished, or a line was left unfinished before the finish.
        {"closed after some text", sse::Body().text("half an ans").str(), "Text(half an ans) | " + kCut},
        {"closed after a null finish", sse::Body().text("a").finish(std::nullopt).done().str(), "Text(a) | " + kCut},
        {"finish not a string", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":7}]}\n",
         "Text(a) | " + kCut},
        {"last line cut mid-json", sse::Body().text("a").str() + "data: {\"choices\":[{\"delta\":{\"con",
         "Text(a) | " + kCut},
        {"cut tool call", tool_fragment(0, "a", "Read", "{\"path\":"), kCut},
        {"unterminated last line", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}", kCut},
        {"unterminated line after the finish dropped", sse::Body().text("a").finish("stop").str() + "data: {\"cho",
         "Text(a) | Finished(EndTurn" + M + ")"},
        {"empty body", "", kNoData},
        {"done marker with spaces", "data:  [DONE] \n\n", kNoData},
        {"invalid utf-8 becomes U+FFFD",
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF"
         "b\"},\"finish_reason\":\"stop\"}]}\n",
         "Text(a\xEF\xBF\xBD"
         "b) | Finished(EndTurn)"},
    };
}

TEST(StreamDecoder, DecodesWholeBodies) {
    // Each case gets its own decoder in decode(), so neither ids nor a failure carry over from one
    // to the next.
    for (const auto& c : cases()) {
        const std::string got = decode({c.body});
        EXPECT_TRUE(got.starts_with(c.want)) << c.name << "\n got: " << got << "\nwant: " << c.want;
    }
}

// A client hands on no id twice: a later reply's repeat is renamed like one within a reply.
TEST(StreamDecoder, IdsSeenInAnEarlierReplyAreRenamed) {
    // The finish reason is "tool_calls" here, so each reply must end in ToolUse, where the `stop`
    // used in cases() gives EndTurn.
    const std::string stop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n";
    // Lives outside the loop because the three replies have to share it; the decoders only hold a
    // pointer to it.
    SeenCallIds seen;
    std::vector<std::string> shown;
    // The first reply takes call_1. The second finds it taken and gets call_1-2, while its b is
    // still free. The third finds both call_1 and call_1-2 taken and moves on to call_1-3.
    for (const std::string& body :
         {tool_fragment(0, "call_1", "Bash", "{}") + stop,
          tool_fragment(0, "call_1", "Bash", "{}") + tool_fragment(1, "b", "Read", "{}") + stop,
          tool_fragment(0, "call_1", "Bash", "{}") + stop}) {
        // A fresh decoder per reply, as the slots, flags and byte count belong to one body; only
        // `seen` goes on from one reply to the next.
        StreamDecoder decoder(SIZE_MAX, &seen);
        std::vector<ProviderEvent> events;
        ASSERT_TRUE(decoder.feed(body, events));
        ASSERT_TRUE(decoder.finish(events));
        shown.push_back(show(events));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "Tool(call_1,Bash,{}) | Finished(ToolUse,model=deepseek-v4-flash)",
                         "Tool(call_1-2,Bash,{}) | Tool(b,Read,{}) | Finished(ToolUse,model=deepseek-v4-flash)",
                         "Tool(call_1-3,Bash,{}) | Finished(ToolUse,model=deepseek-v4-flash)"}));
    // Without a shared record only the reply's own repeats are renamed.
    EXPECT_EQ(decode({tool_fragment(0, "call_1", "Bash", "{}") + stop}),
              "Tool(call_1,Bash,{}) | Finished(ToolUse,model=deepseek-v4-flash)");
}

TEST(StreamDecoder, SplittingTheBodyAnywhereChangesNothing) {
    for (const auto& c : cases()) {
        // The reference is the decoder's own result for the unsplit body, compared in full. Error
        // texts, which DecodesWholeBodies checks only up to a prefix, must therefore match to the
        // last character.
        const std::string whole = decode({c.body});
        // One byte at a time puts a break at every possible place, including between \r and \n,
        // inside the "data: " prefix and inside multi-byte characters. Pieces of seven also mix
        // line ends with the start of the next line.
        EXPECT_EQ(decode(sse::split_every(c.body, 1)), whole) << c.name;
        EXPECT_EQ(decode(sse::split_every(c.body, 7)), whole) << c.name;
    }
    // A split inside a multi-byte character.
    const std::string body = sse::Body().text("h\xC3\xA9llo \xF0\x9F\x98\x80").finish("stop").str();
    // The emoji takes four bytes, F0 9F 98 80, and the cut falls after the second, so neither
    // piece holds a complete character. Decoding the pieces separately would turn it into
    // replacement characters.
    const auto at = body.find("\xF0") + 2;
    EXPECT_EQ(decode(sse::split_at(body, {at})),
              "Text(h\xC3\xA9llo \xF0\x9F\x98\x80) | Finished(EndTurn,model=deepseek-v4-flash)");
}

TEST(StreamDecoder, KeepsOnlyTheUnfinishedLine) {
    StreamDecoder decoder;
    std::vector<ProviderEvent> events;
    // Two finished lines and the start of a third: the two text events must be there at once,
    // without waiting for the third line or for finish().
    ASSERT_TRUE(decoder.feed(sse::Body().text("a").text("b").str() + "data: {\"cho", events));
    EXPECT_EQ(events.size(), 2u);
    SseLineSplitter splitter;
    // The callback's true lets the splitter go on to the next line.
    splitter.feed("data: 1\n\ndata: {\"par", [](std::string_view, std::string*) { return true; });
    // The count covers the raw line with its "data: " prefix, 11 bytes here. The finished line
    // before it no longer counts.
    EXPECT_EQ(splitter.buffered(), std::string_view("data: {\"par").size());
}

// A line longer than the splitter's block arrives whole, however it was split.
TEST(StreamDecoder, LinesLongerThanABlockArriveWhole) {
    // The repeated unit is 10 bytes long, since é takes two, so the loop ends at exactly 100
    // bytes. The result is not one valid JSON value, which does not matter because the splitter
    // alone is under test.
    std::string long_payload;
    while (long_payload.size() < 100) long_payload += "{\"x\":\"\xC3\xA9\"}";
    // The long payload comes twice, once ended by \r\n and once by \n, and both must arrive
    // without the line end. The short lines around them check that a long line disturbs neither
    // what came before nor what follows.
    const std::string body = "data: short\ndata: " + long_payload + "\r\ndata: " + long_payload + "\ndata: tail\n";
    // The sizes lie below, at and above the block of 8. The body is 238 bytes long, so 1000 feeds
    // it in one piece.
    for (const std::size_t piece : {1, 3, 8, 13, 1000}) {
        // With a block of 8, the 106 bytes of "data: " and payload have to span many blocks.
        SseLineSplitter splitter(8);
        std::vector<std::string> payloads;
        std::size_t fed = 0;
        for (const auto& part : sse::split_every(body, piece)) {
            splitter.feed(part, [&](std::string_view payload, std::string*) {
                // The payload is copied at once, as the view points at text the splitter may reuse
                // for the next line.
                payloads.emplace_back(payload);
                return true;
            });
            fed += part.size();
            // Finds the last line end among the bytes fed so far; what follows it must be what the
            // splitter still holds. With pieces of 13, the first newline is at index 11, so 13 -
            // 11 - 1 leaves 1 byte. Before any newline, all fed bytes are held.
            const std::size_t line_start = body.rfind('\n', fed - 1);
            EXPECT_EQ(splitter.buffered(), line_start == std::string::npos ? fed : fed - line_start - 1);
        }
        EXPECT_EQ(payloads, (std::vector<std::string>{"short", long_payload, long_payload, "tail"})) << piece;
    }
}

// A line of many pages keeps every byte when the pages faulted in ahead of it are
// handed back at its end, and the line after it starts clean.
TEST(StreamDecoder, PagesFaultedInPastALongLineAreHandedBackIntact) {
    std::string long_payload;
    // Counting numbers make the text different from place to place, so a page that was lost,
    // repeated or swapped would show. A run of one letter would hide that. The line grows to at
    // least 307200 bytes, 75 times the block of 4096.
    for (int i = 0; long_payload.size() < (300 << 10); ++i) long_payload += std::to_string(i) + ",";
    const std::string body = "data: " + long_payload + "\ndata: next\n";
    // 4093 is three bytes short of the block, so the piece edges shift against the block edges as
    // the line grows. 64 << 10 brings sixteen blocks' worth in a single feed.
    for (const std::size_t piece : {std::size_t(4093), std::size_t(64) << 10}) {
        SseLineSplitter splitter(4096);
        std::vector<std::string> payloads;
        for (const auto& part : sse::split_every(body, piece))
            splitter.feed(part, [&](std::string_view payload, std::string*) {
                payloads.emplace_back(payload);
                return true;
            });
        // "next" is compared too, because leftovers of the long line would show up in the line
        // after it.
        EXPECT_EQ(payloads, (std::vector<std::string>{long_payload, "next"})) << piece;
    }
}

// A call whose arguments fill one line of megabytes (decoded where the line was held) and a
// call of many small pieces come out as the arguments the service sent.
TEST(StreamDecoder, LongToolArgumentsInOneLineArriveIntact) {
    // The repeated text mixes quotes, a backslash, a newline, a tab, a control character and
    // characters of two and three bytes. Most of these need escaping once in the arguments and
    // again in the chunk around them, so unescaping is exercised all along the 5 MiB.
    std::string content;
    while (content.size() < (5u << 20)) content += "say \"hi\"\\\n\t\x01 \xC3\xA9 \xE6\x96\x87 ";
    const json big = {{"content", content}, {"file_path", "big.txt"}};
    // Call 0 puts its whole arguments into one fragment, while call 1 gets them in two, the second
    // without id or name. Both ways of filling a slot are thus covered in one reply.
    const std::string body = sse::Body()
                                 .tool_call(0, "call_0", "Write", big.dump())
                                 .tool_call(1, "call_1", "Read", "{\"file_path\":")
                                 .tool_call(1, std::nullopt, std::nullopt, "\"a.txt\"}")
                                 .finish("tool_calls")
                                 .done()
                                 .str();
    StreamDecoder decoder;
    std::vector<ProviderEvent> events;
    // 64 KiB pieces spread the long line over more than 80 feeds, so it has to be gathered before
    // it can be decoded.
    for (const auto& piece : sse::split_every(body, 64 << 10)) ASSERT_TRUE(decoder.feed(piece, events));
    ASSERT_TRUE(decoder.finish(events));
    // Two calls and the Finished event. Fragments emit nothing by themselves; the calls appear
    // only in finish().
    ASSERT_EQ(events.size(), 3u);
    const auto* first = events[0].get<ProviderEvent::ToolCall>();
    const auto* second = events[1].get<ProviderEvent::ToolCall>();
    // get() gives null for another kind of event, so this has to hold before the pointers are used
    // below.
    ASSERT_TRUE(first && second);
    // Compares parsed values and not text, so spacing and key order in the arguments make no
    // difference.
    EXPECT_EQ(first->call, (ToolCall{"call_0", "Write", big}));
    EXPECT_EQ(second->call, (ToolCall{"call_1", "Read", {{"file_path", "a.txt"}}}));
}

TEST(StreamChunk, ParsesOneChunkIntoState) {
    StreamState state;
    std::vector<ProviderEvent> events;
    // Calls the full parser directly, without the decoder that tries the scanner first, so this
    // path is tested whatever the scanner would accept.
    auto applied =
        apply_deepseek_stream_chunk(json::parse(R"({"model":"m1","usage":{"prompt_tokens":1,"completion_tokens":2},
                        "choices":[{"delta":{"content":"x","tool_calls":[{"index":1,"id":"i","function":{"name":"n","arguments":"{"}}]},
                                    "finish_reason":"tool_calls"}]})"),
                                    state, events);
    ASSERT_TRUE(applied);
    // Only the text delta becomes an event. The tool call fragment, usage, model and finish reason
    // of the same chunk all go into `state`.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(state.model, "m1");
    EXPECT_EQ(state.usage, (TokenUsage{1, 2}));
    EXPECT_TRUE(state.stop_is_tool_use);
    // The only fragment has index 1, so slot 0 exists but is empty. That is no error at this
    // stage; finish_deepseek_stream is what would refuse it.
    ASSERT_EQ(state.tool_calls.size(), 2u);
    // "{" is not valid JSON by itself. It is kept as raw text, since arguments are parsed only
    // after the last fragment is in.
    EXPECT_EQ(state.tool_calls[1].arguments, "{");
}

}  // namespace
}  // namespace orvik::deepseek
