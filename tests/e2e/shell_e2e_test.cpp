// The Bash tool through the real binary: read-only commands run, others wait for approval, time-outs kill.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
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
using namespace std::chrono_literals;

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

using orvik::test::process_gone;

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
    const std::pair<std::string_view, std::string_view> runs[] = {
        {"show the log", "git option `--output=marker.txt` can write files or run programs"},
        {"show the config", "shell command needs review: reads a sensitive location"},
    };
    for (const auto& [prompt, reason] : runs) {
        daemon.send(std::string(R"({"cmd":"run","prompt":")") + std::string(prompt) + "\"}\n");
        auto lines = daemon.lines_until("_approval_required");
        EXPECT_TRUE(contains(lines.back(), reason)) << lines.back();
        daemon.send(R"({"cmd":"_approve","decision":"no"})"
                    "\n");
        daemon.lines_until(R"("type":"_done")");
    }
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "marker.txt"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) EXPECT_FALSE(contains(request.body, "e2e-secret-4711"));
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST(ShellServe, TimeOutEndsTheCallAndKillsTheCommand) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    // bash execs sleep, so the pid written is the sleeping process.
    server.enqueue(reply_tool_call("call_sleep", "Bash",
                                   R"({"command":"echo $$ > sleep.pid; exec sleep 60","timeout_ms":500})"));
    server.enqueue(reply_text("Timed out."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"wait a minute"})"
                "\n");
    daemon.lines_until("_approval_required");
    const auto approved = std::chrono::steady_clock::now();
    daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                "\n");
    daemon.lines_until(R"("type":"_done")");
    EXPECT_LT(std::chrono::steady_clock::now() - approved, 20s) << "the call ends at its deadline, not after 60 s";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(contains(requests[1].body, "Command timed out after 500ms")) << requests[1].body;
    EXPECT_TRUE(process_gone(std::stoi(orvik::test::read_file(project.dir.path() / "sleep.pid"))));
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
    server.enqueue(reply_tool_call("call_sleep", "Bash", R"({"command":"echo $$ > sleep.pid; exec sleep 60"})"));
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
    EXPECT_TRUE(process_gone(std::stoi(pid)));
    chat.write("again\r");
    ASSERT_TRUE(chat.wait_for("Still here.", 10s, before)) << chat.output().substr(before);
    chat.write("/quit\r");
    EXPECT_EQ(chat.wait_exit(), 0);
}

// Ctrl+C ends a one-shot run as a signal does; the command it runs leads a process group
// of its own, which the terminal's Ctrl+C does not reach, and must not outlive it.
TEST(ShellOneShot, CtrlCEndsTheRunAndTheRunningCommand) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    server.enqueue(reply_tool_call("call_sleep", "Bash", R"({"command":"echo $$ > sleep.pid; exec sleep 60"})"));
    orvik::test::PtyProcess run({ORVIK_BINARY, "wait", "a", "minute"}, project.env, project.dir.path());
    ASSERT_TRUE(run.wait_for("Allow? [y/n/m] (default: n)")) << run.output();
    run.write("y\n");
    const std::string pid = sleeping_pid(project);
    ASSERT_FALSE(pid.empty()) << run.output();
    run.write("\x03");
    EXPECT_EQ(run.wait_exit(), 128 + SIGINT) << run.output();
    EXPECT_TRUE(process_gone(std::stoi(pid), 5s)) << "the command was left running";
}

}  // namespace
