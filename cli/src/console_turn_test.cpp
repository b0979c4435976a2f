// The console turn runners over scripted turn streams: which stream gets what, the cost line, Ctrl+C.
#include "console_turn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "sanitize/sanitize.hpp"
#include "support/pty.hpp"

namespace {

using namespace std::chrono_literals;
namespace ev = orvik::runtime::event;
using orvik::runtime::TurnItem;

struct Captured {
    char* out_buffer = nullptr;
    char* err_buffer = nullptr;
    std::size_t out_size = 0, err_size = 0;
    orvik::cli::ConsoleStreams streams{open_memstream(&out_buffer, &out_size), open_memstream(&err_buffer, &err_size)};
    ~Captured() {
        std::free(out_buffer);
        std::free(err_buffer);
    }
    std::pair<std::string, std::string> finish() {
        std::fclose(streams.out);
        std::fclose(streams.err);
        return {std::string(out_buffer, out_size), std::string(err_buffer, err_size)};
    }
};

orvik::runtime::TurnStream script(std::deque<TurnItem> items) {
    return std::make_unique<orvik::async::VectorStream<TurnItem>>(std::move(items));
}

ev::ProviderUsage usage(std::optional<std::string> model) {
    return ev::ProviderUsage{1'000'000, 1'000'000, std::nullopt, 0, 1'000'000, std::nullopt, std::move(model)};
}

TEST(ConsoleTurn, OneShotStreams) {
    Captured c;
    auto result = orvik::cli::run_once(
        script({ev::ThinkingDelta{"hmm"}, ev::AssistantDelta{"Hel"}, ev::ToolCall{"c1", "Read", "a.txt"},
                ev::ToolCompleted{"c1", "Read", false, std::nullopt}, ev::ToolCall{"c2", "Bash", "ls"},
                ev::ToolCompleted{"c2", "Bash", true, std::nullopt}, ev::AssistantDelta{"lo"},
                usage("deepseek-v4-flash"), usage("unpriced-model"),
                ev::TurnFinished{orvik::StopReason::EndTurn, "lo"}}),
        std::nullopt, c.streams);
    ASSERT_TRUE(result.has_value());
    auto [out, err] = c.finish();
    EXPECT_EQ(out, "Hello\n");
    EXPECT_TRUE(
        err.starts_with("\n[tool: Read]\n[tool Read completed]\n\n[tool: Bash]\n[tool Bash failed]\n"
                        "Estimated cost: "))
        << err;
    EXPECT_EQ(err.find("thinking"), std::string::npos);
}

// Control characters in the model's text and tool names would drive the terminal (retitle it,
// hide what follows, set the clipboard): a terminal is shown them, a file gets them as they came.
TEST(ConsoleTurn, OutsideControlCharactersReachATerminalOnlyAsText) {
    const auto items = [] {
        return script({ev::AssistantDelta{"a\x1b]0;owned\x07" "b\xc2"}, ev::AssistantDelta{"\x9b" "2J"},
                       ev::ToolCall{"c1", "No\x1b[8mpe", "{}"},
                       ev::ToolCompleted{"c1", "No\x1b[8mpe", true, "why\x1b]0;t\x07"},
                       ev::TurnFinished{orvik::StopReason::EndTurn, ""}});
    };
    orvik::test::PtyPair pty;
    std::FILE* terminal = ::fdopen(::dup(pty.slave()), "w");
    ASSERT_NE(terminal, nullptr);
    ASSERT_TRUE(orvik::cli::run_once(items(), std::nullopt, {terminal, terminal}).has_value());
    std::fclose(terminal);
    const std::string shown = pty.read(std::chrono::milliseconds(2000), "failed]");
    EXPECT_NE(shown.find("a\\x1b]0;owned\\x07b\\u009b2J"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[tool: No\\x1b[8mpe]"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[tool No\\x1b[8mpe failed] why\\x1b]0;t\\x07"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;

    Captured file;
    ASSERT_TRUE(orvik::cli::run_once(items(), std::nullopt, file.streams).has_value());
    auto [out, err] = file.finish();
    EXPECT_EQ(out, "a\x1b]0;owned\x07" "b\xc2\x9b" "2J\n");
    EXPECT_EQ(err, "\n[tool: No\x1b[8mpe]\n[tool No\x1b[8mpe failed] why\x1b]0;t\x07\n");
}

// Mended: into a pipe the answer waited in the stream's buffer until the process
// exited, behind the learning hooks and the diagnostics pass.
TEST(ConsoleTurn, OneShotAnswerReachesAPipeWhenTheTurnFinishes) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    std::FILE* out = ::fdopen(ends[1], "w");
    ASSERT_NE(out, nullptr);
    Captured err;
    ASSERT_TRUE(orvik::cli::run_once(script({ev::AssistantDelta{"Done."}, ev::TurnFinished{orvik::StopReason::EndTurn, ""}}),
                                     std::nullopt, {out, err.streams.err})
                    .has_value());
    char got[64] = {};
    const ssize_t n = ::read(ends[0], got, sizeof got);  // the stream is still open: nothing is flushed by a close
    EXPECT_EQ(std::string(got, n > 0 ? std::size_t(n) : 0), "Done.\n");
    std::fclose(out);
    ::close(ends[0]);
    err.finish();
}

TEST(ConsoleTurn, FinalTextRules) {
    const struct {
        std::deque<TurnItem> items;
        std::string out;
    } cases[] = {
        {{ev::TurnFinished{orvik::StopReason::EndTurn, "Done."}}, "Done.\n"},
        {{ev::AssistantDelta{"x Done."}, ev::TurnFinished{orvik::StopReason::EndTurn, "Done."}}, "x Done.\n"},
        {{ev::AssistantDelta{"Done. more"}, ev::TurnFinished{orvik::StopReason::EndTurn, "Done."}},
         "Done. moreDone.\n"},
        {{ev::TurnFinished{orvik::StopReason::EndTurn, ""}}, "\n"},
    };
    for (const auto& item : cases) {
        Captured c;
        ASSERT_TRUE(orvik::cli::run_once(script(item.items), std::nullopt, c.streams).has_value());
        auto [out, err] = c.finish();
        EXPECT_EQ(out, item.out);
        EXPECT_EQ(err, "");  // nothing priced: no cost line
    }
}

// The one-shot run into a file holds a call's text until the call has succeeded:
// a failed attempt's text, retried or not, never reaches what a script reads.
TEST(ConsoleTurn, OneShotIntoAFileKeepsOnlyTheTextOfCallsThatSucceeded) {
    const orvik::runtime::TurnEvent reply = ev::Assistant{orvik::Message::assistant("whole")};
    const struct {
        std::deque<TurnItem> items;
        std::string out;
        bool ok;
        std::string err = "";
    } cases[] = {
        {{ev::AssistantDelta{"par"}, ev::ProviderRetry{1, 3, 500, "timeout"}, ev::AssistantDelta{"whole"}, reply,
          ev::TurnFinished{orvik::StopReason::EndTurn, "whole"}},
         "whole\n", true, "[model call failed; retrying in 0.5 s (timeout), attempt 2 of 4]\n"},
        // Said for every retry, before any text too, with the wait the service asked for.
        {{ev::ProviderRetry{1, 3, 7000, "HTTP 429"}, ev::ProviderRetry{2, 3, 1000, "HTTP 503"},
          ev::AssistantDelta{"whole"}, reply, ev::TurnFinished{orvik::StopReason::EndTurn, "whole"}},
         "whole\n", true,
         "[model call failed; retrying in 7 s (HTTP 429), attempt 2 of 4]\n"
         "[model call failed; retrying in 1 s (HTTP 503), attempt 3 of 4]\n"},
        {{ev::AssistantDelta{"part"}, usage("deepseek-v4-flash"), std::unexpected(orvik::AgentError::config("boom"))},
         "", false},
        {{ev::AssistantDelta{"first "}, reply, ev::AssistantDelta{"cut"}, std::unexpected(orvik::AgentError::config("x"))},
         "first ", false},
    };
    for (const auto& item : cases) {
        Captured c;
        auto result = orvik::cli::run_once(script(item.items), std::nullopt, c.streams);
        EXPECT_EQ(result.has_value(), item.ok);
        auto [out, err] = c.finish();
        EXPECT_EQ(out, item.out);
        EXPECT_EQ(err, item.err);  // no cost line after an error
    }
}

TEST(ConsoleTurn, AnErrorEndsAChatTurnWithoutLineFeedOrCost) {
    Captured c;
    auto outcome = orvik::cli::run_repl_turn(script({ev::AssistantDelta{"part"}, usage("deepseek-v4-flash"),
                                                     std::unexpected(orvik::AgentError::config("boom"))}),
                                             std::nullopt, c.streams);
    EXPECT_TRUE(std::holds_alternative<orvik::cli::ReplTurnOutcome::Failed>(outcome.kind));
    auto [out, err] = c.finish();
    EXPECT_EQ(out, "part");
    EXPECT_EQ(err, "");
}

// One label per run of reasoning, which answer text or a tool call ends with a line break.
TEST(ConsoleTurn, ChatReasoningIsOneBlockPerRun) {
    Captured c;
    auto outcome = orvik::cli::run_repl_turn(
        script({ev::ThinkingDelta{"wei"}, ev::ThinkingDelta{"ghing"}, ev::AssistantDelta{"So."},
                ev::ThinkingDelta{"next"}, ev::ToolCall{"c1", "Read", "a"}, ev::ThinkingDelta{"last"},
                ev::TurnFinished{orvik::StopReason::EndTurn, ""}}),
        std::nullopt, c.streams);
    EXPECT_TRUE(std::holds_alternative<orvik::cli::ReplTurnOutcome::Completed>(outcome.kind));
    auto [out, err] = c.finish();
    EXPECT_EQ(out, "So.\n");
    EXPECT_EQ(err, "\n[thinking] weighing\n\n[thinking] next\n\n[tool: Read]\n\n[thinking] last\n");
}

// The failed line keeps its start for scripts and says why after it, on one line.
TEST(ConsoleTurn, AFailedToolLineGivesTheReason) {
    const std::string long_reason(300, 'r');
    const struct {
        std::optional<std::string> detail;
        std::string line;
    } cases[] = {
        {std::nullopt, "[tool Write failed]\n"},
        {"", "[tool Write failed]\n"},
        {"permission denied:\n  user denied\r\n", "[tool Write failed] permission denied: user denied\n"},
        {long_reason, "[tool Write failed] " + std::string(199, 'r') + "\u2026\n"},
    };
    for (const auto& item : cases) {
        Captured c;
        ASSERT_TRUE(orvik::cli::run_once(script({ev::ToolCompleted{"c1", "Write", true, item.detail}}), std::nullopt,
                                         c.streams)
                        .has_value());
        auto [out, err] = c.finish();
        EXPECT_EQ(err, item.line);
    }
}

// A failed command that held orvik's own key: the line shows the reason without it.
TEST(ConsoleTurn, AFailedToolLineMasksTheConfiguredKey) {
    orvik::sanitize::add_process_secret("cfg-key-Tq7mWx2zRb4n");
    Captured c;
    ASSERT_TRUE(orvik::cli::run_once(script({ev::ToolCompleted{"c1", "Bash", true,
                                                               "curl -H 'X-Key: cfg-key-Tq7mWx2zRb4n' exited 7"}}),
                                     std::nullopt, c.streams)
                    .has_value());
    auto [out, err] = c.finish();
    EXPECT_EQ(err, "[tool Bash failed] curl -H 'X-Key: <ENV_VALUE>' exited 7\n");
}

TEST(ConsoleTurn, ChatShowsReasoningAndCtrlCInterrupts) {
    Captured c;
    std::atomic<int> pulls = 0;
    auto slow =
        std::make_unique<orvik::async::FunctionStream<TurnItem>>([&](std::stop_token stop) -> std::optional<TurnItem> {
            if (pulls++ == 0) return TurnItem(ev::ThinkingDelta{"plan"});
            ::kill(::getpid(), SIGINT);  // the watch is set up before the first pull
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, stop, [] { return false; });  // a turn that only ends when interrupted
            return std::nullopt;
        });
    auto outcome = orvik::cli::run_repl_turn(std::move(slow), std::nullopt, c.streams);
    EXPECT_TRUE(std::holds_alternative<orvik::cli::ReplTurnOutcome::Interrupted>(outcome.kind));
    auto [out, err] = c.finish();
    EXPECT_EQ(err, "\n[thinking] plan\n");
}

}  // namespace
