// The one-shot mode of the real binary: the mock provider, a DeepSeek turn with a tool call, errors.
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "platform/folders.hpp"

namespace {

using orvik::e2e::Project;
using orvik::e2e::run_orvik;
using orvik::test::LoopbackServer;
using orvik::test::ScriptedResponse;

// orvik with `args`, started by the `shell` command line ("$0" "$@" is orvik) in the project.
orvik::e2e::Finished run_through_shell(const Project& project, const std::string& shell,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", shell, ORVIK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    orvik::platform::CaptureOptions options;
    options.cwd = project.dir.path();
    options.env = project.env;
    options.timeout = std::chrono::seconds(30);
    auto run = orvik::platform::run_and_capture(argv, options);
    if (!run) {
        ADD_FAILURE() << shell << ": " << run.error().message;
        return {};
    }
    return {run->exit_code, run->stdout_data, run->stderr_data};
}

TEST(OneShot, MockProviderGivesItsCannedReply) {
    Project project;
    const auto run = run_orvik(project, {"--provider", "mock", "hello", "world"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Mock provider has no real response configured.\n");
    EXPECT_NE(run.err.find("Note: using mock provider; no real model call is made.\n"), std::string::npos) << run.err;
}

// Only the one-shot run has a canned mock reply; the daemon says once that it uses the
// mock (it runs without a configured provider), the chat loop never does.
TEST(OneShot, TheMockNoteAndWhatTheMockAnswersInEachMode) {
    const std::string note = "Note: using mock provider; no real model call is made.\n";
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::size_t notes;
        std::string shows;  // on stdout or stderr
    } cases[] = {
        {{"--provider", "mock", "hi"}, "", 1, "Mock provider has no real response configured."},
        {{"serve"}, "{\"cmd\":\"run\",\"prompt\":\"hi\"}\n", 1, "mock provider has no more responses"},
        {{"--provider", "mock", "chat"}, "hi\n", 0, "Error: provider error: mock provider has no more responses\n"},
    };
    for (const auto& c : cases) {
        Project project;
        project.env.erase("ORVIK_PROVIDER");
        project.env.erase("DEEPSEEK_API_KEY");
        const auto run = run_orvik(project, c.args, c.input);
        EXPECT_EQ(run.status, 0) << c.args[0] << run.err;
        std::size_t notes = 0;
        for (auto at = run.err.find(note); at != std::string::npos; at = run.err.find(note, at + 1)) ++notes;
        EXPECT_EQ(notes, c.notes) << c.args[0] << run.err;
        EXPECT_NE((run.out + run.err).find(c.shows), std::string::npos) << c.args[0] << run.out << run.err;
    }
}

// A provider no one knows in a configuration file still selects the mock, but says so
// once, naming the file, in every mode; the one-shot says it before the mock note.
TEST(OneShot, AnUnknownProviderInAConfigurationFileIsSaidInEveryMode) {
    const std::string mock_note = "Note: using mock provider; no real model call is made.\n";
    const struct {
        bool in_project;
        std::vector<std::string> args;
        bool said;
    } cases[] = {
        {false, {"hi"}, true},       {false, {"chat"}, true},          {false, {"serve"}, true},
        {true, {"hi"}, true},        {true, {"chat"}, true},           {true, {"serve"}, true},
        {false, {"--provider", "mock", "hi"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in_project ? "project " : "user ") + c.args.back());
        Project project;
        orvik::test::TempDir config_home;
        project.env.erase("ORVIK_PROVIDER");
        project.env.erase("DEEPSEEK_API_KEY");
        project.env["XDG_CONFIG_HOME"] = config_home.path().string();
        const std::string text = "[agent]\nprovider = \"DeepSeak\"\n";
        const auto file = c.in_project ? project.dir.write(".orvik.toml", text)
                                       : config_home.write("orvik/config.toml", text);
        const auto shown = orvik::platform::path_for_display(c.in_project ? std::filesystem::canonical(file) : file);
        const std::string line = "Note: provider \"DeepSeak\" in the " +
                                 std::string(c.in_project ? "project" : "user") + " configuration file " + shown +
                                 " is not deepseek, deep or mock; the mock provider answers.\n";
        const auto run = run_orvik(project, c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto at = run.err.find(line);
        if (!c.said) {
            EXPECT_EQ(run.err.find("DeepSeak"), std::string::npos) << run.err;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(line, at + 1), std::string::npos) << "once";
        if (c.args.back() == "hi") {
            EXPECT_LT(at, run.err.find(mock_note)) << run.err;
        }
    }
}

TEST(OneShot, DeepSeekTurnWithAReadCallAndTheCostLine) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    project.dir.write("notes.txt", "the secret word is plum\n");
    server.enqueue(orvik::e2e::reply_tool_call("call_1", "Read", R"({"file_path":"notes.txt"})"));
    server.enqueue(orvik::e2e::reply_text("The word is plum.", 2000, 50));
    const auto run = run_orvik(project, {"what", "is", "the", "word?"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "The word is plum.\n");
    EXPECT_NE(run.err.find("\n[tool: Read]\n[tool Read completed]\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Estimated cost: "), std::string::npos) << run.err;
    ASSERT_EQ(server.request_count(), 2u);
    const auto requests = server.requests();
    EXPECT_NE(requests[0].body.find("what is the word?"), std::string::npos);
    EXPECT_NE(requests[1].body.find("plum"), std::string::npos) << "the file's text goes back to the model";
}

TEST(OneShot, AProviderErrorEndsWithTheErrorReport) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.set_handler([](const auto&) { return ScriptedResponse::json(401, {{"error", {{"message", "bad key"}}}}); });
    const auto run = run_orvik(project, {"hi"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error: provider error: "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Estimated cost"), std::string::npos);
}

// What stdout could not take is no success; a pipe whose reader stopped early is.
TEST(OneShot, AnAnswerOrScriptThatCannotBeWrittenFails) {
    const struct {
        std::vector<std::string> args;
        std::string shell;  // runs orvik ("$0" "$@") with its stdout somewhere
        int status;
    } cases[] = {
        {{"--provider", "mock", "hi"}, R"(exec "$0" "$@" > /dev/full)", 1},
        {{"completion", "bash"}, R"(exec "$0" "$@" > /dev/full)", 1},
        {{"--provider", "mock", "hi"}, R"(exec "$0" "$@" >&-)", 1},
        {{"completion", "bash"}, R"(("$0" "$@"; echo "status $?" >&2) | (exec 0<&-; sleep 1); exit 0)", 0},
    };
    Project project;
    for (const auto& c : cases) {
        const auto run = run_through_shell(project, c.shell, c.args);
        if (c.status == 0) {
            EXPECT_NE(run.err.find("status 0"), std::string::npos) << c.shell << run.err;
            EXPECT_EQ(run.err.find("Error:"), std::string::npos) << c.shell << run.err;
        } else {
            EXPECT_EQ(run.status, c.status) << c.shell << run.err;
            EXPECT_NE(run.err.find("Error: failed to write to standard output"), std::string::npos)
                << c.shell << run.err;
        }
    }
}

// Standard streams the caller closed or cannot take more: a closed stdin used to
// be the daemon's eventfd (it never ended), a closed stderr ended the run at its
// first line, and a --version nobody received exited 0.
TEST(OneShot, ClosedOrFullStandardStreams) {
    const std::string kMock = "Mock provider has no real response configured.\n";
    const struct {
        std::string shell;  // runs orvik ("$0" "$@")
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err_part;
    } cases[] = {
        {R"(exec "$0" "$@" 2>&-)", {"--provider", "mock", "hi"}, 0, kMock, ""},
        {R"(exec "$0" "$@" 2>/dev/full)", {"--provider", "mock", "hi"}, 0, kMock, ""},
        {R"(exec "$0" "$@" <&-)", {"serve"}, 0, "", ""},
        {R"(exec "$0" "$@" <&- 2>&-)", {"--provider", "mock", "hi"}, 0, kMock, ""},
        {R"(exec "$0" "$@" >/dev/full)", {"--version"}, 1, "", "Error: failed to write to standard output\n"},
        {R"(exec "$0" "$@" >/dev/full)", {"--help"}, 1, "", "Error: failed to write to standard output\n"},
        {R"(exec "$0" "$@")", {"--version=x"}, 2, "",
         "error: unexpected value 'x' for '--version' found; no more were expected\n"},
        {R"(exec "$0" "$@")", {"chat", "--help=x"}, 2, "",
         "error: unexpected value 'x' for '--help' found; no more were expected\n"},
    };
    Project project;
    for (const auto& c : cases) {
        const auto run = run_through_shell(project, c.shell, c.args);
        EXPECT_EQ(run.status, c.status) << c.shell << ' ' << c.args.back() << run.err;
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << c.shell;
        EXPECT_NE(run.err.find(c.err_part), std::string::npos) << c.shell << run.err;
    }
}

// Mended: a stdout pipe that a parent left non-blocking, read 2 s late, got the first
// 64 KB of a 3 MB answer and the run exited 0. Every byte arrives now, with stderr on
// its own file or on the same pipe (2>&1).
TEST(OneShot, ANonBlockingStdoutReadLateGetsEveryByte) {
    std::string text;
    for (int i = 0; text.size() < 3000000; ++i) text += "line " + std::to_string(i) + " of a long answer\n";
    text.resize(3000001);
    for (const bool merged : {false, true}) {
        SCOPED_TRACE(merged ? "2>&1" : "stderr apart");
        LoopbackServer server;
        Project project;
        project.use_server(server);
        server.enqueue(orvik::e2e::reply_text(text));
        const auto run = orvik::e2e::run_orvik_read_late(project, {"say it all"}, "", merged, std::chrono::seconds(2));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(text), std::string::npos) << run.out.size() << " bytes";
        if (!merged) {
            EXPECT_EQ(run.out, text + "\n");
        }
        EXPECT_EQ(run.err.find("Error:"), std::string::npos) << run.err;
    }
}

// A mistyped working folder used to be created, `.orvik/` and all, and the run went on.
TEST(OneShot, AWorkingDirectoryThatIsNoFolderEndsTheRun) {
    Project project;
    const auto missing = project.dir.path() / "no" / "such";
    project.dir.write("file", "x");
    const struct {
        std::vector<std::string> args;
        std::optional<std::filesystem::path> env;
        std::filesystem::path shown;
    } cases[] = {
        {{"--cwd", missing.string(), "--provider", "mock", "hi"}, std::nullopt, missing},
        {{"--provider", "mock", "hi"}, missing, missing},
        {{"--cwd", (project.dir.path() / "file").string(), "chat"}, std::nullopt, project.dir.path() / "file"},
    };
    for (const auto& c : cases) {
        if (c.env)
            project.env["ORVIK_CWD"] = c.env->string();
        else
            project.env.erase("ORVIK_CWD");
        const auto run = run_orvik(project, c.args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "Error: working directory " + c.shown.string() + " does not exist\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "no"));
    }
}

TEST(OneShot, PipedInputWithoutAProviderGetsTheHint) {
    Project project;
    project.env.erase("ORVIK_PROVIDER");
    const auto run = run_orvik(project, {"hi"}, "some input\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error: No provider configured.\n"), std::string::npos) << run.err;
}

}  // namespace
