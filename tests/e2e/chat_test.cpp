// The chat loop and the first-run setup of the real binary, under a pty and from a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <csignal>

#include "config/loader.hpp"
#include "e2e_support.hpp"
#include "support/pty.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;
using orvik::test::PtyProcess;

std::vector<std::string> orvik_args(const std::vector<std::string>& words) {
    std::vector<std::string> args{ORVIK_BINARY};
    for (const auto& word : words) args.push_back(word);
    return args;
}

TEST(Chat, PipedLinesRunOneTurnEach) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    for (const char* answer : {"one.", "two.", "three."}) server.enqueue(orvik::e2e::reply_text(answer));
    const auto run = orvik::e2e::run_orvik(project, {"chat"}, "first\n   \nsecond\nthird");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "one.\ntwo.\nthree.\n");
    EXPECT_NE(run.err.find("Type prompts (Ctrl+D or /quit to exit).\n\n> "), std::string::npos) << run.err;
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(Chat, ApproveOnTheConsoleInterruptASlowTurnThenQuit) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(orvik::e2e::reply_tool_call("call_w", "Write", R"({"file_path":"a.txt","content":"A"})"));
    server.enqueue(orvik::e2e::reply_text("Done writing."));
    // The next reply never finishes: only Ctrl+C ends that turn.
    server.enqueue(orvik::test::ScriptedResponse::sse({"data: {}\n\n"}).ended(orvik::test::Ending::Hold));
    server.enqueue(orvik::e2e::reply_text("Still here."));
    PtyProcess chat(orvik_args({"chat"}), project.env, project.dir.path());
    ASSERT_TRUE(chat.wait_for("> ")) << chat.output();
    chat.write("write a\r");
    ASSERT_TRUE(chat.wait_for("Allow? [y/n/m] (default: n)")) << chat.output();
    EXPECT_NE(chat.output().find("Approval required: Write\r\nReason: file write requires approval\r\n"),
              std::string::npos)
        << chat.output();
    chat.write("y\n");
    ASSERT_TRUE(chat.wait_for("Done writing.")) << chat.output();
    ASSERT_TRUE(chat.wait_for("\r\n> ", 10s, chat.output().find("Done writing."))) << chat.output();
    EXPECT_EQ(orvik::test::read_file(project.dir.path() / "a.txt"), "A");
    const std::size_t before = chat.output().size();
    chat.write("hang\r");
    ASSERT_TRUE(server.wait_for_requests(3));
    std::this_thread::sleep_for(200ms);
    chat.write("\x03");
    ASSERT_TRUE(chat.wait_for("\r\nInterrupted\r\n> ", 5s, before)) << chat.output().substr(before);
    EXPECT_TRUE(server.wait_for_client_close(1)) << "the model request stops with the turn";

    chat.write("again\r");
    ASSERT_TRUE(chat.wait_for("Still here.")) << chat.output();
    chat.write("  /quit \r");
    EXPECT_EQ(chat.wait_exit(), 0);
    // The interrupted turn's dangling history is repaired before the next request.
    EXPECT_EQ(server.request_count(), 4u);
}

// Mended: Ctrl+C at an approval prompt used to leave a read behind that ate the next line.
TEST(Chat, CtrlCAtAnApprovalPromptLeavesTheNextLineToTheLoop) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(orvik::e2e::reply_tool_call("call_w", "Write", R"({"file_path":"b.txt","content":"B"})"));
    PtyProcess chat(orvik_args({"chat"}), project.env, project.dir.path());
    ASSERT_TRUE(chat.wait_for("> "));
    chat.write("write b\r");
    ASSERT_TRUE(chat.wait_for("Allow? [y/n/m] (default: n)")) << chat.output();
    const std::size_t before = chat.output().size();
    chat.write("\x03");
    ASSERT_TRUE(chat.wait_for("\r\nInterrupted\r\n> ", 5s, before)) << chat.output().substr(before);
    chat.write("/quit\r");
    EXPECT_EQ(chat.wait_exit(), 0) << chat.output().substr(before);
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "b.txt"));
}

TEST(Chat, EditorKeysOnThePty) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(orvik::e2e::reply_text("ok"));
    PtyProcess chat(orvik_args({"chat"}), project.env, project.dir.path());
    ASSERT_TRUE(chat.wait_for("> "));
    chat.write("hx\x7fi\x1b[D\t!\r");
    ASSERT_TRUE(chat.wait_for("ok\r\n")) << chat.output();
    ASSERT_TRUE(chat.wait_for("\r\n> ", 10s, chat.output().find("ok\r\n"))) << chat.output();
    EXPECT_NE(chat.output().find("> hx\b \bi!\r\n"), std::string::npos) << chat.output();
    EXPECT_NE(server.requests()[0].body.find("\"hi!\""), std::string::npos);
    chat.write("\x04");
    EXPECT_EQ(chat.wait_exit(), 0);
}

// The prompt holds the terminal in raw mode; a SIGTERM there must not leave the shell in it.
TEST(Chat, ATerminatingSignalAtThePromptPutsTheTerminalBack) {
    Project project;
    PtyProcess chat(orvik_args({"--provider", "mock", "chat"}), project.env, project.dir.path());
    ASSERT_TRUE(chat.wait_for("> ")) << chat.output();
    ::kill(chat.pid(), SIGTERM);
    EXPECT_EQ(chat.wait_exit(), 128 + SIGTERM);
    termios mode{};
    ASSERT_EQ(::tcgetattr(chat.master(), &mode), 0);
    EXPECT_EQ(mode.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(ICANON | ECHO | ISIG));
}

// An error line can quote the server's answer; on the terminal its control characters are
// shown, not obeyed (here: a window title), in the chat loop's line and in the final report.
TEST(Chat, ControlCharactersInAnErrorFromTheServerAreShownNotObeyed) {
    for (const bool chat : {true, false}) {
        LoopbackServer server;
        Project project;
        project.use_server(server);
        server.enqueue(orvik::test::ScriptedResponse::text(400, "bad \x1b]0;owned\x07 request"));
        PtyProcess run(orvik_args({chat ? "chat" : "go"}), project.env, project.dir.path());
        if (chat) {
            ASSERT_TRUE(run.wait_for("> ")) << run.output();
            run.write("go\r");
        }
        ASSERT_TRUE(run.wait_for("bad \\x1b]0;owned\\x07 request")) << run.output();
        if (chat) {
            ASSERT_TRUE(run.wait_for("\r\n> ", 10s, run.output().find("request"))) << run.output();
            run.write("/quit\r");
        }
        EXPECT_EQ(run.wait_exit(), chat ? 0 : 1) << run.output();
        EXPECT_EQ(run.output().find('\x1b'), std::string::npos) << run.output();
    }
}

std::map<std::string, std::string> without_provider(Project& project) {
    project.env.erase("ORVIK_PROVIDER");
    project.env.erase("DEEPSEEK_API_KEY");
    return project.env;
}

TEST(Setup, CancelledAtTheSavePromptExitsQuietly) {
    Project project;
    PtyProcess run(orvik_args({"chat"}), without_provider(project), project.dir.path());
    ASSERT_TRUE(run.wait_for("  Select provider [1]: ")) << run.output();
    run.write("\n");
    ASSERT_TRUE(run.wait_for("  API key: "));
    run.write("sk-typed\n");
    ASSERT_TRUE(run.wait_for("customize: "));
    run.write("\n");
    ASSERT_TRUE(run.wait_for("  Save this setup? [Y/n]: "));
    run.write("\x04");
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_NE(run.output().find("\r\nSetup cancelled. Exiting.\r\n"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("Error:"), std::string::npos);
    EXPECT_NE(run.output().find("  API key: \r\n  API key received (8 characters)"), std::string::npos)
        << run.output();
    EXPECT_EQ(run.output().find("sk-typed"), std::string::npos) << "the key is not echoed";
    EXPECT_FALSE(std::filesystem::exists(*orvik::config::default_user_config_path()));
}

TEST(Setup, CtrlCAtAnyPromptCancelsQuietlyAndRestoresTheTerminal) {
    // The shell reports orvik's status and then the terminal's mode; its trap
    // keeps it alive through the Ctrl+C that a cooked prompt turns into SIGINT.
    const struct {
        std::vector<std::string> answers;  // typed before the Ctrl+C, one per prompt
        std::string last_prompt;
    } cases[] = {
        {{}, "  Select provider [1]: "},
        {{"\n"}, "  API key: "},
        {{"\n", "sk-typed\n"}, "customize: "},
    };
    const std::vector<std::string> prompts = {"  Select provider [1]: ", "  API key: ", "customize: "};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_prompt);
        Project project;
        PtyProcess run({"/bin/sh", "-c", "trap : INT; \"$0\" chat; echo \"status=$?\"; stty -a", ORVIK_BINARY},
                       without_provider(project), project.dir.path());
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            ASSERT_TRUE(run.wait_for(prompts[i])) << run.output();
            run.write(c.answers[i]);
        }
        ASSERT_TRUE(run.wait_for(c.last_prompt)) << run.output();
        run.write("\x03");
        ASSERT_TRUE(run.wait_for("status=0")) << run.output();
        EXPECT_EQ(run.wait_exit(), 0) << run.output();
        const std::string& out = run.output();
        EXPECT_NE(out.find("\r\nSetup cancelled. Exiting.\r\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Error:"), std::string::npos) << out;
        const std::string mode = out.substr(out.find("status=0"));
        EXPECT_NE(mode.find(" echo "), std::string::npos) << mode;
        for (const char* off : {"-echo ", "-icanon", "-isig"})
            EXPECT_EQ(mode.find(off), std::string::npos) << off << " after orvik exited:\n" << mode;
    }
    EXPECT_FALSE(std::filesystem::exists(*orvik::config::default_user_config_path()));
}

TEST(Setup, SavedAnswersRunTheSessionWithTheFastModel) {
    LoopbackServer server;
    server.enqueue(orvik::e2e::reply_text("hello from flash"));
    Project project;
    auto env = without_provider(project);
    env["ORVIK_DEEPSEEK_BASE_URL"] = server.base_url();
    const auto config = *orvik::config::default_user_config_path();
    std::filesystem::remove(config);
    PtyProcess run(orvik_args({"say", "hi"}), env, project.dir.path());
    for (const auto& [prompt, answer] :
         std::vector<std::pair<std::string, std::string>>{{"Select provider [1]: ", "deep\n"},
                                                          {"  API key: ", "sk-saved\n"},
                                                          {"customize: ", "c\n"},
                                                          {"thinking model [1] deepseek-v4-pro: ", "\n"},
                                                          {"fast model [2] deepseek-v4-flash: ", "+2\n"},
                                                          {"Save this setup? [Y/n]: ", "YES\n"}}) {
        ASSERT_TRUE(run.wait_for(prompt)) << run.output();
        run.write(answer);
    }
    ASSERT_TRUE(run.wait_for("hello from flash")) << run.output();
    EXPECT_EQ(run.wait_exit(), 0) << run.output();
    EXPECT_NE(run.output().find("  Config saved to " + config.string()), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("\"model\":\"deepseek-v4-flash\""), std::string::npos);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-saved");
    std::filesystem::remove(config);
}

}  // namespace
