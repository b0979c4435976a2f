#include "shell_tools/shell_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/env.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

namespace orvik::shell_tools {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string error_text(const Result<json>& result) { return result ? "ok" : result.error().display(); }

TEST(ReadShellArguments, TimeoutReadings) {
    struct Case {
        json arguments;
        std::uint64_t timeout;
    };
    const Case cases[] = {
        {{{"command", "ls"}}, 120000},
        {{{"command", "ls"}, {"timeout_ms", 0}}, 1},
        {{{"command", "ls"}, {"timeout_ms", 500}}, 500},
        {{{"command", "ls"}, {"timeout_ms", nullptr}}, 120000},
        {{{"command", "ls"}, {"timeout_ms", -5}}, 120000},
        {{{"command", "ls"}, {"timeout_ms", 2.5}}, 120000},
        {{{"command", "ls"}, {"timeout_ms", "100"}}, 120000},
        {{{"command", ""}, {"timeout_ms", 18446744073709551615ULL}}, 18446744073709551615ULL},
    };
    for (const auto& c : cases) {
        auto read = read_shell_arguments(c.arguments);
        ASSERT_TRUE(read) << c.arguments.dump();
        EXPECT_EQ(read->timeout_ms, c.timeout) << c.arguments.dump();
    }
    for (const json& bad : {json::object(), json{{"command", 1}}, json{{"command", nullptr}}, json::array()})
        EXPECT_EQ(read_shell_arguments(bad).error().display(), "validation error: missing string `command`")
            << bad.dump();
}

TEST(TruncateOutput, TwentyThousandCharactersNeverSplit) {
    const std::string exact(20000, 'a');
    EXPECT_EQ(truncate_output(exact), exact);
    EXPECT_EQ(truncate_output(exact + "b"), exact + "\n<truncated output after 20000 chars>");
    std::string wide;
    for (int i = 0; i < 20001; ++i) wide += "\u00e9";
    const auto cut = truncate_output(wide);
    EXPECT_EQ(cut, wide.substr(0, 40000) + "\n<truncated output after 20000 chars>");
}

TEST(FinishShellRun, ResultAndErrorTexts) {
    auto ok = finish_shell_run({ShellRunOutcome::Exited{0, "out\xff", "err"}}, "Bash", 10);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->dump(), "{\"status\":0,\"stderr\":\"err\",\"stdout\":\"out\xEF\xBF\xBD\",\"success\":true}");
    EXPECT_EQ(error_text(finish_shell_run({ShellRunOutcome::Exited{2, "o", "e"}}, "Bash", 10)),
              "tool `Bash` failed: Command failed with exit code 2\nstdout:\no\nstderr:\ne");
    EXPECT_EQ(error_text(finish_shell_run({ShellRunOutcome::Exited{-1073741819, "", ""}}, "PowerShell", 10)),
              "tool `PowerShell` failed: Command failed with exit code -1073741819\nstdout:\n\nstderr:\n");
    EXPECT_EQ(error_text(finish_shell_run({ShellRunOutcome::TimedOut{}}, "PowerShell", 500)),
              "tool `PowerShell` failed: Command timed out after 500ms");
    // What came by the deadline, and the shell's code when only something it started held the pipes.
    EXPECT_EQ(error_text(finish_shell_run({ShellRunOutcome::TimedOut{std::nullopt, "so far", ""}}, "Bash", 500)),
              "tool `Bash` failed: Command timed out after 500ms\nstdout:\nso far\nstderr:\n");
    EXPECT_EQ(error_text(finish_shell_run({ShellRunOutcome::TimedOut{0, "", "e"}}, "Bash", 500)),
              "tool `Bash` failed: Command timed out after 500ms (the shell had exited with code 0; a process it "
              "started kept its output open)\nstdout:\n\nstderr:\ne");
    EXPECT_EQ(error_text(finish_shell_run({ShellRunOutcome::Failed{"spawning x: No such file or directory"}}, "Bash", 1)),
              "tool `Bash` failed: spawning x: No such file or directory");
}

ChildRun bash_run(std::string command, std::uint64_t timeout_ms = 120000) {
    return ChildRun{.program = "bash",
                    .arguments = {"-c", std::move(command)},
                    .cwd = std::filesystem::temp_directory_path(),
                    .env = platform::inherited_session_env(),
                    .timeout_ms = timeout_ms,
                    .confined = false};
}

const ShellRunOutcome::Exited& exited(const ShellRunOutcome& outcome) {
    static const ShellRunOutcome::Exited none{-999, "", ""};
    const auto* e = std::get_if<ShellRunOutcome::Exited>(&outcome.kind);
    EXPECT_NE(e, nullptr);
    return e ? *e : none;
}

using orvik::test::process_gone;

TEST(CollectChildOutput, ExitCodesAndStreams) {
    auto ran = collect_child_output(bash_run("echo out; echo err >&2; exit 3"));
    EXPECT_EQ(exited(ran).exit_code, 3);
    EXPECT_EQ(exited(ran).stdout_bytes, "out\n");
    EXPECT_EQ(exited(ran).stderr_bytes, "err\n");
    // A death by signal is 128 + N, never success.
    EXPECT_EQ(exited(collect_child_output(bash_run("kill -9 $$"))).exit_code, 137);
    // stdin is /dev/null: cat ends at once with nothing.
    EXPECT_EQ(exited(collect_child_output(bash_run("cat; echo done"))).stdout_bytes, "done\n");

    auto missing = collect_child_output({.program = "/nonexistent/bash", .cwd = "/", .confined = false});
    ASSERT_TRUE(std::holds_alternative<ShellRunOutcome::Failed>(missing.kind));
    EXPECT_NE(std::get<ShellRunOutcome::Failed>(missing.kind).error.find("No such file or directory"),
              std::string::npos);
}

TEST(CollectChildOutput, EnvironmentIsExactlyTheMapWithoutSecrets) {
    ChildRun run = bash_run("env");
    run.program = "/usr/bin/env";
    run.arguments = {};
    run.env = {{"FOO", "bar"}, {"GITHUB_TOKEN", "ghp"}, {"DEEPSEEK_API_KEY", "sk"}, {"ORVIK_API_KEY", "k"}};
    // PATH is the one addition: the default search path, so a shell never uses its own.
    EXPECT_EQ(exited(collect_child_output(run)).stdout_bytes, "FOO=bar\nPATH=/usr/local/bin:/usr/bin:/bin\n");
}

TEST(CollectChildOutput, TimeOutKillsTheWholeGroup) {
    orvik::test::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    const auto started = std::chrono::steady_clock::now();
    auto ran = collect_child_output(bash_run("sleep 30 & echo $! > " + pid_file.string() + "; wait", 2000));
    EXPECT_TRUE(std::holds_alternative<ShellRunOutcome::TimedOut>(ran.kind));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const pid_t grandchild = std::stoi(orvik::test::read_file(pid_file));
    EXPECT_TRUE(process_gone(grandchild));
}

TEST(CollectChildOutput, BackgroundProcessHoldingThePipes) {
    orvik::test::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    // The leader exits at once; the pipes stay open until the deadline, which kills the
    // straggler, even one in a session of its own; the output and exit code are kept.
    auto held = collect_child_output(bash_run("setsid sleep 30 & echo $! > " + pid_file.string() + "; echo hi; exit 4", 2000));
    const auto* timed_out = std::get_if<ShellRunOutcome::TimedOut>(&held.kind);
    ASSERT_NE(timed_out, nullptr);
    EXPECT_EQ(timed_out->exit_code, 4);
    EXPECT_EQ(timed_out->stdout_bytes, "hi\n");
    EXPECT_TRUE(process_gone(std::stoi(orvik::test::read_file(pid_file))));
    // Output written after the leader exited is waited for until the pipes close.
    auto late = collect_child_output(bash_run("(sleep 0.3; echo late) & echo early"));
    EXPECT_EQ(exited(late).stdout_bytes, "early\nlate\n");
}

TEST(CollectChildOutput, LineStreamsReportEachLine) {
    std::mutex mutex;
    std::vector<tool::ToolProgressUpdate> updates;
    ChildRun run = bash_run("printf 'one\\ntwo\\nthree'; echo oops >&2");
    run.reader = PipeReader::LineStreams;
    run.tool_call_id = "call_1";
    run.progress = tool::ProgressSender([&](tool::ToolProgressUpdate u) {
        std::lock_guard lock(mutex);
        updates.push_back(std::move(u));
    });
    auto ran = collect_child_output(run);
    EXPECT_EQ(exited(ran).stdout_bytes, "one\ntwo\nthree");
    std::vector<std::string> out_lines;
    for (const auto& u : updates) {
        EXPECT_EQ(u.tool_call_id, "call_1");
        if (u.message == "stdout update") {
            EXPECT_EQ(u.data["stream"], "stdout");
            out_lines.push_back(u.data["output"]);
        } else {
            EXPECT_EQ(u.message, "stderr update");
            EXPECT_EQ(u.data.dump(), R"({"output":"oops\n","stream":"stderr"})");
        }
    }
    EXPECT_EQ(out_lines, (std::vector<std::string>{"one\n", "two\n", "three"}));
    EXPECT_EQ(updates.size(), 4u);

    run.arguments = {"-c", "printf 'ok\\n\\377\\n'"};
    auto bad = collect_child_output(run);
    ASSERT_TRUE(std::holds_alternative<ShellRunOutcome::Failed>(bad.kind));
    EXPECT_EQ(std::get<ShellRunOutcome::Failed>(bad.kind).error, "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace orvik::shell_tools
