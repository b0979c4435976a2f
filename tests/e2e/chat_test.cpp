// The chat loop and the first-run setup of the real binary, under a pty and from a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "config/loader.hpp"
#include "e2e_support.hpp"
#include "support/prerequisites.hpp"
#include "support/pty.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;
using orvik::test::PtyProcess;

// The path of the binary comes first, as the program to start, and the words follow as its
// arguments.
std::vector<std::string> orvik_args(const std::vector<std::string>& words) {
    std::vector<std::string> args{ORVIK_BINARY};
    for (const auto& word : words) args.push_back(word);
    return args;
}

std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches count: "aa" is found
    // twice in "aaa".
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The last user message of a chat request, as the model received it.
std::string prompt_of(const orvik::test::RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body);
    std::string last;
    // Each match overwrites the one before, so the last user message wins. Messages whose content
    // is not a plain string are passed over, and a request without a match gives an empty string.
    for (const auto& message : body.at("messages"))
        if (message.at("role") == "user" && message.at("content").is_string())
            last = message.at("content").get<std::string>();
    return last;
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> child_pids(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the entries whose names are all digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = orvik::test::read_file(entry.path() / "stat");
        // The line reads `pid (name) state ppid`, and the name may itself hold blanks and
        // parentheses. Counting from the last `)` is therefore the only sure start: `12 (a) b) S
        // 7` gives the parent 7. A text without a `)` is skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == parent)
            children.push_back(std::stoi(name));
    }
    return children;
}

TEST(Chat, PipedLinesRunOneTurnEach) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    for (const char* answer : {"one.", "two.", "three."}) server.enqueue(orvik::e2e::reply_text(answer));
    // Four lines go in, but the one of blanks starts no turn, and the last counts although no
    // newline ends it.
    const auto run = orvik::e2e::run_orvik(project, {"chat"}, "first\n   \nsecond\nthird");
    EXPECT_EQ(run.status, 0) << run.err;
    // Standard output holds nothing but the answers; the greeting and the prompts are on standard
    // error, so the output can be piped on.
    EXPECT_EQ(run.out, "one.\ntwo.\nthree.\n");
    EXPECT_NE(run.err.find("Type prompts (Ctrl+D or /quit to exit).\n\n> "), std::string::npos) << run.err;
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(Chat, ApproveOnTheConsoleInterruptASlowTurnThenQuit) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    // The write turn takes two of the four replies, one for the call and one for the text after
    // its result. The held turn and the one after it take one each.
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
    // The last argument is the offset at which the search starts. Without it the very first
    // prompt, already in the output, would match at once.
    ASSERT_TRUE(chat.wait_for("\r\n> ", 10s, chat.output().find("Done writing."))) << chat.output();
    EXPECT_EQ(orvik::test::read_file(project.dir.path() / "a.txt"), "A");
    const std::size_t before = chat.output().size();
    chat.write("hang\r");
    // Ctrl+C must hit a turn that is under way, so the test waits until the server has the request
    // and then a little longer.
    ASSERT_TRUE(server.wait_for_requests(3));
    std::this_thread::sleep_for(200ms);
    chat.write("\x03");
    // `before` was taken ahead of the turn, so this can only match output that came after it.
    ASSERT_TRUE(chat.wait_for("\r\nInterrupted\r\n> ", 5s, before)) << chat.output().substr(before);
    EXPECT_TRUE(server.wait_for_client_close(1)) << "the model request stops with the turn";

    chat.write("again\r");
    ASSERT_TRUE(chat.wait_for("Still here.")) << chat.output();
    // Blanks around the command are dropped; it is not sent to the model as a prompt.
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
    // No second reply is queued: the interrupted turn must end without sending anything back to
    // the model.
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
    // An interrupted question counts as no consent, so the file is not written.
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "b.txt"));
}

TEST(Chat, EditorKeysOnThePty) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(orvik::e2e::reply_text("ok"));
    PtyProcess chat(orvik_args({"chat"}), project.env, project.dir.path());
    ASSERT_TRUE(chat.wait_for("> "));
    // The keys are h, x, Backspace, i, Left arrow, Tab and `!`. Backspace takes the x away, and
    // the arrow and the Tab do nothing, which leaves `hi!`.
    chat.write("hx\x7fi\x1b[D\t!\r");
    ASSERT_TRUE(chat.wait_for("ok\r\n")) << chat.output();
    ASSERT_TRUE(chat.wait_for("\r\n> ", 10s, chat.output().find("ok\r\n"))) << chat.output();
    // Backspace is drawn as back, blank, back. Bracketed paste goes on right after the prompt and
    // off after Enter, and the ignored keys leave no trace between.
    EXPECT_NE(chat.output().find("> \x1b[?2004hhx\b \bi!\r\n\x1b[?2004l"), std::string::npos) << chat.output();
    EXPECT_NE(server.requests()[0].body.find("\"hi!\""), std::string::npos);
    // An Escape drops only itself, also when its sequence never comes; an emoji
    // sequence goes whole.
    server.enqueue(orvik::e2e::reply_text("ok"));
    chat.write("\x1bhello ");
    chat.write("\x1b");
    // The pause has to outlast the editor's wait for the rest of an escape sequence. Without it
    // the Escape and the `[A` that follows would join into an Up arrow, where the test wants them
    // as text.
    std::this_thread::sleep_for(400ms);
    chat.write("[A a\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb" "b\r");
    ASSERT_TRUE(server.wait_for_requests(2));
    EXPECT_EQ(prompt_of(server.requests()[1]), "hello [A ab");
    ASSERT_TRUE(chat.wait_for("hello [A ab\r\n")) << chat.output();
    ASSERT_TRUE(chat.wait_for("\r\n> ", 10s, chat.output().find("hello [A ab"))) << chat.output();
    // Ctrl+D on an empty line leaves the chat with status 0.
    chat.write("\x04");
    EXPECT_EQ(chat.wait_exit(), 0);
}

// A paste is one prompt, line breaks and all: its "y" line is text, not an answer to
// the approval that the prompt leads to.
TEST(Chat, APasteIsOnePromptAndItsLinesAnswerNoApproval) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(orvik::e2e::reply_tool_call("call_w", "Write", R"({"file_path":"c.txt","content":"C"})"));
    server.enqueue(orvik::e2e::reply_text("Not written."));
    PtyProcess chat(orvik_args({"chat"}), project.env, project.dir.path());
    // Waits for paste mode itself and not just the prompt, since a terminal marks a paste only
    // once the program has asked for that.
    ASSERT_TRUE(chat.wait_for("> \x1b[?2004h")) << chat.output();
    // The text between the two paste markers holds a CR LF, a lone CR and a lone LF. All three
    // become one `\n`, and the last line break is dropped, so the model gets `write c`, `y` and
    // `y` on three lines.
    chat.write("\x1b[200~write c\r\ny\ry\n\x1b[201~");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.request_count(), 0u) << "a paste alone sends nothing";
    // This Enter lies outside the paste markers, so it is the one that sends the prompt.
    chat.write("\r");
    ASSERT_TRUE(chat.wait_for("Allow? [y/n/m] (default: n)")) << chat.output();
    const std::string& shown = chat.output();
    EXPECT_LT(shown.find("\x1b[?2004l"), shown.find("Approval required")) << "paste mode is off for the question";
    // Had a pasted `y` been taken as an answer, the file would be written and a second request
    // sent within this pause.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "c.txt"));
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(prompt_of(server.requests()[0]), "write c\ny\ny");
    chat.write("n\r");
    ASSERT_TRUE(chat.wait_for("Not written.")) << chat.output();
    chat.write("/quit\r");
    EXPECT_EQ(chat.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "c.txt"));
}

// Only keys pressed after a question answer it: not a "y" typed while the model
// was still thinking, nor the LF of a CR LF Enter.
TEST(Chat, KeysTypedBeforeAnApprovalQuestionDoNotAnswerIt) {
    std::atomic<bool> released = false;  // before the server, whose gate reads it
    LoopbackServer server;
    Project project;
    project.use_server(server);
    // The gate holds back the first piece of the reply, so the model seems to think for as long as
    // the test needs. It gives up after 1000 waits of 10 ms, about ten seconds, so a test that
    // fails early does not block for good.
    auto held = orvik::e2e::reply_tool_call("call_d", "Write", R"({"file_path":"d.txt","content":"D"})");
    held.pieces[0].gate = [&] {
        for (int i = 0; i < 1000 && !released; ++i) std::this_thread::sleep_for(10ms);
    };
    server.enqueue(std::move(held));
    server.enqueue(orvik::e2e::reply_tool_call("call_e", "Write", R"({"file_path":"e.txt","content":"E"})"));
    server.enqueue(orvik::e2e::reply_text("Both written."));
    PtyProcess chat(orvik_args({"chat"}), project.env, project.dir.path());
    ASSERT_TRUE(chat.wait_for("> ")) << chat.output();
    // The CR sends the prompt; the LF after it is left over and must not count as an empty answer,
    // which would mean the default, no.
    chat.write("write d and e\r\n");
    ASSERT_TRUE(server.wait_for_requests(1));
    chat.write("y\r");  // typed ahead, before any question
    std::this_thread::sleep_for(200ms);
    released = true;
    ASSERT_TRUE(chat.wait_for("Approval required: Write")) << chat.output();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "d.txt")) << chat.output();
    // A single request means that the first question is still open: any answer, yes or no, would
    // have sent a second one.
    EXPECT_EQ(server.request_count(), 1u);
    // The LF comes after the answer this time and is left for the second question to ignore.
    chat.write("y\r\n");
    ASSERT_TRUE(server.wait_for_requests(2));
    // The offset is past the first question, so the wait below can only find the second.
    const std::size_t second = chat.output().size();
    ASSERT_TRUE(chat.wait_for("Allow? [y/n/m] (default: n)", 10s, second)) << chat.output();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.request_count(), 2u) << "the second question waits for its own answer";
    chat.write("y\r");
    ASSERT_TRUE(chat.wait_for("Both written.")) << chat.output();
    EXPECT_EQ(orvik::test::read_file(project.dir.path() / "d.txt"), "D");
    EXPECT_EQ(orvik::test::read_file(project.dir.path() / "e.txt"), "E");
    chat.write("/quit\r");
    EXPECT_EQ(chat.wait_exit(), 0);
}

// Ctrl+C at the first of two questions asked together (two fetches of local
// addresses run side by side) ends the turn: the second is never asked.
TEST(Chat, CtrlCAtTheFirstOfTwoQuestionsAsksNoMore) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    // Both calls are in one reply, so that two questions are due at the same time. Nothing is
    // fetched, because the turn ends at the first question.
    server.enqueue(orvik::e2e::reply_calls({{"call_f", "WebFetch", {{"url", "http://127.0.0.1:1/f"}}},
                                            {"call_g", "WebFetch", {{"url", "http://127.0.0.1:1/g"}}}}));
    PtyProcess chat(orvik_args({"chat"}), project.env, project.dir.path());
    ASSERT_TRUE(chat.wait_for("> ")) << chat.output();
    chat.write("fetch f and g\r");
    ASSERT_TRUE(chat.wait_for("Allow? [y/n/m] (default: n)")) << chat.output();
    const std::size_t before = chat.output().size();
    chat.write("\x03");
    ASSERT_TRUE(chat.wait_for("\r\nInterrupted\r\n> ", 5s, before)) << chat.output().substr(before);
    // Gives a second question the time to show up, if there were one, before the output is
    // counted.
    std::this_thread::sleep_for(300ms);
    chat.write("/quit\r");
    EXPECT_EQ(chat.wait_exit(), 0) << chat.output();
    EXPECT_EQ(count(chat.output(), "Approval required"), 1u) << chat.output();
    // The one request is the prompt's own: no results of the two calls went back to the model.
    EXPECT_EQ(server.request_count(), 1u);
}

// An interactive bash with job control (prompt "$ ") in the project, for the tests that stop orvik.
const std::vector<std::string> kJobShell = {"/bin/bash", "--norc", "--noprofile", "-i"};

// Works on a copy, so the project's own environment stays as it is. The shell reads no startup
// files, so nothing replaces the prompt that the tests wait for.
std::map<std::string, std::string> job_shell_env(const Project& project) {
    auto env = project.env;
    env["PS1"] = "$ ";
    return env;
}

// `orvik chat` started as the shell's foreground job; true once its prompt shows.
bool start_chat_job(PtyProcess& shell) {
    if (!shell.wait_for("$ ")) return false;
    shell.write(std::string(ORVIK_BINARY) + " chat\r");
    // The shell's own prompt is `$ `, so a `> ` can only come from orvik.
    return shell.wait_for("> ");
}

// Stopped at the prompt, by Ctrl+Z or by the signal from outside, and resumed with
// fg from a shell with job control: raw mode comes back (no double echo, Ctrl+D
// is a key) and the line is drawn again as it was.
TEST(Chat, APromptStoppedAndResumedIsRawAndRedrawn) {
    ORVIK_NEEDS(::access("/bin/bash", X_OK) == 0, "bash");
    for (const bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "Ctrl+Z" : "SIGTSTP");
        LoopbackServer server;
        Project project;
        project.use_server(server);
        server.enqueue(orvik::e2e::reply_text("resumed fine"));
        PtyProcess shell(kJobShell, job_shell_env(project), project.dir.path());
        ASSERT_TRUE(start_chat_job(shell)) << shell.output();
        shell.write("abc");
        ASSERT_TRUE(shell.wait_for("> \x1b[?2004habc")) << shell.output();
        // The chat is the shell's only child, so its process id can be found without asking orvik.
        const auto chat_pids = child_pids(shell.pid());
        ASSERT_EQ(chat_pids.size(), 1u);
        // The two ways in differ: the key is typed into the terminal that orvik holds, while the
        // signal goes straight to the process.
        if (typed)
            shell.write("\x1a");
        else
            ::kill(chat_pids[0], SIGTSTP);
        ASSERT_TRUE(shell.wait_for("Stopped")) << shell.output();
        // The shell reports the stop first and then shows its prompt; `fg` is typed only after
        // that.
        ASSERT_TRUE(shell.wait_for("$ ", 10s, shell.output().find("Stopped"))) << shell.output();
        const std::size_t before = shell.output().size();
        shell.write("fg\r");
        ASSERT_TRUE(shell.wait_for("> abc", 10s, before)) << shell.output().substr(before);
        termios mode{};
        // On Linux, asking the master side of a pty gives the terminal mode that orvik set on the
        // other side.
        ASSERT_EQ(::tcgetattr(shell.master(), &mode), 0);
        EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), 0u) << "raw again";
        // Only `d` is typed, so the prompt `abcd` shows that the text from before the stop was
        // kept and not merely drawn again.
        shell.write("d\r");
        ASSERT_TRUE(shell.wait_for("resumed fine", 10s, before)) << shell.output().substr(before);
        EXPECT_EQ(prompt_of(server.requests()[0]), "abcd");
        EXPECT_NE(shell.output().find("> abcd\r\n", before), std::string::npos) << "keys are echoed once";
        shell.write("/quit\r");
        ASSERT_TRUE(shell.wait_for("$ ", 10s, shell.output().find("resumed fine")));
        shell.write("exit\r");
        EXPECT_EQ(shell.wait_exit(), 0);
    }
}

// Stopped during a turn: the command it runs goes on in its own process group while
// orvik is stopped, and after fg the turn ends as usual.
TEST(Chat, ATurnStoppedFromOutsideGoesOnAfterFg) {
    ORVIK_NEEDS(::access("/bin/bash", X_OK) == 0, "bash");
    LoopbackServer server;
    Project project;
    project.use_server(server);
    // The two files show from outside how far the command has got: `started` at once, `marker` a
    // second later.
    server.enqueue(orvik::e2e::reply_tool_call("call_b", "Bash", R"({"command":"touch started; sleep 1; touch marker"})"));
    server.enqueue(orvik::e2e::reply_text("after the stop"));
    PtyProcess shell(kJobShell, job_shell_env(project), project.dir.path());
    ASSERT_TRUE(start_chat_job(shell)) << shell.output();
    shell.write("touch it\r");
    ASSERT_TRUE(shell.wait_for("Allow? [y/n/m] (default: n)")) << shell.output();
    shell.write("y\n");
    const auto started = project.dir.path() / "started";
    // Waits for up to 200 * 50 ms, ten seconds. The stop must not come before the command runs, or
    // there would be nothing to go on without orvik.
    for (int i = 0; i < 200 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(started)) << shell.output();
    const auto chat_pids = child_pids(shell.pid());
    // The id of one process and not of a group, so the signal reaches orvik and not the command it
    // started.
    ASSERT_EQ(chat_pids.size(), 1u);
    ::kill(chat_pids[0], SIGTSTP);
    ASSERT_TRUE(shell.wait_for("Stopped")) << shell.output();
    const auto marker = project.dir.path() / "marker";
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the command ran on while orvik was stopped";
    // The second request would carry the command's result, so its absence shows that orvik did
    // nothing between the stop and `fg`.
    EXPECT_EQ(server.request_count(), 1u) << "orvik itself stood still";
    const std::size_t before = shell.output().size();
    shell.write("fg\r");
    ASSERT_TRUE(shell.wait_for("after the stop", 10s, before)) << shell.output().substr(before);
    ASSERT_TRUE(shell.wait_for("> ", 10s, shell.output().find("after the stop")));
    shell.write("/quit\r");
    ASSERT_TRUE(shell.wait_for("$ ", 10s, shell.output().find("after the stop")));
    shell.write("exit\r");
    EXPECT_EQ(shell.wait_exit(), 0);
}

// The prompt holds the terminal in raw mode; a SIGTERM there must not leave the shell in it.
TEST(Chat, ATerminatingSignalAtThePromptPutsTheTerminalBack) {
    Project project;
    // The mock provider needs no server, and no turn is run here.
    PtyProcess chat(orvik_args({"--provider", "mock", "chat"}), project.env, project.dir.path());
    ASSERT_TRUE(chat.wait_for("> ")) << chat.output();
    ::kill(chat.pid(), SIGTERM);
    // The usual status for an end by signal: 128 + 15 = 143.
    EXPECT_EQ(chat.wait_exit(), 128 + SIGTERM);
    termios mode{};
    ASSERT_EQ(::tcgetattr(chat.master(), &mode), 0);
    // All three have to be on again: reading by lines, echo, and keys such as Ctrl+C that send
    // signals.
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
        // The Escape and the BEL arrive as the four characters `\x1b` and `\x07`, so the terminal
        // gets plain text and sets no title.
        ASSERT_TRUE(run.wait_for("bad \\x1b]0;owned\\x07 request")) << run.output();
        if (chat) {
            ASSERT_TRUE(run.wait_for("\r\n> ", 10s, run.output().find("request"))) << run.output();
            run.write("/quit\r");
        }
        // The chat loop survives a failed turn and ends with 0 at `/quit`; a one-shot run reports
        // the failure as status 1.
        EXPECT_EQ(run.wait_exit(), chat ? 0 : 1) << run.output();
        // The only escape sequences are the prompt's own (bracketed paste on and off).
        std::string shown = run.output();
        // Cutting these two out first lets a single search for the Escape character cover all the
        // rest.
        for (const std::string own : {"\x1b[?2004h", "\x1b[?2004l"})
            for (auto at = shown.find(own); at != std::string::npos; at = shown.find(own)) shown.erase(at, own.size());
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << run.output();
    }
}

// Erases the entries from the project itself and then returns a copy. With neither a provider nor
// a key, orvik asks for its setup.
std::map<std::string, std::string> without_provider(Project& project) {
    project.env.erase("ORVIK_PROVIDER");
    project.env.erase("DEEPSEEK_API_KEY");
    return project.env;
}

TEST(Setup, CancelledAtTheSavePromptExitsQuietly) {
    Project project;
    PtyProcess run(orvik_args({"chat"}), without_provider(project), project.dir.path());
    ASSERT_TRUE(run.wait_for("  Select provider [1]: ")) << run.output();
    // An empty answer takes the default shown in brackets.
    run.write("\n");
    ASSERT_TRUE(run.wait_for("  API key: "));
    run.write("sk-typed\n");
    ASSERT_TRUE(run.wait_for("customize: "));
    run.write("\n");
    ASSERT_TRUE(run.wait_for("  Save this setup? [Y/n]: "));
    // Ctrl+D at the last question, when all the answers are in but nothing has been saved yet.
    run.write("\x04");
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_NE(run.output().find("\r\nSetup cancelled. Exiting.\r\n"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("Error:"), std::string::npos);
    // The line break follows the prompt directly, with no typed text between, and only the length
    // is reported: `sk-typed` has 8 characters.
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
    // Listed in the order they appear, so answers[i] belongs to prompts[i], and the Ctrl+C goes to
    // the prompt after the last answer.
    const std::vector<std::string> prompts = {"  Select provider [1]: ", "  API key: ", "customize: "};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_prompt);
        Project project;
        // With `sh -c`, the argument after the script becomes `$0`, here the orvik binary. The
        // trap runs an empty command instead of ignoring SIGINT: an ignored signal would stay
        // ignored in orvik, while a trapped one is set back to its default there.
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
        // Only what follows the status comes from `stty`, so prompts and messages printed earlier
        // cannot match.
        const std::string mode = out.substr(out.find("status=0"));
        // The blanks matter: `echo` alone would also be found in `-echo`. In the list below, the
        // blank after `-echo` keeps it apart from `-echonl` and `-echoprt`, which are normally
        // off.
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
    // Sends the DeepSeek requests to the loopback server. It is set in the copy, so the project's
    // own environment does not change.
    env["ORVIK_DEEPSEEK_BASE_URL"] = server.base_url();
    const auto config = *orvik::config::default_user_config_path();
    // A configuration left by an earlier run would answer the questions, and the setup would not
    // be shown.
    std::filesystem::remove(config);
    PtyProcess run(orvik_args({"say", "hi"}), env, project.dir.path());
    // The answers use different forms: a provider by the start of its name, an empty line for a
    // default, a number with a plus sign, and a yes in capitals. Each is written only after its
    // prompt has shown.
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
    // The file holds the API key, so only its owner may read or write it. The mask drops the file
    // type, which st_mode carries as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("\"model\":\"deepseek-v4-flash\""), std::string::npos);
    // The key and the model are used by the same run that asked for them; no restart is needed.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-saved");
    // Other setup tests check that no file exists at this same default path, so it is removed
    // again.
    std::filesystem::remove(config);
}

}  // namespace
