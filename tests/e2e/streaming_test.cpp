// Streamed answer and reasoning text reach the daemon client and the chat console as they arrive, checked in lockstep.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "support/pty.hpp"
#include "support/sse_script.hpp"

namespace {

using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::test::BodyPiece;
using orvik::test::LoopbackServer;
using orvik::test::ScriptedResponse;
namespace sse = orvik::test::sse;

// Piece n+1 leaves the server only after the test has read delta n from the
// daemon: a reply collected before it is shown would never finish.
class Lockstep {
public:
    std::function<void()> gate(int step) {
        return [this, step] {
            std::unique_lock lock(mutex_);
            // Bounded, so the server always stops by itself.
            changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_ >= step; });
        };
    }
    void release(int step) {
        std::lock_guard lock(mutex_);
        released_ = step;
        changed_.notify_all();
    }

    // The reply whose pieces wait for release(1), (2), (3) in turn.
    orvik::test::ScriptedResponse reply() {
        ScriptedResponse response = ScriptedResponse::sse({});
        response.pieces = {
            BodyPiece{sse::Body().reasoning("ponder").reasoning("ing").str()},
            BodyPiece{sse::Body().text("first").str(), {}, gate(1)},
            BodyPiece{sse::Body().text("second").str(), {}, gate(2)},
            BodyPiece{sse::Body().finish("stop").usage(100, 10).done().str(), {}, gate(3)},
        };
        return response;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int released_ = 0;
};

TEST(Streaming, DeltasReachTheClientBeforeTheReplyEnds) {
    Lockstep lockstep;  // first, so the server's gates never outlive it
    LoopbackServer server;
    server.enqueue(lockstep.reply());
    Project project;
    project.use_server(server);
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"go"})"
                "\n");
    auto lines = daemon.lines_until("ponder");
    EXPECT_NE(orvik::e2e::from_end(lines).find("ThinkingDelta"), std::string::npos) << orvik::e2e::from_end(lines);
    lockstep.release(1);
    lines = daemon.lines_until("first");
    EXPECT_NE(orvik::e2e::from_end(lines).find("AssistantDelta"), std::string::npos) << orvik::e2e::from_end(lines);
    lockstep.release(2);
    lines = daemon.lines_until("second");
    EXPECT_NE(orvik::e2e::from_end(lines).find("AssistantDelta"), std::string::npos);
    lockstep.release(3);
    lines = daemon.lines_until(R"("type":"_done")");
    EXPECT_NE(orvik::e2e::from_end(lines, 1).find(R"("final_text":"firstsecond")"), std::string::npos)
        << orvik::e2e::from_end(lines, 1);
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST(Streaming, ChatPrintsReasoningAndAnswerAsTheyArrive) {
    Lockstep lockstep;  // first, so the server's gates never outlive it
    LoopbackServer server;
    server.enqueue(lockstep.reply());
    Project project;
    project.use_server(server);
    std::vector<std::string> args{ORVIK_BINARY, "chat"};
    orvik::test::PtyProcess chat(args, project.env, project.dir.path());
    ASSERT_TRUE(chat.wait_for("> ")) << chat.output();
    const std::size_t start = chat.output().size();
    chat.write("go\r");
    ASSERT_TRUE(chat.wait_for("[thinking] pondering", std::chrono::seconds(10), start)) << chat.output();
    lockstep.release(1);
    ASSERT_TRUE(chat.wait_for("first", std::chrono::seconds(10), start)) << chat.output();
    // One label for the run of reasoning; the answer starts on a line of its own.
    EXPECT_NE(chat.output().find("\r\n[thinking] pondering\r\nfirst", start), std::string::npos) << chat.output();
    EXPECT_EQ(chat.output().find("second", start), std::string::npos);
    lockstep.release(2);
    ASSERT_TRUE(chat.wait_for("firstsecond", std::chrono::seconds(10), start)) << chat.output();
    lockstep.release(3);
    ASSERT_TRUE(chat.wait_for("\r\n> ", std::chrono::seconds(10), chat.output().find("firstsecond", start)))
        << chat.output();
    chat.write("/quit\r");
    EXPECT_EQ(chat.wait_exit(), 0);
}

// A one-shot answer on a terminal appears piece by piece, though no line break comes;
// the text before a tool call stands before the approval question it leads to.
TEST(Streaming, OneShotOnATerminalShowsEachPieceAsItArrives) {
    {
        Lockstep lockstep;  // first, so the server's gates never outlive it
        LoopbackServer server;
        server.enqueue(lockstep.reply());
        Project project;
        project.use_server(server);
        orvik::test::PtyProcess run({ORVIK_BINARY, "-q", "go"}, project.env, project.dir.path());
        lockstep.release(1);
        ASSERT_TRUE(run.wait_for("first")) << run.output();
        EXPECT_EQ(run.output().find("second"), std::string::npos);
        lockstep.release(2);
        ASSERT_TRUE(run.wait_for("firstsecond")) << run.output();
        lockstep.release(3);
        EXPECT_EQ(run.wait_exit(), 0) << run.output();
    }
    LoopbackServer server;
    server.enqueue(ScriptedResponse::sse({sse::Body()
                                              .text("Let me write it.")
                                              .tool_call(0, "call_w", "Write", R"({"file_path":"a.txt","content":"A"})")
                                              .finish("tool_calls")
                                              .usage(10, 2)
                                              .done()
                                              .str()}));
    server.enqueue(orvik::e2e::reply_text("Not written."));
    Project project;
    project.use_server(server);
    orvik::test::PtyProcess run({ORVIK_BINARY, "-q", "write a"}, project.env, project.dir.path());
    ASSERT_TRUE(run.wait_for("Allow? [y/n/m] (default: n)")) << run.output();
    const auto text = run.output().find("Let me write it.");
    ASSERT_NE(text, std::string::npos) << run.output();
    EXPECT_LT(text, run.output().find("Approval required: Write")) << run.output();
    run.write("n\n");
    ASSERT_TRUE(run.wait_for("Not written.")) << run.output();
    EXPECT_EQ(run.wait_exit(), 0) << run.output();
}

// A reply cut off after some text, then the whole reply on the retry.
void enqueue_cut_then_whole(LoopbackServer& server) {
    server.enqueue(ScriptedResponse::sse({sse::Body().text("part").str()}).ended(orvik::test::Ending::Reset));
    server.enqueue(ScriptedResponse::sse({sse::Body().text("partial answer.").finish("stop").usage(10, 2).done().str()}));
}

// A retried call streams again: on a terminal the cut-off line is closed and
// a dim note says a new attempt follows; a pipe gets only the call that
// succeeded, and the note goes to standard error.
TEST(Streaming, ARetriedCallShowsItsTextOnce) {
    {
        LoopbackServer server;
        enqueue_cut_then_whole(server);
        Project project;
        project.use_server(server);
        orvik::test::PtyProcess run({ORVIK_BINARY, "-q", "go"}, project.env, project.dir.path());
        EXPECT_EQ(run.wait_exit(std::chrono::seconds(20)), 0) << run.output();
        EXPECT_NE(run.output().find("part\r\n\x1b[2m[model call failed; retrying in 0.5 s (network error), attempt 2 of 4]\x1b[0m\r\n"
                                    "partial answer.\r\n"),
                  std::string::npos)
            << run.output();
        EXPECT_EQ(server.request_count(), 2u);
    }
    LoopbackServer server;
    enqueue_cut_then_whole(server);
    Project project;
    project.use_server(server);
    const auto run = orvik::e2e::run_orvik(project, {"-q", "go"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "partial answer.\n");
    EXPECT_NE(run.err.find("[model call failed; retrying in 0.5 s (network error), attempt 2 of 4]\n"),
              std::string::npos)
        << run.err;
}

// A turn that fails for good after some text: the error used to be glued to the
// text ("...partError: ..."). It starts on its own line, in one-shot and chat
// alike; NO_COLOR leaves the retry notes plain, TERM=dumb the prompt without
// the bracketed-paste switches as well.
TEST(Streaming, AFailedTurnsErrorStartsOnALineOfItsOwn) {
    const struct {
        std::vector<std::string> args;
        std::string variable, value;
    } cases[] = {
        {{ORVIK_BINARY, "-q", "go"}, "NO_COLOR", "1"},
        {{ORVIK_BINARY, "-q", "chat"}, "TERM", "dumb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        LoopbackServer server;
        server.set_handler([](const auto&) {
            return ScriptedResponse::sse({sse::Body().text("part").str()}).ended(orvik::test::Ending::Reset);
        });
        Project project;
        project.use_server(server);
        project.env[c.variable] = c.value;
        orvik::test::PtyProcess run(c.args, project.env, project.dir.path());
        if (c.args.back() == "chat") {
            ASSERT_TRUE(run.wait_for("> ")) << run.output();
            run.write("go\r");
        }
        ASSERT_TRUE(run.wait_for("Error: ", std::chrono::seconds(30))) << run.output();
        EXPECT_NE(run.output().find("part\r\nError: provider retries exhausted after 4 attempts"), std::string::npos)
            << run.output();
        EXPECT_NE(run.output().find("part\r\n[model call failed; retrying in 0.5 s"), std::string::npos)
            << run.output();
        EXPECT_EQ(run.output().find("\x1b[2m"), std::string::npos) << run.output();
        if (c.args.back() == "chat") {
            EXPECT_EQ(run.output().find("\x1b[?2004"), std::string::npos) << run.output();
            run.write("/quit\r");
        }
        EXPECT_EQ(run.wait_exit(), c.args.back() == "chat" ? 0 : 1) << run.output();
    }
}

// A one-shot call that fails for good leaves nothing of its text in the pipe.
TEST(Streaming, AFailedOneShotCallLeavesNoTextInAPipe) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::sse({sse::Body().text("half").str()}).ended(orvik::test::Ending::Reset));
    server.enqueue(ScriptedResponse::json(400, {{"error", {{"message", "no more"}}}}));
    Project project;
    project.use_server(server);
    const auto run = orvik::e2e::run_orvik(project, {"-q", "go"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("no more"), std::string::npos) << run.err;
}

// The one-shot mode prints the answer only; reasoning is the chat's.
TEST(Streaming, OneShotShowsNoReasoning) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::sse(
        {sse::Body().reasoning("secret plan").text("the answer").finish("stop").usage(10, 2).done().str()}));
    Project project;
    project.use_server(server);
    const auto run = orvik::e2e::run_orvik(project, {"-q", "what is it"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "the answer\n");
    EXPECT_EQ(run.err.find("secret plan"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("[thinking]"), std::string::npos) << run.err;
}

}  // namespace
