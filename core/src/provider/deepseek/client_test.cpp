// The DeepSeek client end to end against the loopback server.
#include "provider/deepseek/client.hpp"

#include <gtest/gtest.h>

#include <future>

#include "provider/deepseek/response.hpp"
#include "support/loopback_server.hpp"
#include "support/prompt_bound.hpp"
#include "support/sse_script.hpp"
#include "support/temp_dir.hpp"

namespace orvik::deepseek {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using provider::ChatRequest;
using provider::ProviderEvent;
using provider::ProviderItem;
using test::Ending;
using test::LoopbackServer;
using test::ScriptedResponse;
namespace sse = test::sse;

// Fills the config by position (key, model, base URL) and leaves the rest at its defaults, so a
// stream made here waits 60 s on a stall. Tests of the limits build their own DeepSeekConfig with
// short ones. The URL comes from the running server, which must stay alive while requests are
// made.
DeepSeekClient client_for(const LoopbackServer& server, std::string key = "sk-test") {
    return DeepSeekClient(DeepSeekConfig{std::move(key), "deepseek-v4-flash", server.base_url()});
}

// The exact body check in SendsThePostAndYieldsTheReply depends on this text and this token limit;
// change them together.
ChatRequest hello_request() {
    ChatRequest request;
    request.messages = {Message::user("hi")};
    request.max_tokens = 128000;
    return request;
}

// Pulls until next() gives nothing. A failure is kept as an item like any event, so tests look for
// it at the back. This blocks for as long as the stream does, so a reply the server holds open
// needs a short limit in the config. The stream is taken by reference so that the caller can pull
// it again afterwards.
std::vector<ProviderItem> drain(provider::ProviderStream& stream) {
    std::vector<ProviderItem> items;
    while (auto item = stream->next()) items.push_back(std::move(*item));
    return items;
}

TEST(DeepSeekStream, SendsThePostAndYieldsTheReply) {
    LoopbackServer server;
    // Both tool_call fragments have index 0 and the second has no id or name, so they must be
    // joined before the arguments parse: {"path": plus "a.txt"} gives one call. The body therefore
    // yields six items: Started, one reasoning delta, two text deltas, the call and Finished.
    const std::string body = sse::Body()
                                 .reasoning("think")
                                 .text("Hel")
                                 .text("lo \xE2\x82\xAC")
                                 .tool_call(0, "call_1", "Read", "{\"path\":")
                                 .tool_call(0, std::nullopt, std::nullopt, "\"a.txt\"}")
                                 .finish("tool_calls")
                                 .usage(12, 7, 19)
                                 .done()
                                 .str();
    // Pieces cut inside the euro sign and inside a data line.
    server.enqueue(
        ScriptedResponse::sse(sse::split_at(body, {body.find("\xE2") + 1, body.find("call_1"), body.size() - 3})));

    // The client is a temporary and is gone before the first pull; the stream works on because it
    // holds the shared state itself.
    auto stream = client_for(server).stream(hello_request());
    const auto items = drain(stream);
    ASSERT_EQ(items.size(), 6u);
    // Each item is checked before the lines below dereference it, since reading the value of a
    // failed item is undefined.
    for (const auto& item : items) ASSERT_TRUE(item) << item.error().display();
    EXPECT_TRUE(items[0]->is<ProviderEvent::Started>());
    EXPECT_EQ(*items[1], ProviderEvent::reasoning_delta("think"));
    EXPECT_EQ(*items[2], ProviderEvent::text_delta("Hel"));
    EXPECT_EQ(*items[3], ProviderEvent::text_delta("lo \xE2\x82\xAC"));
    EXPECT_EQ(*items[4], ProviderEvent::tool_call(ToolCall{"call_1", "Read", json{{"path", "a.txt"}}}));
    EXPECT_EQ(*items[5], ProviderEvent::finished(TokenUsage{12, 7, 19}, StopReason::ToolUse, "deepseek-v4-flash"));
    // Pulling past the end is allowed and gives nothing again, with no repeated Finished and no
    // error.
    EXPECT_FALSE(stream->next());

    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(request.header("User-Agent"), "orvik_agent/0.1.2");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // An Expect header would make the client wait for the server's go-ahead before it sends the
    // body.
    EXPECT_FALSE(request.header("Expect"));
    // Compared as text, not as parsed JSON, so the alphabetical key order and the lack of spaces
    // count too. A new request field breaks this check even when its value is a default.
    EXPECT_EQ(request.body,
              R"({"max_tokens":128000,"messages":[{"content":"hi","role":"user"}],"model":"deepseek-v4-flash",)"
              R"("stream":true,"stream_options":{"include_usage":true}})");
}

// stream() only prepares the request; the first next() connects and sends it. A stream that is
// dropped unpulled therefore costs no connection.
TEST(DeepSeekStream, SendsNothingBeforeTheFirstPull) {
    LoopbackServer server;
    { auto stream = client_for(server).stream(hello_request()); }
    // A stream pulled afterwards is the sentinel: the server takes connections in the order
    // they were made, so one from the dropped stream would have come first.
    server.enqueue(ScriptedResponse::sse({sse::Body().text("after").done().str()}));
    // A different text from hello_request() lets the recorded body tell which of the two streams
    // reached the server.
    ChatRequest later = hello_request();
    later.messages = {Message::user("later")};
    auto stream = client_for(server).stream(later);
    drain(stream);
    EXPECT_EQ(server.connections_accepted(), 1u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find("\"later\""), std::string::npos) << server.requests()[0].body;
}

// The message after the status phrase is error.message when the body is JSON of that shape, else
// the raw body with its outer blanks trimmed ("\nnot found\n" gives "not found"), and is left out
// with its colon when the body is empty. No Started comes before the error, and stream() and
// complete() must word it alike.
TEST(DeepSeekStream, HttpErrorsAreTheOnlyItem) {
    struct Case {
        int status;
        std::string body;
        std::string display;
        bool retryable;
    } cases[] = {
        {400, R"({"error":{"message":"maximum context length exceeded"}})",
         "provider error: HTTP 400: DeepSeek bad request: maximum context length exceeded", false},
        {401, R"({"error":{"message":"Authentication Fails"}})",
         "provider error: HTTP 401: DeepSeek authentication failed: Authentication Fails", false},
        {402, "", "provider error: HTTP 402: DeepSeek insufficient balance", false},
        {422, "bad", "provider error: HTTP 422: DeepSeek invalid parameters: bad", false},
        {429, "", "provider error: HTTP 429: DeepSeek rate limit reached", true},
        {500, "", "provider error: HTTP 500: DeepSeek server error", true},
        {503, "", "provider error: HTTP 503: DeepSeek server overloaded", true},
        {404, "\nnot found\n", "provider error: HTTP 404: DeepSeek HTTP error: not found", false},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        // The reply is queued twice because each case sends two requests through one client: the
        // stream first, then complete().
        server.enqueue(ScriptedResponse::text(c.status, c.body));
        server.enqueue(ScriptedResponse::text(c.status, c.body));
        const auto client = client_for(server);
        auto stream = client.stream(hello_request());
        const auto items = drain(stream);
        ASSERT_EQ(items.size(), 1u) << c.status;
        ASSERT_FALSE(items[0]);
        EXPECT_EQ(items[0].error().display(), c.display);
        EXPECT_EQ(is_retryable(items[0].error()), c.retryable);
        // Holds because the table's one 400 row carries a context-length message. A 400 row with
        // another cause would need its own expected value here.
        EXPECT_EQ(is_context_overflow(items[0].error()), c.status == 400);

        auto reply = client.complete(hello_request());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().display(), c.display);
    }
}

// A gateway's page or a body without one data line is no answer, never an empty success.
TEST(DeepSeekStream, ASuccessThatIsNoEventStreamIsAnInvalidResponse) {
    // A whole, valid event stream, so the rows that send it under another content type, or under
    // none, fail for the type alone.
    const std::string reply = sse::Body().text("ok").finish("stop").done().str();
    // A refused content type gives the error as the first item, while an accepted one gives
    // Started before the body is judged, hence the leading "" in the last three rows. The type is
    // matched without regard to case, blanks or parameters: "Text/Event-Stream ; charset=utf-8"
    // passes and yields Started, the text and Finished.
    struct Case {
        ScriptedResponse response;
        std::vector<std::string> displays;  // one per item; "" for an event
    } cases[] = {
        {ScriptedResponse::text(200, "<html>login</html>", "text/html; charset=utf-8"),
         {"provider error: invalid response: expected an event stream, got text/html"}},
        {ScriptedResponse::text(200, reply, "application/json"),
         {"provider error: invalid response: expected an event stream, got application/json"}},
        {ScriptedResponse{200, {}, {{reply}}},
         {"provider error: invalid response: expected an event stream, got a reply without a content type"}},
        {ScriptedResponse::text(200, reply, "Text/Event-Stream ; charset=utf-8"), {"", "", ""}},
        {ScriptedResponse::sse({": keep-alive\n\n"}),
         {"", "provider error: invalid response: the stream ended without any data"}},
        {ScriptedResponse::sse({"data: [DONE]\n\n"}),
         {"", "provider error: invalid response: the stream ended without any data"}},
    };
    for (auto& c : cases) {
        LoopbackServer server;
        server.enqueue(c.response);
        auto stream = client_for(server).stream(hello_request());
        std::vector<std::string> displays;
        for (const auto& item : drain(stream)) {
            displays.push_back(item ? "" : item.error().display());
            if (!item) {
                EXPECT_FALSE(is_retryable(item.error()));
            }
        }
        EXPECT_EQ(displays, c.displays);
    }
}

// An error reply's body is read only so far: a gateway's endless page cannot exhaust memory.
TEST(DeepSeekStream, ErrorBodiesAreReadUpTo64KiB) {
    LoopbackServer server;
    // The 'a' run fills the limit exactly and TAIL starts on the first byte past it, so reading
    // even one byte too many would show in the message. The 1 MiB after it stands for the rest of
    // the page.
    const std::string huge = std::string(kErrorBodyLimit, 'a') + "TAIL" + std::string(1 << 20, 'b');
    server.enqueue(ScriptedResponse::text(503, huge));
    auto stream = client_for(server).stream(hello_request());
    const auto items = drain(stream);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    // The variant is opened to compare the bare message, without the prefix that display() puts
    // before it.
    const auto* http = std::get_if<ProviderError::Http>(&items[0].error().provider_error()->kind);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->message, "DeepSeek server overloaded: " + std::string(kErrorBodyLimit, 'a'));
}

// Mended: an error body that trickles a byte at a time held the request for as long as it
// went on. It is read for the stall limit in all, and what came by then is the message;
// the error stays the status's, retried like one.
TEST(DeepSeekStream, ATricklingErrorBodyIsReadForTheStallLimitOnly) {
    LoopbackServer server;
    ScriptedResponse trickle = ScriptedResponse::text(503, "");
    trickle.framing = test::Framing::Chunked;
    // 1500 bytes at 50 ms each last 75 s. No gap comes near the 400 ms limit, so a timer restarted
    // by each byte would not fire; the limit has to cover the whole body. About eight bytes arrive
    // in that time, and the check below asks for just two of them to leave room for a slow
    // machine.
    for (int i = 0; i < 1500; ++i) trickle.pieces.push_back({"x", 50ms});
    server.enqueue(trickle.ended(Ending::Hold));
    DeepSeekConfig config{"k", "deepseek-v4-flash", server.base_url()};
    config.stall_timeout = 400ms;
    const auto started = std::chrono::steady_clock::now();
    auto stream = DeepSeekClient(config).stream(hello_request());
    const auto items = drain(stream);
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::kPromptly) << "the body lasts 75 s";
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    const auto* http = std::get_if<ProviderError::Http>(&items[0].error().provider_error()->kind);
    ASSERT_TRUE(http);
    EXPECT_TRUE(http->message.starts_with("DeepSeek server overloaded: xx")) << http->message;
    EXPECT_TRUE(is_retryable(items[0].error()));
}

// A server that stops sending is a time-out, retried like one, not a hang.
TEST(DeepSeekStream, AStalledStreamTimesOut) {
    LoopbackServer server;
    // The two replies are served in order and stall in different places: the first after a text
    // delta, the second for 10 s before its headers, far past the 200 ms limit.
    server.enqueue(ScriptedResponse::sse({sse::Body().text("first").str()}).ended(Ending::Hold));
    ScriptedResponse silent = ScriptedResponse::sse({sse::Body().text("late").done().str()});
    silent.pause_before_headers = 10s;
    server.enqueue(silent);
    DeepSeekConfig config{"k", "deepseek-v4-flash", server.base_url()};
    config.stall_timeout = 200ms;
    const DeepSeekClient client(config);
    // The number of events before the time-out: Started and the text for the first reply, none for
    // the second, as Started waits for the headers. Both requests use one client, so a time-out
    // must leave it fit for the next call.
    for (std::size_t events : {2u, 0u}) {
        auto stream = client.stream(hello_request());
        const auto items = drain(stream);
        ASSERT_EQ(items.size(), events + 1);
        ASSERT_FALSE(items.back());
        EXPECT_EQ(items.back().error().display(), "provider error: timeout");
        EXPECT_TRUE(is_retryable(items.back().error()));
    }
    // The tests shorten the limit, so the default is checked apart from them.
    EXPECT_EQ(DeepSeekConfig{}.stall_timeout, 60s);
}

// Progress is a data event: bytes trickling in without a line end in a time-out,
// and so do keep-alives and blank lines once data has started, or for longer than
// the wait limit before it. Keep-alives within the wait limit, and data for longer
// than both limits, keep a reply going.
TEST(DeepSeekStream, TheStallIsCountedInDataEvents) {
    const std::string reply = sse::Body().text("slow").finish("stop").done().str();
    // Builds n copies of a piece, then the closing piece unless that is empty. When paced, n is
    // also the length of the wait: 800 copies at 100 ms make 80 s.
    const auto repeated = [](std::size_t n, std::string piece, std::string last) {
        std::vector<std::string> pieces(n, std::move(piece));
        if (!last.empty()) pieces.push_back(std::move(last));
        return pieces;
    };
    // A data line that is not ended: some 4000 single bytes at 20 ms, about 80 s in all. Bytes
    // keep arriving well inside the 400 ms limit, yet no line is completed, so no data event
    // resets the timer.
    ScriptedResponse trickle = ScriptedResponse::sse(sse::split_every(R"(data: {"choices":[{"delta":{"content":")" +
                                                                          std::string(4000, 'a'),
                                                                      1))
                                   .paced(20ms);
    // The text put in front makes the stall limit apply to the keep-alives that follow. Without it
    // the reply would still be waiting for its first data, under the 900 s wait limit.
    std::vector<std::string> after_data = repeated(800, ": keep-alive\n\n", reply);
    after_data.insert(after_data.begin(), sse::Body().text("first ").str());
    // Twenty words at 100 ms take 2 s, longer than the stall limit (400 ms) and the wait limit (1
    // s), but each word is a data event and restarts both.
    std::vector<std::string> words = repeated(20, sse::Body().text("word ").str(), reply);
    // The last item's error text tells which limit fired: a plain "timeout" is the stall limit,
    // and "(no data for 1 s)" is the wait limit. An empty text means the reply must end well.
    // Fifteen keep-alives last 1.5 s, which is past the stall limit but far inside a wait of 900
    // s, so that row succeeds.
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::chrono::milliseconds wait_limit;
        std::string last;
    } cases[] = {
        {"one byte at a time", trickle, 900s, "provider error: timeout"},
        {"keep-alives within the wait limit",
         ScriptedResponse::sse(repeated(15, ": keep-alive\n\n", reply)).paced(100ms), 900s, ""},
        {"keep-alives only", ScriptedResponse::sse(repeated(800, ": keep-alive\n\n", reply)).paced(100ms), 1s,
         "provider error: timeout (no data for 1 s)"},
        {"blank lines only", ScriptedResponse::sse(repeated(800, "\n", reply)).paced(100ms), 1s,
         "provider error: timeout (no data for 1 s)"},
        {"keep-alives after data", ScriptedResponse::sse(after_data).paced(100ms), 900s, "provider error: timeout"},
        {"data past both limits", ScriptedResponse::sse(words).paced(100ms), 1s, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.enqueue(c.response);
        DeepSeekConfig config{"k", "deepseek-v4-flash", server.base_url()};
        config.stall_timeout = 400ms;
        config.wait_limit = c.wait_limit;
        const auto started = std::chrono::steady_clock::now();
        auto stream = DeepSeekClient(config).stream(hello_request());
        const auto items = drain(stream);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.back() ? "" : items.back().error().display(), c.last);
        if (!c.last.empty()) {
            EXPECT_TRUE(is_retryable(items.back().error()));
            EXPECT_LT(std::chrono::steady_clock::now() - started, test::kPromptly) << "the reply lasts 80 s";
        }
    }
    EXPECT_EQ(DeepSeekConfig{}.wait_limit, 900s);
}

// A call the wait limit ends names the setting that chose it, so a cloned or
// forgotten file that cut the wait is found; a stall names none.
TEST(DeepSeekStream, AWaitLimitTimeOutNamesItsSetting) {
    LoopbackServer server;
    // Forty keep-alives at 100 ms last 4 s, so the 1.5 s wait limit ends the call first. They also
    // hold off the 400 ms stall limit, because no data has come yet.
    server.enqueue(ScriptedResponse::sse(std::vector<std::string>(40, ": keep-alive\n\n")).paced(100ms));
    DeepSeekConfig config{"k", "deepseek-v4-flash", server.base_url()};
    config.stall_timeout = 400ms;
    config.wait_limit = 1500ms;
    // The text is passed through as it stands and follows the duration after a colon. With no
    // setting given, the duration stands alone, as in "(no data for 1 s)". Durations drop needless
    // decimals: 1500 ms is "1.5 s" and 1000 ms is "1 s".
    config.wait_limit_setting = "`[agent] provider_wait_limit_secs` in /u/config.toml";
    auto stream = DeepSeekClient(config).stream(hello_request());
    const auto items = drain(stream);
    ASSERT_FALSE(items.empty());
    ASSERT_FALSE(items.back());
    EXPECT_EQ(items.back().error().display(),
              "provider error: timeout (no data for 1.5 s: `[agent] provider_wait_limit_secs` in /u/config.toml)");
}

// The one-piece reply (a summary, a lens) by the same rule: blank bytes are no data,
// a body that stops after its headers is a time-out, and either is retried like a
// 503; a body that keeps sending for longer than the stall limit is whole.
TEST(DeepSeekComplete, TheStallIsCountedInBodyBytesThatAreNotBlank) {
    // In the JSON library's brace form, a list of pairs that each start with a string becomes an
    // object and other lists become arrays. The extra pair of braces is what makes choices an
    // array holding one object.
    const std::string answer =
        json{{"choices", {{{"message", {{"content", "summed up"}}}, {"finish_reason", "stop"}}}}}.dump();
    // Starts from an empty body and appends the pieces, so each is sent on its own 100 ms after
    // the last. Chunked framing means no body length is announced up front.
    const auto one_piece = [](std::vector<std::string> bytes, Ending ending = Ending::Complete) {
        ScriptedResponse r = ScriptedResponse::text(200, "", "application/json");
        for (auto& b : bytes) r.pieces.push_back({std::move(b)});
        r.framing = test::Framing::Chunked;
        return r.paced(100ms).ended(ending);
    };
    // Blanks before a JSON value are legal, so this body would parse if it were read to its end
    // after 80 s. The wait limit must cut it off long before.
    std::vector<std::string> blanks(800, " \n");
    blanks.push_back(answer);
    // Rounding up keeps this to at most 20 pieces. The 72-byte answer goes out as 18 pieces of 4
    // bytes, about 1.8 s, which is past both limits with gaps of just 100 ms.
    std::vector<std::string> slow = sse::split_every(answer, answer.size() / 20 + 1);
    // The single "{" in the held case is not blank, so data has started and the stall limit ends
    // it with a plain "timeout". The blank bytes count as no data and run into the wait limit,
    // which gives its duration.
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::string last;
    } cases[] = {
        {"blank bytes", one_piece(blanks), "provider error: timeout (no data for 1 s)"},
        {"held after the headers", one_piece({"{"}, Ending::Hold), "provider error: timeout"},
        {"slow but steady", one_piece(slow), ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.enqueue(c.response);
        DeepSeekConfig config{"k", "deepseek-v4-flash", server.base_url()};
        config.stall_timeout = 400ms;
        config.wait_limit = 1s;
        const auto started = std::chrono::steady_clock::now();
        auto reply = DeepSeekClient(config).complete(hello_request());
        EXPECT_EQ(reply ? "" : reply.error().display(), c.last);
        if (reply) {
            EXPECT_EQ(reply->message.text(), "summed up");
        } else {
            EXPECT_TRUE(is_retryable(reply.error()));
            EXPECT_LT(std::chrono::steady_clock::now() - started, test::kPromptly) << "the reply lasts 80 s";
        }
    }
}

// A server that never stops sending (one endless line, reasoning without end,
// a one-piece body without end) meets the reply limit instead of exhausting memory.
TEST(DeepSeekClient, AReplyPastItsSizeLimitFailsInsteadOfGrowing) {
    constexpr std::size_t kLimit = 64 * 1024;
    sse::Body reasoning;
    // 200 deltas of 1000 bytes come to about 200 kB, three times the limit. Each line is complete,
    // so deltas are handed out before the limit is met.
    for (int i = 0; i < 200; ++i) reasoning.reasoning(std::string(1000, 'r'));
    // The replies are held open, so the error must come from the size limit and not from the end
    // of the body. deltas_first tells whether events reach the caller before it: the endless line
    // never completes, so nothing can be parsed from it.
    struct Case {
        const char* name;
        ScriptedResponse response;
        bool streamed;
        bool deltas_first;
    } cases[] = {
        {"one endless line",
         ScriptedResponse::sse(
             {R"(data: {"choices":[{"delta":{"content":")", std::string(kLimit, 'a'), std::string(kLimit, 'a')})
             .ended(Ending::Hold),
         true, false},
        {"reasoning without end", ScriptedResponse::sse(sse::split_every(reasoning.str(), 4096)).ended(Ending::Hold),
         true, true},
        {"one-piece body without end",
         ScriptedResponse::text(200, R"({"choices":[{"message":{"content":")" + std::string(2 * kLimit, 'a'),
                                "application/json")
             .ended(Ending::Hold),
         false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.enqueue(c.response);
        DeepSeekConfig config{"k", "deepseek-v4-flash", server.base_url()};
        config.max_reply_bytes = kLimit;
        const DeepSeekClient client(config);
        std::optional<AgentError> error;
        if (c.streamed) {
            auto stream = client.stream(hello_request());
            const auto items = drain(stream);
            ASSERT_FALSE(items.back());
            error = items.back().error();
            // Started and the error make two items; more than two means that deltas came in
            // between.
            EXPECT_EQ(items.size() > 2, c.deltas_first);
        } else {
            auto reply = client.complete(hello_request());
            ASSERT_FALSE(reply);
            error = reply.error();
        }
        EXPECT_EQ(error->display(), "provider error: invalid response: the reply is larger than the limit of 65536 bytes");
        EXPECT_FALSE(is_retryable(*error));
        // The server holds its side open, so this passes once the client has closed the connection
        // instead of reading on.
        EXPECT_TRUE(server.wait_for_client_close(1, test::kPromptly));
    }
    EXPECT_EQ(DeepSeekConfig{}.max_reply_bytes, kMaxReplyBytes);
}

// The text already received is still delivered, and the failure follows it as the last item. Just
// the start of the message is compared, because what follows it depends on the system.
TEST(DeepSeekStream, AResetMidBodyFailsAfterTheEventsSoFar) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::sse({sse::Body().text("partial").str()}).ended(Ending::Reset));
    auto stream = client_for(server).stream(hello_request());
    const auto items = drain(stream);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(*items[1], ProviderEvent::text_delta("partial"));
    ASSERT_FALSE(items[2]);
    EXPECT_TRUE(items[2].error().display().starts_with("provider error: network error: error reading response body: "))
        << items[2].error().display();
    EXPECT_TRUE(is_retryable(items[2].error()));
}

// A body that ends before its choices finished is a cut-off reply, never a
// success with the cut text; it is not sent again.
TEST(DeepSeekStream, AReplyCutOffBeforeItsFinishIsNoSuccess) {
    // None of these bodies gives a finish reason, though each ends without a transport error:
    // chunked framing marks its end properly, and with Close the closing connection is the end.
    // The half-written last line must not turn into a JSON error either; all three report the same
    // early end.
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        test::Framing framing;
    } cases[] = {
        {"closed after some text", {sse::Body().text("The answer is").str()}, test::Framing::Chunked},
        {"closed by the server", {sse::Body().text("The answer is").str()}, test::Framing::Close},
        {"last line cut mid-json", {sse::Body().text("The answer is").str(), "data: {\"choices\":[{\"del"},
         test::Framing::Chunked},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.enqueue(ScriptedResponse::sse(c.pieces).framed(c.framing));
        auto stream = client_for(server).stream(hello_request());
        const auto items = drain(stream);
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(*items[1], ProviderEvent::text_delta("The answer is"));
        ASSERT_FALSE(items[2]);
        EXPECT_EQ(items[2].error().display(), "provider error: stream ended unexpectedly");
        EXPECT_FALSE(is_retryable(items[2].error()));
    }
}

TEST(DeepSeekStream, DroppingItMidBodyClosesTheConnection) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::sse({sse::Body().text("first").str()}).ended(Ending::Hold));
    auto stream = client_for(server).stream(hello_request());
    // Two pulls bring the stream into its body, since nothing is sent before the first. The server
    // then holds the connection, so dropping the stream is what closes it.
    ASSERT_TRUE(stream->next().value()->is<ProviderEvent::Started>());
    EXPECT_EQ(*stream->next().value(), ProviderEvent::text_delta("first"));
    stream.reset();
    EXPECT_TRUE(server.wait_for_client_close(1, test::kPromptly));
}

TEST(DeepSeekStream, InterruptEndsABlockedPullAtOnce) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::sse({sse::Body().text("first").str()}).ended(Ending::Hold));
    auto stream = client_for(server).stream(hello_request());
    ASSERT_TRUE(stream->next());
    ASSERT_TRUE(stream->next());
    // The future of std::async waits for its task when destroyed. If interrupt() failed to wake
    // next(), the test would still end, but after the 60 s stall limit.
    auto blocked = std::async(std::launch::async, [&] { return stream->next(); });
    // Still waiting after 150 ms shows that the pull is blocked, so the interrupt below lands on a
    // running next() from another thread.
    EXPECT_EQ(blocked.wait_for(150ms), std::future_status::timeout);
    stream->interrupt();
    ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready);
    // An interrupted pull looks like the end of the stream, not like an error, and the stream
    // stays ended afterwards.
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(stream->next());
    EXPECT_TRUE(server.wait_for_client_close(1, test::kPromptly));
}

TEST(DeepSeekStream, ConcurrentStreamsOnOneClientStayApart) {
    LoopbackServer server;
    // The reply is built from the request's own text instead of a queue, because the order in
    // which four threads connect is not fixed. Cutting every 97 bytes splits lines at odd places,
    // and the 1 ms pace lets the replies overlap, so text that strayed between streams would show.
    server.set_handler([](const test::RecordedRequest& r) {
        const std::string who = json::parse(r.body)["messages"][0]["content"];
        sse::Body body;
        for (int i = 0; i < 50; ++i) body.text(who + std::to_string(i) + ",");
        return ScriptedResponse::sse(sse::split_every(body.finish("stop").done().str(), 97)).paced(1ms);
    });
    const auto client = client_for(server);
    std::vector<std::future<std::string>> runs;
    for (int t = 0; t < 4; ++t) {
        // The client is shared by reference and outlives the futures, which are declared after it;
        // t is copied because the loop changes it.
        runs.push_back(std::async(std::launch::async, [&client, t] {
            ChatRequest request;
            request.messages = {Message::user("s" + std::to_string(t))};
            auto stream = client.stream(request);
            std::string text;
            for (const auto& item : drain(stream))
                if (item && item->is<ProviderEvent::TextDelta>()) text += item->get<ProviderEvent::TextDelta>()->text;
            return text;
        }));
    }
    for (int t = 0; t < 4; ++t) {
        // Stream 1 must read "s10,s11," and so on up to "s149,". An error item is skipped above,
        // so a failed stream shows here as missing text.
        std::string want;
        for (int i = 0; i < 50; ++i) want += "s" + std::to_string(t) + std::to_string(i) + ",";
        EXPECT_EQ(runs[t].get(), want);
    }
}

TEST(DeepSeekComplete, ParsesTheOnePieceReply) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::json(
        200,
        json::parse(R"({"model":"deepseek-v4-flash","choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],
                            "usage":{"prompt_tokens":5,"completion_tokens":1}})")));
    auto reply = client_for(server).complete(hello_request());
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->message, Message::assistant("hello"));
    EXPECT_EQ(reply->usage, (TokenUsage{5, 1}));
    const auto body = json::parse(server.requests().at(0).body);
    // A one-piece request leaves both fields out; it does not send stream as false.
    EXPECT_FALSE(body.contains("stream"));
    EXPECT_FALSE(body.contains("stream_options"));
}

TEST(DeepSeekComplete, ASuccessBodyThatIsNotJsonIsAnInvalidResponse) {
    LoopbackServer server;
    // complete() reports that the body could not be decoded, where a stream would refuse an HTML
    // page by its content type. The parser's own words follow the compared prefix.
    server.enqueue(ScriptedResponse::text(200, "<html>oops</html>"));
    auto reply = client_for(server).complete(hello_request());
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().display().starts_with("provider error: invalid response: error decoding response body: "))
        << reply.error().display();
}

// A summary request the service accepted and never answered hung the turn for good.
TEST(DeepSeekComplete, ASilentServiceTimesOutAsAStreamDoes) {
    LoopbackServer server;
    ScriptedResponse silent = ScriptedResponse::json(200, json::object());
    // The 10 s pause comes before the headers, so this checks that the stall limit covers that
    // wait in complete() as well.
    silent.pause_before_headers = 10s;
    server.enqueue(silent);
    DeepSeekConfig config{"k", "deepseek-v4-flash", server.base_url()};
    config.stall_timeout = 200ms;
    auto reply = DeepSeekClient(config).complete(hello_request());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "provider error: timeout");
    EXPECT_TRUE(is_retryable(reply.error()));
}

TEST(DeepSeekComplete, StopEndsTheWaitWithCancelled) {
    LoopbackServer server;
    ScriptedResponse slow = ScriptedResponse::json(200, json::object());
    slow.pause_before_headers = 10s;
    server.enqueue(slow);
    std::stop_source stop;
    auto call =
        std::async(std::launch::async, [&] { return client_for(server).complete(hello_request(), stop.get_token()); });
    // Stopping once the server has the request makes sure the call is waiting for its reply, not
    // still about to send.
    ASSERT_TRUE(server.wait_for_requests(1));
    stop.request_stop();
    // One second is far less than the 10 s pause, so a call that merely waited for the reply would
    // fail here. The result is Cancelled, which callers can tell from a network error.
    ASSERT_EQ(call.wait_for(1s), std::future_status::ready);
    auto reply = call.get();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is<AgentError::Cancelled>());
}

TEST(DeepSeekClient, RefusesAKeyWithALineBreakBeforeSending) {
    LoopbackServer server;
    // CR LF ends a header line, so this key would put a second header into the request. It is
    // refused before any connection is made, and the error must not repeat the key.
    const auto client = client_for(server, "sk-abc\r\nX-Injected: 1");
    auto stream = client.stream(hello_request());
    const auto items = drain(stream);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().display(), "provider error: invalid API key: it contains a line break");
    EXPECT_FALSE(is_retryable(items[0].error()));
    auto reply = client.complete(hello_request());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display().find("sk-abc"), std::string::npos);
    EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST(DeepSeekClient, UnreachableServiceIsARetryableNetworkError) {
    std::string base;
    {
        LoopbackServer gone;
        // The address is copied out before the server is destroyed, which leaves a well-formed URL
        // with nothing listening on it.
        base = gone.base_url();
    }
    auto stream = DeepSeekClient(DeepSeekConfig{"k", "m", base}).stream(hello_request());
    const auto items = drain(stream);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_TRUE(items[0].error().display().starts_with("provider error: network error: error sending request: "));
    EXPECT_TRUE(is_retryable(items[0].error()));
    // The failure text must not carry the Authorization header along.
    EXPECT_EQ(items[0].error().display().find("Bearer"), std::string::npos);
}

// Sending again cannot fix a URL that can never work, so it is no retryable network error.
TEST(DeepSeekClient, UnusableBaseUrlIsNotRetried) {
    // An unknown scheme, an IPv6 bracket left open and a blank in the host. The wording may differ
    // between them, so just the common prefix is checked.
    for (const char* base : {"htp://127.0.0.1:1", "http://[::1", "http://bad host"}) {
        auto stream = DeepSeekClient(DeepSeekConfig{"k", "m", base}).stream(hello_request());
        const auto items = drain(stream);
        ASSERT_EQ(items.size(), 1u) << base;
        ASSERT_FALSE(items[0]);
        EXPECT_FALSE(is_retryable(items[0].error())) << base << ": " << items[0].error().display();
        EXPECT_TRUE(items[0].error().display().starts_with("provider error: ")) << items[0].error().display();
    }
}

TEST(DeepSeekClient, BaseUrlVariableReplacesTheDefault) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::sse({sse::Body().text("via seam").finish("stop").done().str()}));
    // Must be set before the config is built, as the variable is read there. The server's plain
    // http address is accepted because its host is loopback.
    test::EnvGuard seam(std::string(kBaseUrlVariable), server.base_url());
    auto config = deepseek_config_with_defaults("k", "deepseek-v4-flash");
    ASSERT_TRUE(config) << config.error();
    const auto client = new_deepseek_client(std::move(*config));
    EXPECT_EQ(client.chat_completions_url(), server.url("/v1/chat/completions"));
    auto stream = client.stream(hello_request());
    const auto items = drain(stream);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(*items[1], ProviderEvent::text_delta("via seam"));
}

// The test seam only ever shortens the stall limit; what is no whole number of
// milliseconds within it leaves the limit as it is.
TEST(DeepSeekClient, TheTestStallSeamOnlyShortensTheLimit) {
    // The limit itself (60000) is accepted and one more is not. Zero, a negative number, trailing
    // letters and a number too large for 64 bits all leave 60 s in place.
    const struct {
        const char* value;
        std::chrono::milliseconds stall;
    } cases[] = {{"1500", 1500ms}, {"60000", 60s}, {"", 60s},     {"0", 60s},
                 {"-5", 60s},      {"60001", 60s}, {"15x", 60s}, {"99999999999999999999", 60s}};
    for (const auto& c : cases) {
        test::EnvGuard seam(std::string(kTestStallVariable), c.value);
        auto config = deepseek_config_with_defaults("k", "m");
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config->stall_timeout, c.stall) << c.value;
    }
}

// The same rule measured against the longer default: 900001 is one millisecond over 900 s and is
// ignored.
TEST(DeepSeekClient, TheTestWaitSeamOnlyShortensTheLimit) {
    const struct {
        const char* value;
        std::chrono::milliseconds wait;
    } cases[] = {{"1500", 1500ms}, {"", 900s}, {"0", 900s}, {"900001", 900s}, {"15x", 900s}};
    for (const auto& c : cases) {
        test::EnvGuard seam(std::string(kTestWaitVariable), c.value);
        auto config = deepseek_config_with_defaults("k", "m");
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config->wait_limit, c.wait) << c.value;
    }
}

TEST(DeepSeekClient, CountsCl100kTokens) {
    // No server runs here, so counting has to work without the network.
    const DeepSeekClient client(DeepSeekConfig{"k", "m", "http://127.0.0.1:1"});
    EXPECT_EQ(client.count_tokens(""), 0u);
    EXPECT_EQ(client.count_tokens("hello world"), 2u);
}

}  // namespace
}  // namespace orvik::deepseek
