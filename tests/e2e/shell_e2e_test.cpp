// The Bash tool through the real binary: read-only commands run, others wait for approval, time-outs kill.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "e2e_support.hpp"
#include "support/git.hpp"
#include "support/process_probe.hpp"
#include "support/pty.hpp"

namespace {

using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::e2e::reply_text;
using orvik::e2e::reply_tool_call;
using orvik::test::LoopbackServer;
using orvik::e2e::contains;
using namespace std::chrono_literals;


using orvik::test::process_gone;

// A command whose setsid'd child, in a session of its own, would write `marker`
// three seconds on unless the command's end takes it along; the command writes
// its own pid to sleep.pid and sleeps.
std::string escaping_command(std::string_view marker, std::string_view tail = "exec sleep 60") {
    return "setsid sh -c 'sleep 3; echo escaped > " + std::string(marker) +
           "' </dev/null >/dev/null 2>&1 & echo $$ > sleep.pid; " + std::string(tail);
}

std::string call_arguments(const std::string& command, std::optional<int> timeout_ms = std::nullopt) {
    nlohmann::json arguments{{"command", command}};
    if (timeout_ms) arguments["timeout_ms"] = *timeout_ms;
    return arguments.dump();
}

// Waits out the markers' delay from `ended` on; true when none was written.
bool no_marker_written(const std::vector<std::filesystem::path>& markers, std::chrono::steady_clock::time_point ended) {
    std::this_thread::sleep_until(ended + 4s);
    bool none = true;
    for (const auto& marker : markers) none = none && !std::filesystem::exists(marker);
    return none;
}

// `ls` runs without approval and its listing reaches the model; `cat` reads
// /dev/null, so the daemon's next command line is not eaten by it.
TEST(ShellServe, ReadOnlyCommandsRunAndNeverReadTheDaemonsInput) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    project.dir.write("marker-file.txt", "x");
    server.enqueue(reply_tool_call("call_ls", "Bash", R"({"command":"ls"})"));
    server.enqueue(reply_tool_call("call_cat", "Bash", R"({"command":"cat"})"));
    server.enqueue(reply_text("Listed."));
    server.enqueue(reply_text("Second."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"list files"})"
                "\n"
                R"({"cmd":"run","prompt":"second run"})"
                "\n");
    auto lines = daemon.lines_until(R"("type":"_done")");
    for (const auto& line : lines) EXPECT_FALSE(contains(line, "_approval_required")) << line;
    lines = daemon.lines_until(R"("type":"_done")");
    EXPECT_TRUE(contains(lines[lines.size() - 2], R"("final_text":"Second.")")) << lines[lines.size() - 2];
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(contains(requests[1].body, "marker-file.txt")) << requests[1].body;
    EXPECT_TRUE(contains(requests[2].body, R"(\"success\":true)")) << requests[2].body;
    EXPECT_TRUE(contains(requests[3].body, "second run"));
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST(ShellServe, RemovalWaitsForApproval) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const auto victim = project.dir.write("victim.txt", "keep me");
    for (int run = 0; run < 2; ++run) {
        server.enqueue(reply_tool_call("call_rm", "Bash", R"({"command":"rm -f victim.txt"})"));
        server.enqueue(reply_text("Done."));
    }
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"remove it"})"
                "\n");
    auto lines = daemon.lines_until("_approval_required");
    EXPECT_TRUE(contains(lines.back(), "shell command needs review: command `rm` is not in the read-only allowlist"))
        << lines.back();
    daemon.send(R"({"cmd":"_approve","decision":"no"})"
                "\n");
    daemon.lines_until(R"("type":"_done")");
    EXPECT_TRUE(std::filesystem::exists(victim)) << "denied: the file stays";

    daemon.send(R"({"cmd":"run","prompt":"remove it now"})"
                "\n");
    daemon.lines_until("_approval_required");
    daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                "\n");
    daemon.lines_until(R"("type":"_done")");
    EXPECT_FALSE(std::filesystem::exists(victim)) << "approved: the file is gone";
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// An option value that hides "--" and a read of orvik's own configuration
// both wait for approval: denied, the marker file is not written and the
// secret never reaches the model.
TEST(ShellServe, HiddenOptionsAndSecretReadsWaitForApproval) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    orvik::test::TempDir home("orvik-e2e-home");
    home.write(".config/orvik/config.toml", "# e2e-secret-4711\n");
    project.env["HOME"] = home.path().native();
    project.env["XDG_CONFIG_HOME"] = (home.path() / ".config").native();
    project.dir.write("f.txt", "x\n");
    orvik::test::git(project.dir.path(), {"init", "-q"});
    orvik::test::git(project.dir.path(), {"add", "f.txt"});
    orvik::test::git(project.dir.path(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"});
    server.enqueue(reply_tool_call("call_git", "Bash", R"({"command":"git log --decorate-refs -- --output=marker.txt"})"));
    server.enqueue(reply_text("Done."));
    server.enqueue(reply_tool_call("call_cat", "Bash", R"({"command":"cat ~/.config/orvik/config.toml"})"));
    server.enqueue(reply_text("Done."));
    Daemon daemon(project);
    orvik::e2e::run_and_deny(daemon, {
        {"show the log", "git option `--output=marker.txt` can write files or run programs"},
        {"show the config", "shell command needs review: reads a sensitive location"},
    });
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "marker.txt"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) EXPECT_FALSE(contains(request.body, "e2e-secret-4711"));
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// A time-out, and a command that ends by itself, end what the command started too, a
// process in a session of its own included; the time-out keeps the output read so far.
TEST(ShellServe, TimeOutOrTheCommandsEndEndsEverythingItStarted) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    // bash execs sleep, so the pid written is the sleeping process.
    server.enqueue(reply_tool_call("call_sleep", "Bash",
                                   call_arguments(escaping_command("timed-out.txt", "echo so far; exec sleep 60"), 500)));
    server.enqueue(reply_text("Timed out."));
    server.enqueue(reply_tool_call("call_quick", "Bash", call_arguments(escaping_command("left.txt", "echo quick"))));
    server.enqueue(reply_text("Done."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"wait a minute"})"
                "\n");
    daemon.lines_until("_approval_required");
    const auto approved = std::chrono::steady_clock::now();
    daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                "\n");
    daemon.lines_until(R"("type":"_done")");
    EXPECT_LT(std::chrono::steady_clock::now() - approved, 20s) << "the call ends at its deadline, not after 60 s";
    EXPECT_TRUE(process_gone(std::stoi(orvik::test::read_file(project.dir.path() / "sleep.pid"))));

    daemon.send(R"({"cmd":"run","prompt":"be quick"})"
                "\n");
    daemon.lines_until("_approval_required");
    daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                "\n");
    daemon.lines_until(R"("type":"_done")");
    const auto ended = std::chrono::steady_clock::now();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(contains(requests[1].body, R"(Command timed out after 500ms\\nstdout:\\nso far\\n)")) << requests[1].body;
    EXPECT_TRUE(contains(requests[3].body, R"(\"stdout\":\"quick\\n\")")) << requests[3].body;
    EXPECT_TRUE(no_marker_written({project.dir.path() / "timed-out.txt", project.dir.path() / "left.txt"}, ended));
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST(ShellOneShot, ToolLinesAsForTheOtherTools) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(reply_tool_call("call_1", "Bash", R"({"command":"echo hello"})"));
    server.enqueue(reply_text("Said hello."));
    const auto run = orvik::e2e::run_orvik(project, {"say", "hello"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Said hello.\n");
    EXPECT_TRUE(contains(run.err, "\n[tool: Bash]\n[tool Bash completed]\n")) << run.err;
}

// Ctrl+C in the chat loop ends the running command's whole process group, not just the turn.
// The pid the approved `echo $$ > sleep.pid; exec sleep 60` wrote; "" when it never came.
std::string sleeping_pid(const Project& project) {
    const auto pid_file = project.dir.path() / "sleep.pid";
    std::string pid;
    for (int i = 0; i < 1000 && pid.empty(); ++i) {
        if (std::filesystem::exists(pid_file)) pid = orvik::test::read_file(pid_file);
        if (pid.empty() || pid.back() != '\n') pid.clear(), std::this_thread::sleep_for(10ms);
    }
    return pid;
}

TEST(ShellChat, CtrlCDuringACommandKillsIt) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(reply_tool_call("call_sleep", "Bash", call_arguments(escaping_command("stopped.txt"))));
    server.enqueue(reply_text("Still here."));
    orvik::test::PtyProcess chat({ORVIK_BINARY, "chat"}, project.env, project.dir.path());
    ASSERT_TRUE(chat.wait_for("> ")) << chat.output();
    chat.write("sleep\r");
    ASSERT_TRUE(chat.wait_for("Allow? [y/n/m] (default: n)")) << chat.output();
    chat.write("y\n");
    const std::string pid = sleeping_pid(project);
    ASSERT_FALSE(pid.empty()) << chat.output();
    // The tool lines come when the tool phase ends, so the pid file is the sign the command runs.
    const std::size_t before = chat.output().size();
    chat.write("\x03");
    ASSERT_TRUE(chat.wait_for("Interrupted", 10s, before)) << chat.output().substr(before);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(process_gone(std::stoi(pid)));
    chat.write("again\r");
    ASSERT_TRUE(chat.wait_for("Still here.", 10s, before)) << chat.output().substr(before);
    chat.write("/quit\r");
    EXPECT_EQ(chat.wait_exit(), 0);
    EXPECT_TRUE(no_marker_written({project.dir.path() / "stopped.txt"}, stopped));
}

// Each way a signal ends a one-shot run ends the command it runs first, and what that
// started: the command leads a process group of its own, which the terminal's Ctrl+C or
// Ctrl+\ does not reach, and its setsid'd child is in another session altogether.
TEST(ShellOneShot, EverySignalThatEndsTheRunEndsTheRunningCommand) {
    const struct {
        int signal;
        const char* keys;  // typed at the terminal; else the signal is sent
    } cases[] = {{SIGINT, "\x03"}, {SIGQUIT, "\x1c"}, {SIGTERM, nullptr}, {SIGHUP, nullptr}};
    std::vector<std::unique_ptr<Project>> projects;
    std::vector<std::filesystem::path> markers;
    std::chrono::steady_clock::time_point ended;
    for (const auto& c : cases) {
        LoopbackServer server;
        auto& project = *projects.emplace_back(std::make_unique<Project>());
        project.use_server(server);
        server.enqueue(reply_tool_call("call_sleep", "Bash", call_arguments(escaping_command("escaped.txt"))));
        orvik::test::PtyProcess run({ORVIK_BINARY, "wait", "a", "minute"}, project.env, project.dir.path());
        ASSERT_TRUE(run.wait_for("Allow? [y/n/m] (default: n)")) << run.output();
        run.write("y\n");
        const std::string pid = sleeping_pid(project);
        ASSERT_FALSE(pid.empty()) << run.output();
        if (c.keys)
            run.write(c.keys);
        else
            ::kill(run.pid(), c.signal);
        EXPECT_EQ(run.wait_exit(), 128 + c.signal) << run.output();
        ended = std::chrono::steady_clock::now();
        EXPECT_TRUE(process_gone(std::stoi(pid), 5s)) << "the command was left running after signal " << c.signal;
        markers.push_back(project.dir.path() / "escaped.txt");
    }
    EXPECT_TRUE(no_marker_written(markers, ended));
}

}  // namespace
