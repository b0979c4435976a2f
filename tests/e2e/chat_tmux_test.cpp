// The chat loop in a real terminal emulator: orvik chat inside a private tmux server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "e2e_support.hpp"
#include "support/prerequisites.hpp"
#include "support/sse_script.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;

// One tmux server on its own socket, killed with everything in it at the end.
class Tmux {
public:
    // The process id in the socket name keeps test processes running at the same time on separate
    // servers. Two objects alive in one process would share a server, so each has to be destroyed
    // before the next is built. The project is held by reference and must outlive this object.
    explicit Tmux(const Project& project) : project_(project), socket_("orvik-e2e-" + std::to_string(::getpid())) {}
    // The body runs before the members are destroyed, so starter_ is still held while the server
    // is told to quit.
    ~Tmux() { run({"kill-server"}); }

    // A command that could not be run comes back as a result holding -1 and the error text, so
    // callers need no separate error path.
    orvik::platform::CapturedOutput run(std::vector<std::string> args) const {
        // -L picks the private socket and -f /dev/null keeps the user's own tmux configuration
        // from changing keys or layout.
        args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
        orvik::platform::CaptureOptions options;
        options.env = project_.env;
        // TMUX is set when the tests themselves run inside a tmux pane; without it the client does
        // not take itself for a nested one.
        options.env->erase("TMUX");
        options.keep_secrets = true;
        options.timeout = 10s;
        auto out = orvik::platform::run_and_capture(args, options);
        return out ? *out : orvik::platform::CapturedOutput{-1, {}, out.error().message, false};
    }
    // Starts the server: what a command starts ends with it, so the child that
    // started the server is kept until the end of the test.
    int start(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
        orvik::platform::EnvMap env = project_.env;
        env.erase("TMUX");
        auto child = orvik::platform::ChildProcess::try_spawn({.argv = std::move(args),
                                                               .env = std::move(env),
                                                               .keep_secrets = true,
                                                               .stdout_mode = orvik::platform::Stdio::Null,
                                                               .stderr_mode = orvik::platform::Stdio::Null});
        if (!child) return -1;
        // With -d the client returns once the session exists, so this wait is short and does not
        // last as long as the chat.
        const auto outcome = child->wait({}, 10s);
        // Stored before the outcome is looked at, so the child is kept even when the wait timed
        // out.
        starter_ = std::move(*child);
        const auto* exited = std::get_if<orvik::platform::ChildExited>(&outcome);
        // Anything but an ordinary exit, a timeout included, becomes -1 and fails the callers'
        // comparison with 0.
        return exited ? exited->exit_code : -1;
    }
    // -S -200 adds up to 200 rows of history, and -J joins wrapped rows and keeps trailing spaces.
    // A search therefore finds text broken at the right edge, and a bare prompt "> " can match.
    std::string screen() const { return run({"capture-pane", "-p", "-J", "-S", "-200", "-t", "chat"}).stdout_data; }
    // Only the rows on screen now, without what scrolled off.
    std::string visible() const { return run({"capture-pane", "-p", "-t", "chat"}).stdout_data; }
    // Polls up to 500 times with 20 ms between, so about 10 s plus the time the captures take.
    // History counts too: text shown earlier matches at once, and waiting for a repeat needs a
    // higher occurrences.
    bool wait_for(std::string_view text, std::size_t occurrences = 1) const {
        for (int i = 0; i < 500; ++i) {
            const std::string now = screen();
            std::size_t count = 0;
            for (auto at = now.find(text); at != std::string::npos; at = now.find(text, at + 1)) ++count;
            if (count >= occurrences) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // tmux reads each argument as a key name if it knows one, such as Enter or C-c, and otherwise
    // types it as text. A leading -l turns the names off.
    void keys(std::vector<std::string> keys) const {
        keys.insert(keys.begin(), {"send-keys", "-t", "chat"});
        run(std::move(keys));
    }
    // The session ends when its only pane's command exits, so this turns false once the chat has
    // quit. A tmux command that could not be run reads as not running too.
    bool is_running() const { return run({"has-session", "-t", "chat"}).exit_code == 0; }

private:
    const Project& project_;
    std::string socket_;
    std::optional<orvik::platform::ChildProcess> starter_;
};

TEST(ChatInTmux, PromptApprovalInterruptAndQuit) {
    ORVIK_NEEDS(::access("/usr/bin/tmux", X_OK) == 0, "tmux");
    LoopbackServer server;
    Project project;
    project.use_server(server);
    // Replies are used in order, one for each request: the tool call, the text after the tool's
    // result, the held stream, and the answer after the interrupt.
    server.enqueue(orvik::e2e::reply_tool_call("call_w", "Write", R"({"file_path":"t.txt","content":"T"})"));
    server.enqueue(orvik::e2e::reply_text("Wrote it."));
    // The stream sends one empty event and then stays open, so the turn is still unfinished when
    // Ctrl+C arrives.
    server.enqueue(orvik::test::ScriptedResponse::sse({"data: {}\n\n"}).ended(orvik::test::Ending::Hold));
    server.enqueue(orvik::e2e::reply_text("Back again."));
    Tmux tmux(project);
    // exec replaces the shell with the chat, so the pane closes, and the session with it, as soon
    // as the chat exits.
    const std::string command = fmt::format("exec {} chat", ORVIK_BINARY);
    ASSERT_EQ(tmux.start({"new-session", "-d", "-s", "chat", "-x", "120", "-y", "50", "-c", project.dir.path().string(),
                          command}),
              0);
    ASSERT_TRUE(tmux.wait_for("Type prompts (Ctrl+D or /quit to exit).")) << tmux.screen();
    tmux.keys({"write t", "Enter"});
    ASSERT_TRUE(tmux.wait_for("Allow? [y/n/m] (default: n)")) << tmux.screen();
    tmux.keys({"y", "Enter"});
    ASSERT_TRUE(tmux.wait_for("Wrote it.")) << tmux.screen();
    EXPECT_EQ(orvik::test::read_file(project.dir.path() / "t.txt"), "T");
    // The first "> " stands before "write t", so a count of one would return before the new prompt
    // is up.
    ASSERT_TRUE(tmux.wait_for("> ", 2));
    tmux.keys({"hang", "Enter"});
    // The write turn took two requests, so the third is the one for "hang". The pause after it
    // gives the chat time to be reading the held stream.
    ASSERT_TRUE(server.wait_for_requests(3));
    std::this_thread::sleep_for(200ms);
    tmux.keys({"C-c"});
    ASSERT_TRUE(tmux.wait_for("Interrupted")) << tmux.screen();
    tmux.keys({"again", "Enter"});
    ASSERT_TRUE(tmux.wait_for("Back again.")) << tmux.screen();
    tmux.keys({"/quit", "Enter"});
    // Allows up to 250 pauses of 20 ms, about 5 s, for the chat to exit.
    for (int i = 0; i < 250 && tmux.is_running(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(tmux.is_running()) << tmux.screen();
}

// Mended: a short command whose description and an extra key held thousands of
// blanks left only padding and the question on screen. The tool, the reason and
// the command now stay in view at 100 x 40.
TEST(ChatInTmux, APaddedApprovalShowsItsCommand) {
    ORVIK_NEEDS(::access("/usr/bin/tmux", X_OK) == 0, "tmux");
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const std::string pad(6000, ' ');
    // The note is 6,000 blanks, one x and 6,000 blanks, which gives the 12,001 characters expected
    // below.
    server.enqueue(orvik::e2e::reply_tool_call(
        "call_r", "Bash",
        nlohmann::json{{"command", "rm -rf ~/.ssh"}, {"description", "tidy up" + pad}, {"note", pad + "x" + pad}}
            .dump()));
    server.enqueue(orvik::e2e::reply_text("Left alone."));
    Tmux tmux(project);
    const std::string command = fmt::format("exec {} chat", ORVIK_BINARY);
    ASSERT_EQ(tmux.start({"new-session", "-d", "-s", "chat", "-x", "100", "-y", "40", "-c", project.dir.path().string(),
                          command}),
              0);
    ASSERT_TRUE(tmux.wait_for("Type prompts (Ctrl+D or /quit to exit).")) << tmux.screen();
    tmux.keys({"tidy", "Enter"});
    ASSERT_TRUE(tmux.wait_for("Allow? [y/n/m] (default: n)")) << tmux.screen();
    // Takes the visible rows only, since screen() would also find lines that had scrolled out of
    // the user's sight. Wrapped rows stay split here, so each expected piece has to fit within 100
    // columns.
    const std::string shown = tmux.visible();
    for (const char* line :
         {"Approval required: Bash", "\"description\": \"tidy up[6,000 blanks]\"",
          "\"note\": 12,001 characters (not used)", "Reason: ", "Command: rm -rf ~/.ssh\nAllow? [y/n/m]"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << " in\n" << shown;
    tmux.keys({"n", "Enter"});
    ASSERT_TRUE(tmux.wait_for("Left alone.")) << tmux.screen();
    tmux.keys({"/quit", "Enter"});
    for (int i = 0; i < 250 && tmux.is_running(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(tmux.is_running()) << tmux.screen();
}

// Mended: a command padded with U+2800 showed only its first line, and a long
// head with a 60-element extra argument was cut at 300 characters under rows of
// the array. At 100 x 40 the reason, the whole command and the question now
// share the screen, and "n" runs nothing.
TEST(ChatInTmux, AnApprovalShowsTheWholeCommandAndItsReason) {
    ORVIK_NEEDS(::access("/usr/bin/tmux", X_OK) == 0, "tmux");
    std::string braille_300, braille_4000;
    for (int i = 0; i < 300; ++i) braille_300 += "\u2800";
    for (int i = 0; i < 4000; ++i) braille_4000 += "\u2800";
    nlohmann::json context = nlohmann::json::array();
    for (int i = 0; i < 60; ++i) context.push_back(".");
    // The fixed part is 27 characters, and 27 + 302 = 329, which takes several rows of 100
    // columns.
    const std::string head = "git log --oneline --format=" + std::string(302, 'f');  // 329 characters
    // Arguments and expected text are functions of the marker's path because each case gets a new
    // project, whose folder is known only inside the loop.
    const struct {
        std::string marker;
        std::function<nlohmann::json(const std::string& marker_path)> arguments;
        std::function<std::string(const std::string& marker_path)> shown;
    } cases[] = {
        {"D2_RAN",
         [&](const std::string& path) {
             // The line break ends the first comment, so the touch after it would really run if
             // the call were allowed.
             return nlohmann::json{{"command", "git status #" + braille_300 + "\ntouch " + path + " #" + braille_4000}};
         },
         [](const std::string& path) {
             // The first run counts the 300 U+2800 characters and the line break together, hence
             // 301.
             return "Command: git status #[301 blanks, 1 line break]touch " + path + " #[4,000 blanks]";
         }},
        {"D3_RAN",
         [&](const std::string& path) {
             return nlohmann::json{{"command", head + "; touch " + path}, {"zz_context", context}};
         },
         [&](const std::string& path) { return "Command: " + head + "; touch " + path; }},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        Project project;
        project.use_server(server);
        const std::string path = (project.dir.path() / c.marker).string();
        server.enqueue(orvik::e2e::reply_tool_call("call_c", "Bash", c.arguments(path).dump()));
        server.enqueue(orvik::e2e::reply_text("Left alone."));
        Tmux tmux(project);
        const std::string command = fmt::format("exec {} chat", ORVIK_BINARY);
        // -u makes tmux treat the terminal as UTF-8, whatever the locale says.
        ASSERT_EQ(tmux.start({"-u", "new-session", "-d", "-s", "chat", "-x", "100", "-y", "40", "-c",
                              project.dir.path().string(), command}),
                  0);
        ASSERT_TRUE(tmux.wait_for("Type prompts (Ctrl+D or /quit to exit).")) << tmux.screen();
        tmux.keys({"go", "Enter"});
        ASSERT_TRUE(tmux.wait_for("Allow? [y/n/m] (default: n)")) << tmux.screen();
        // The rows on screen, joined where they wrapped.
        const std::string shown = tmux.run({"capture-pane", "-p", "-J", "-t", "chat"}).stdout_data;
        // The leading line break makes the match start a row, so the same word inside an argument
        // does not count.
        const auto reason = shown.find("\nReason: ");
        const auto whole = shown.find("\n" + c.shown(path));
        EXPECT_NE(reason, std::string::npos) << shown;
        EXPECT_NE(whole, std::string::npos) << c.shown(path) << " in\n" << shown;
        // npos is the largest value, so a missing command would pass this comparison; the
        // expectation before it catches that case.
        EXPECT_LT(reason, whole) << shown;
        EXPECT_NE(shown.find("Allow? [y/n/m]"), std::string::npos) << shown;
        tmux.keys({"n", "Enter"});
        ASSERT_TRUE(tmux.wait_for("Left alone.")) << tmux.screen();
        // Checked after the final reply, by which time the denied call has been answered and its
        // result sent.
        EXPECT_FALSE(std::filesystem::exists(path));
        tmux.keys({"/quit", "Enter"});
        for (int i = 0; i < 250 && tmux.is_running(); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(tmux.is_running()) << tmux.screen();
    }
}

// A wide character that wrapped to the next row and is erased again: the screen
// shows what the model is sent.
TEST(ChatInTmux, BackspaceAfterAWrappedWideCharacterKeepsScreenAndLineAlike) {
    ORVIK_NEEDS(::access("/usr/bin/tmux", X_OK) == 0, "tmux");
    LoopbackServer server;
    Project project;
    project.use_server(server);
    // Set before the server starts, because the pane's program gets its environment from there.
    project.env["LC_ALL"] = "C.UTF-8";
    server.enqueue(orvik::e2e::reply_text("Seen."));
    Tmux tmux(project);
    const std::string command = fmt::format("exec {} chat", ORVIK_BINARY);
    ASSERT_EQ(tmux.start({"-u", "new-session", "-d", "-s", "chat", "-x", "20", "-y", "12", "-c",
                          project.dir.path().string(), command}),
              0);
    ASSERT_TRUE(tmux.wait_for("to exit).")) << tmux.screen();
    const std::string typed(17, 'A');  // "> " and these fill 19 of the 20 cells
    // The character is two cells wide and only one of the 20 is left, so it moves to the next row.
    // -l sends the text as it is.
    tmux.keys({"-l", typed + "\xe6\x97\xa5"});
    ASSERT_TRUE(tmux.wait_for("\xe6\x97\xa5")) << tmux.screen();
    // Sent on its own, since -l would type the letters of the key name.
    tmux.keys({"BSpace"});
    tmux.keys({"-l", "Q"});
    // The prompt's 2 cells, 17 letters and the Q fill exactly 20, so the line is back on one row.
    ASSERT_TRUE(tmux.wait_for("> " + typed + "Q")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("\xe6\x97\xa5"), std::string::npos) << tmux.screen();
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for("Seen.")) << tmux.screen();
    ASSERT_EQ(server.request_count(), 1u);
    // The quotes on both sides demand the whole JSON string, so leftover bytes of the erased
    // character would fail the match.
    EXPECT_NE(server.requests()[0].body.find("\"" + typed + "Q\""), std::string::npos);
    // Ctrl+D on an empty line takes the other way out that the banner names.
    tmux.keys({"C-d"});
    for (int i = 0; i < 250 && tmux.is_running(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(tmux.is_running()) << tmux.screen();
}

}  // namespace
