// The daemon loop over pipes with a scripted backend: dispatch, held lines, approvals during a run, the end of input.
#include "serve/serve_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "platform/console.hpp"
#include "sanitize/sanitize.hpp"
#include "serve/serve_approval.hpp"
#include "serve/serve_output.hpp"

namespace {

using namespace std::chrono_literals;
namespace ev = orvik::runtime::event;
using orvik::runtime::TurnItem;

// A daemon on pipes: the test types commands and reads the lines.
struct Daemon {
    // The daemon reads `in[0]` and writes `out[1]`, while the test holds the opposite ends.
    // `in[1]` turns to -1 once it is closed.
    int in[2];
    int out[2];
    orvik::platform::ConsoleInput input{-1};
    // Built in the constructor body, because the descriptors exist only after `pipe2` has filled
    // the arrays.
    std::unique_ptr<orvik::platform::ConsoleInput> owner;
    std::unique_ptr<orvik::cli::ServeOutput> output;
    // Shared by the handler, which waits here for an answer, and the loop, which delivers the
    // answers it reads.
    std::shared_ptr<orvik::cli::PendingApproval> pending = std::make_shared<orvik::cli::PendingApproval>();
    std::unique_ptr<orvik::cli::ServeApprovalHandler> handler;
    // Filled on the loop's thread without a lock, as are `sessions` and `result`, so tests read
    // them only after `wait_end()` has joined that thread.
    std::vector<std::string> prompts;
    int sessions = 0;
    // Empty until the loop has returned, which tells "still running" apart from "ended with
    // success" and "ended with an error".
    std::optional<std::expected<void, orvik::cli::CliError>> result;
    std::jthread loop;
    // All output since the start; it is never cleared, so the counts given to `lines()` are
    // totals, not new lines.
    std::string seen;

    Daemon() {
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        // Non-blocking because the test keeps `out[1]` open itself: a blocking read of the drained
        // pipe would never see an end, and `wait_end()` would hang.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
        owner = std::make_unique<orvik::platform::ConsoleInput>(in[0]);
        output = std::make_unique<orvik::cli::ServeOutput>(out[1]);
        handler = std::make_unique<orvik::cli::ServeApprovalHandler>(pending, *output);
    }
    // Closing the input comes first, since its end is what lets a loop still running after a
    // failed assertion return. The join must come before the closes below, which take descriptors
    // the loop uses.
    ~Daemon() {
        close_input();
        if (loop.joinable()) loop.join();
        ::close(in[0]);
        ::close(out[0]);
        ::close(out[1]);
    }
    // Each prompt is a turn: "approve" asks for approval and reports the decision, else the text comes back.
    void start() {
        // Only two members are given, so `client_leaving` keeps its default, which does nothing.
        orvik::cli::ServeBackend backend{
            [this](std::string prompt) -> orvik::runtime::TurnStream {
                prompts.push_back(prompt);
                // The error is the stream's only item, so this turn yields an `_error` line and
                // then `_done`.
                if (prompt == "fail")
                    return std::make_unique<orvik::async::VectorStream<TurnItem>>(
                        std::deque<TurnItem>{std::unexpected(orvik::AgentError::config("bad"))});
                if (prompt == "approve") {
                    // Serves as result and as state: empty means not yet asked, and any decision
                    // text ends the stream at the next pull. It sits behind a pointer because the
                    // lambda is not mutable and could not change a captured string.
                    auto decision = std::make_shared<std::string>();
                    return std::make_unique<orvik::async::FunctionStream<TurnItem>>(
                        [this, decision](std::stop_token stop) -> std::optional<TurnItem> {
                            // The first pull goes past this line and blocks in `request_approval`
                            // until an answer or a denial comes; the second pull stops here.
                            if (!decision->empty()) return std::nullopt;
                            *decision = handler
                                            ->request_approval(
                                                {"Bash", {"Bash"}, "/", "why", {{"command", "rm"}}, nullptr, "call_rm"}, stop)
                                            .debug_text();
                            return TurnItem(ev::AssistantDelta{*decision});
                        });
                }
                if (prompt == "two calls") {
                    // A reply with calls c1 and c2, then each asks in turn and its decision comes back.
                    auto step = std::make_shared<int>(0);
                    return std::make_unique<orvik::async::FunctionStream<TurnItem>>(
                        [this, step](std::stop_token stop) -> std::optional<TurnItem> {
                            // Pull 0 gives the message with both calls, pull 1 asks for c1, pull 2
                            // asks for c2, and pull 3 ends the stream.
                            const int at = (*step)++;
                            // The message goes out before either request, so c2 is already noted
                            // as seen while c1 is the one waiting.
                            if (at == 0)
                                return TurnItem(ev::Assistant{orvik::Message{
                                    orvik::Role::Assistant,
                                    {orvik::ToolCall{"c1", "Bash", {{"command", "one"}}},
                                     orvik::ToolCall{"c2", "Bash", {{"command", "two"}}}}}});
                            if (at > 2) return std::nullopt;
                            const std::string id = at == 1 ? "c1" : "c2";
                            const auto decision =
                                handler->request_approval(
                                    {"Bash", {"Bash"}, "/", "why", nlohmann::json::object(), nullptr, id}, stop);
                            return TurnItem(ev::AssistantDelta{id + ": " + decision.debug_text()});
                        });
                }
                return std::make_unique<orvik::async::VectorStream<TurnItem>>(
                    std::deque<TurnItem>{ev::AssistantDelta{prompt}});
            },
            [this]() -> std::expected<void, orvik::cli::CliError> {
                ++sessions;
                return {};
            }};
        // `backend` is captured by copy because the local one is gone as soon as `start()`
        // returns, while the loop goes on using it.
        loop = std::jthread([this, backend] { result = run_serve_loop(*owner, *output, *pending, backend); });
    }
    // May be called before `start()`: the bytes then stay in the pipe until the loop reads them.
    void type(std::string_view text) const {
        ASSERT_EQ(::write(in[1], text.data(), text.size()), ssize_t(text.size()));
    }
    // May be called twice, by a test and then by the destructor. The -1 keeps the second call from
    // closing a descriptor number that has been given out again.
    void close_input() {
        if (in[1] >= 0) ::close(in[1]);
        in[1] = -1;
    }
    // All lines so far once `count` have arrived (or after a time-out).
    std::string lines(std::size_t count) {
        // After five seconds the caller gets what has arrived, so a missing line shows up as a
        // failed comparison instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::size_t(std::count(seen.begin(), seen.end(), '\n')) < count &&
               std::chrono::steady_clock::now() < deadline) {
            // The 20 ms limit returns control to the loop condition, so the deadline is checked
            // even when nothing arrives. One read may also bring more lines than `count`.
            pollfd p{out[0], POLLIN, 0};
            ::poll(&p, 1, 20);
            char chunk[4096];
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n > 0) seen.append(chunk, std::size_t(n));
        }
        return seen;
    }
    // Something must already have ended the loop (quit, closed input or a read error), or the join
    // blocks for good. Call it once, since a second join throws. Output still in the pipe is
    // collected after the join.
    void wait_end() {
        loop.join();
        char chunk[4096];
        for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) seen.append(chunk, std::size_t(n));
    }
};

TEST(ServeLoop, CommandsAndTheirLines) {
    Daemon d;
    d.start();
    // Blank lines and `//` lines produce no output. A missing and a null prompt are both refused,
    // command names are case-sensitive, and an unknown field such as `extra` is ignored. The array
    // form gives `cmd` and `prompt` by position. The carriage return and the blanks around the
    // last two commands do no harm.
    d.type(
        "\n   \n// comment\n  // also\n{\"cmd\":\"run\"}\n{\"cmd\":\"run\",\"prompt\":null}\n{\"cmd\":\"RUN\","
        "\"prompt\":\"x\"}\n/\n{\"prompt\":\"x\"}\n{\"cmd\":\"a\\\"b\\\\\"}\n{\"cmd\":\"run\",\"prompt\":\"\","
        "\"extra\":[1]}\n[\"run\",\"fail\"]\n{\"cmd\":\"new_session\"}\r\n  {\"cmd\":\"quit\"}  \n");
    // Must never reach the backend; the list of prompts checked below shows that it did not.
    d.type("{\"cmd\":\"run\",\"prompt\":\"after quit\"}\n");
    d.wait_end();
    ASSERT_TRUE(d.result && d.result->has_value());
    const std::string expected =
        "{\"type\":\"_error\",\"message\":\"'run' requires a 'prompt' field\"}\n"
        "{\"type\":\"_error\",\"message\":\"'run' requires a 'prompt' field\"}\n"
        "{\"type\":\"_error\",\"message\":\"unknown command: RUN\"}\n";
    EXPECT_TRUE(d.seen.starts_with(expected)) << d.seen;
    // Only the start of the message is fixed here, not the parser's own wording for the line `/`.
    EXPECT_NE(d.seen.find("{\"type\":\"_error\",\"message\":\"invalid command: "), std::string::npos);
    // Column 14 is the closing brace of `{"prompt":"x"}`, where the object ends without a `cmd`.
    EXPECT_NE(d.seen.find("invalid command: missing field `cmd` at line 1 column 14\"}\n"), std::string::npos);
    // The name is decoded to `a"b\` and escaped again on output, so it comes back in the form it
    // was sent.
    EXPECT_NE(d.seen.find("{\"type\":\"_error\",\"message\":\"unknown command: a\\\"b\\\\\"}\n"), std::string::npos)
        << d.seen;
    // One unbroken stretch of output proves the order: each turn's `_done` precedes the next
    // command's lines, and a failed turn gets its `_done` too.
    EXPECT_NE(d.seen.find("{\"AssistantDelta\":{\"text\":\"\"},\"type\":\"AssistantDelta\"}\n{\"type\":\"_done\"}\n"
                          "{\"type\":\"_error\",\"message\":\"configuration error: bad\"}\n{\"type\":\"_done\"}\n"
                          "{\"type\":\"_session_new\"}\n"),
              std::string::npos)
        << d.seen;
    EXPECT_TRUE(d.seen.ends_with("{\"type\":\"_session_new\"}\n")) << "a line of blanks around quit ends the daemon";
    EXPECT_EQ(d.prompts, (std::vector<std::string>{"", "fail"}));
    EXPECT_EQ(d.sessions, 1);
}

TEST(ServeLoop, ApproveActsDuringARunAndOtherLinesWaitForDone) {
    Daemon d;
    d.start();
    d.type("{\"cmd\":\"run\",\"prompt\":\"approve\"}\n");
    // Waiting for the request line makes sure that the call is pending before the answer is typed.
    EXPECT_EQ(
        d.lines(1),
        "{\"arguments\":{\"command\":\"rm\"},\"name\":\"Bash\",\"reason\":\"why\",\"tool_call_id\":\"call_rm\",\"type\":\"_approval_required\"}\n");
    // The second run is queued ahead of the approval. Were `_approve` to wait its turn as well,
    // the first run could never finish. The id `x` is not the waiting `call_rm`, but no line of
    // this turn named a call `x`, and the answer is expected to count.
    d.type(
        "{\"cmd\":\"run\",\"prompt\":\"second\"}\n{\"cmd\":\"_approve\",\"decision\":\"yes\",\"tool_call_id\":\"x\"}"
        "\n");
    // Five lines are the request, then a delta and `_done` for each of the two runs. Closing the
    // input before they arrive could deny the pending approval.
    d.lines(5);
    d.close_input();
    d.wait_end();
    EXPECT_EQ(d.seen.substr(d.seen.find('\n') + 1),
              "{\"AssistantDelta\":{\"text\":\"Allow\"},\"type\":\"AssistantDelta\"}\n{\"type\":\"_done\"}\n"
              "{\"AssistantDelta\":{\"text\":\"second\"},\"type\":\"AssistantDelta\"}\n{\"type\":\"_done\"}\n");
    ASSERT_TRUE(d.result && d.result->has_value());
}

// Mended: an allow naming a call of the same reply that had not asked yet answered the
// waiting call. It is dropped; each call is answered only by its own id (or by none).
TEST(ServeLoop, AnAnswerNamingAnotherCallOfTheReplyAnswersNothing) {
    Daemon d;
    d.start();
    d.type("{\"cmd\":\"run\",\"prompt\":\"two calls\"}\n");
    EXPECT_NE(d.lines(2).find("\"tool_call_id\":\"c1\",\"type\":\"_approval_required\""), std::string::npos)
        << d.seen;
    // The allow for c2 is read first. Had it answered the waiting c1, the text below would be `c1:
    // Allow` instead of the denial.
    d.type("{\"cmd\":\"_approve\",\"decision\":\"allow\",\"tool_call_id\":\"c2\"}\n"
           "{\"cmd\":\"_approve\",\"decision\":\"no\",\"tool_call_id\":\"c1\"}\n");
    EXPECT_NE(d.lines(4).find("\"tool_call_id\":\"c2\",\"type\":\"_approval_required\""), std::string::npos)
        << d.seen;
    d.type("{\"cmd\":\"_approve\",\"decision\":\"y\",\"tool_call_id\":\"c2\"}\n");
    d.lines(6);
    d.close_input();
    d.wait_end();
    // The closing quote in the search text skips the first line, which begins with
    // `{"Assistant":`, and lands on c1's decision.
    const std::size_t answers = d.seen.find("{\"AssistantDelta\"");
    ASSERT_NE(answers, std::string::npos) << d.seen;
    EXPECT_EQ(d.seen.substr(answers),
              "{\"AssistantDelta\":{\"text\":\"c1: Deny { reason: \\\"denied by user\\\" }\"},\"type\":\"AssistantDelta\"}\n"
              "{\"arguments\":{},\"name\":\"Bash\",\"reason\":\"why\",\"tool_call_id\":\"c2\",\"type\":\"_approval_"
              "required\"}\n"
              "{\"AssistantDelta\":{\"text\":\"c2: Allow\"},\"type\":\"AssistantDelta\"}\n{\"type\":\"_done\"}\n");
}

// Mended: the end of input (or quit) while an approval waits used to leave the daemon hanging.
TEST(ServeLoop, EndOfInputOrQuitDuringAPendingApprovalDeniesItAndEnds) {
    for (const std::string_view last : {"", "{\"cmd\":\"quit\"}\n"}) {
        Daemon d;
        d.start();
        d.type("{\"cmd\":\"run\",\"prompt\":\"approve\"}\n");
        // Without this wait the input could end before the approval is asked for, which is a
        // different case.
        d.lines(1);
        d.type(last);
        d.close_input();
        d.wait_end();
        // The denial reaches the turn as an ordinary decision, so the run still writes its delta
        // and `_done` before the loop returns.
        EXPECT_TRUE(
            d.seen.ends_with("{\"AssistantDelta\":{\"text\":\"Deny { reason: \\\"approval timeout / channel "
                             "closed\\\" }\"},\"type\":\"AssistantDelta\"}\n{\"type\":\"_done\"}\n"))
            << d.seen;
        ASSERT_TRUE(d.result && d.result->has_value());
    }
}

TEST(ServeLoop, InvalidUtf8EndsTheDaemonWithAnErrorAfterTheHeldLines) {
    Daemon d;
    // Typed before the start, so the bad bytes are already in the pipe while the first run is
    // handled. That run must still complete, and the line after the bad bytes must not run.
    d.type("{\"cmd\":\"run\",\"prompt\":\"one\"}\n\xff\xfe\n{\"cmd\":\"run\",\"prompt\":\"never\"}\n");
    d.start();
    d.wait_end();
    ASSERT_TRUE(d.result && !d.result->has_value());
    EXPECT_EQ(d.result->error().message, "stream did not contain valid UTF-8");
    EXPECT_EQ(d.prompts, std::vector<std::string>{"one"});
}

// The text and message events are written without a JSON tree; their lines must be the tree's, byte for byte.
TEST(ServeTurn, TextEventLinesMatchTheirJsonForm) {
    // Mixes quotes, a backslash, control bytes, multi-byte characters and the byte 0xFF, which is
    // never valid in UTF-8. The blank after a hex escape ends it, so the following letters are not
    // taken as digits.
    const std::string tricky = "say \"hi\"\\\n\t\x01\x1f\x7f é 文 \xFF end";
    // Longer than one written piece, with characters and escapes across the piece edges.
    std::string long_text;
    while (long_text.size() < (300u << 10)) long_text += "文\"\n\x01 é ";
    // The first two of the three bytes of 文, so the string ends inside a character and the writer
    // has no further byte to wait for.
    const std::string cut_at_end = "cut \xE6\x96";
    using orvik::Message;
    const Message assistant{
        orvik::Role::Assistant,
        {orvik::TextBlock{tricky}, orvik::ThinkingBlock{long_text, std::nullopt, false},
         orvik::ToolCall{"call_1", "Read", {{"path", "a\"b"}, {"limit", 3}, {"text", long_text + cut_at_end}}},
         orvik::ThinkingBlock{"", "sig\n", true}, orvik::TextBlock{long_text + cut_at_end}}};
    const Message tool = Message::tool_results(
        {orvik::ToolResult{"call_1", "Read", {{"text", tricky}}, false}, orvik::ToolResult{"c", "X", "bad", true}});
    // The empty delta, the message without blocks and the empty final text check the edges where a
    // hand-written form could drop or add a field.
    std::deque<TurnItem> events{ev::TurnStarted{"session-\"1", 7, long_text + cut_at_end},
                                ev::AssistantDelta{tricky},
                                ev::ThinkingDelta{""},
                                ev::AssistantDelta{long_text},
                                ev::User{Message::user(cut_at_end)},
                                ev::Assistant{assistant},
                                ev::Assistant{Message{orvik::Role::Assistant, {}}},
                                ev::ToolResult{tool},
                                ev::TurnFinished{orvik::StopReason::ToolUse, tricky},
                                ev::TurnFinished{orvik::StopReason::EndTurn, long_text},
                                ev::TurnFinished{orvik::StopReason::EndTurn, ""}};
    // Built before the turn runs, because the events are moved into the stream below.
    std::string expected;
    for (const auto& item : events) {
        auto line = *orvik::runtime::serialize_turn_event(*item);
        line["type"] = orvik::runtime::turn_event_name(*item);
        // No indent and no ASCII escaping, so 文 stays as it is. The `replace` handler puts U+FFFD
        // for invalid bytes, where the default handler would throw.
        expected += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    expected += "{\"type\":\"_done\"}\n";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string seen;
    {
        // The lines are larger than the pipe holds: read while they are written.
        std::jthread reader([&] {
            // This pipe blocks, so the loop ends only when the write end is closed. That close
            // must come before the enclosing block ends, where the `jthread` is joined; the join
            // also makes `seen` complete for the comparison.
            char chunk[4096];
            for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) seen.append(chunk, std::size_t(n));
        });
        {
            orvik::cli::ServeOutput output(out[1]);
            orvik::cli::PendingApproval pending;
            orvik::cli::run_serve_turn(std::make_unique<orvik::async::VectorStream<TurnItem>>(std::move(events)),
                                       output, pending);
        }
        ::close(out[1]);
    }
    ::close(out[0]);
    EXPECT_EQ(seen, expected);
}

// A failure event whose detail quotes the configured key, and an error naming it.
TEST(ServeTurn, FailureEventsAndErrorsMaskTheConfiguredKey) {
    // Registered before anything is written, since masking can only apply to lines formatted
    // afterwards.
    orvik::sanitize::add_process_secret("cfg-key-Hs6tVq1mZp8w");
    std::deque<TurnItem> events{ev::ToolCompleted{"c1", "Bash", true, "curl -u me:cfg-key-Hs6tVq1mZp8w failed"}};
    int out[2];
    // No reader thread is needed here: the few short lines fit in the pipe and are read after the
    // write end is closed.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    {
        orvik::cli::ServeOutput output(out[1]);
        orvik::cli::PendingApproval pending;
        orvik::cli::run_serve_turn(std::make_unique<orvik::async::VectorStream<TurnItem>>(std::move(events)), output,
                                   pending);
        // Takes another path than the event: `write_error` masks its message itself before turning
        // it into JSON.
        output.write_error("provider said: bad key cfg-key-Hs6tVq1mZp8w");
    }
    ::close(out[1]);
    std::string seen;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) seen.append(chunk, std::size_t(n));
    ::close(out[0]);
    // Searches for the tail of the key rather than the whole, so a mask that covered only its
    // beginning would fail too. The check spans the event line and the error line.
    EXPECT_EQ(seen.find("Hs6tVq1mZp8w"), std::string::npos) << seen;
    // Only the key is replaced; the text around it must survive so that the failure can still be
    // understood.
    EXPECT_NE(seen.find("curl -u me:<ENV_VALUE> failed"), std::string::npos) << seen;
}

}  // namespace
