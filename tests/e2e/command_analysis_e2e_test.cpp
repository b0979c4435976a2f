// The command analysis through the real binary: reads hidden inside a script and text that would
// run otherwise than judged wait for approval, and denied, they leave no trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e_support.hpp"
#include "support/git.hpp"

namespace {

using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::e2e::reply_text;
using orvik::e2e::reply_tool_call;
using orvik::test::LoopbackServer;
using orvik::e2e::contains;


std::string bash_call(const std::string& command) { return nlohmann::json{{"command", command}}.dump(); }

// sed's r command reads the file it names: a planted secret in the home
// asks like `cat` of it would. A form feed after ">&1" would make bash write
// a file named "1\f", so it asks too.
TEST(CommandAnalysisServe, ScriptReadsAndTrailingControlsWaitForApproval) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    orvik::test::TempDir home("orvik-e2e-home");
    const auto secret = home.write(".aws/credentials", "aws_secret_access_key = e2e-secret-5813\n");
    project.env["HOME"] = home.path().native();
    project.dir.write("f.txt", "line\n");
    server.enqueue(reply_tool_call("call_sed", "Bash", bash_call("sed 1r" + secret.native() + " f.txt")));
    server.enqueue(reply_text("Done."));
    server.enqueue(reply_tool_call("call_ls", "Bash", bash_call("ls -la >&1\f")));
    server.enqueue(reply_text("Done."));
    Daemon daemon(project);
    orvik::e2e::run_and_deny(daemon, {
        {"show the file", "shell command needs review: reads a sensitive location"},
        {"list the files", "shell command needs review: contains control characters"},
    });
    EXPECT_FALSE(std::filesystem::exists(project.dir.path() / "1\f"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) EXPECT_FALSE(contains(request.body, "e2e-secret-5813"));
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// In an untrusted repository a PowerShell git command that would show changes inside
// submodules, or whose words PowerShell hides, asks with that reason, as Bash's would.
TEST(CommandAnalysisServe, UntrustedPowerShellGitSaysWhatItWouldShowOfSubmodules) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    orvik::test::TempDir config_home, bin("orvik-e2e-pwsh");
    config_home.write("orvik/config.toml", "[agent]\ndefault_shell = \"powershell\"\n");
    project.env["XDG_CONFIG_HOME"] = config_home.path().string();
    // Answers the version probe; a denied command never reaches it.
    const auto pwsh = bin.write("pwsh", "#!/bin/sh\necho 7.4\n");
    std::filesystem::permissions(pwsh, std::filesystem::perms::owner_all);
    project.env["ORVIK_POWERSHELL_PATH"] = pwsh.string();
    orvik::test::git(project.dir.path(), {"init", "-q"});
    server.enqueue(reply_tool_call("call_diff", "PowerShell", bash_call("& git.exe diff '--ignore-submodules=dirty'")));
    server.enqueue(reply_text("Done."));
    server.enqueue(reply_tool_call("call_start", "PowerShell",
                                   bash_call("Start-Process git -ArgumentList '--submodule=diff'")));
    server.enqueue(reply_text("Done."));
    Daemon daemon(project);
    orvik::e2e::run_and_deny(
        daemon,
        {
            {"show the diff",
             "PowerShell command needs review: git would show changes inside submodules of the untrusted project"},
            {"start git",
             "PowerShell command needs review: the command could pass git options that cannot be told from its text"},
        });
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// A NUL ends the text bash runs: what was shown and judged would not be what
// runs. The call fails validation before anything asks, and nothing runs.
TEST(CommandAnalysisServe, ACommandHoldingANulFailsValidationUnasked) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    orvik::test::TempDir outside("orvik-e2e-outside");
    const auto marker = outside.path() / "ran";
    const std::string command = "touch '" + marker.native() + "'" + std::string(1, '\0') + " --dry-run";
    server.enqueue(reply_tool_call("call_nul", "Bash", bash_call(command)));
    server.enqueue(reply_text("Done."));
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"clean up"})"
                "\n");
    const auto lines = daemon.lines_until(R"("type":"_done")");
    for (const auto& line : lines) EXPECT_FALSE(contains(line, "_approval_required")) << line;
    EXPECT_FALSE(std::filesystem::exists(marker));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto results = orvik::e2e::tool_results(requests[1]);
    ASSERT_TRUE(results.contains("call_nul"));
    EXPECT_EQ(results.at("call_nul")["error"]["kind"], "validation_error");
    EXPECT_EQ(results.at("call_nul")["error"]["message"], "validation error: command contains a NUL character");
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// The tilde forms bash feeds from the text's own PWD and OLDPWD, a committed
// link below a tree that grep -R and rg -L follow, and a tree outside the
// project that grep -r reads, ask like `cat` of the file; the everyday forms
// still run unasked.
TEST(CommandAnalysisServe, TildeFormsAndFollowedLinksReachNoSecretUnasked) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    orvik::test::TempDir outside("orvik-e2e-outside");
    const auto secret = outside.write("pg/main/pg_hba.conf", "local   all   e2e-secret-4471 peer\n");
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(outside.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(outside.path() / "pg", std::filesystem::perms(0755));
    std::filesystem::permissions(outside.path() / "pg/main", std::filesystem::perms(0755));
    project.dir.write("notes.txt", "peer review\n");
    std::filesystem::create_directory_symlink(outside.path() / "pg", project.dir.path() / "docs-pg");
    const std::string main_dir = (outside.path() / "pg/main").native();
    // The test's folder outside lies in its temp folder, which the sandbox empties: that is the reason named.
    const auto hides = [](const std::string& path) {
        return "shell command needs review: reads " + path + ", which the sandbox hides";
    };
    const std::string file = hides(main_dir + "/pg_hba.conf"), tree = hides((outside.path() / "pg").native());
    const std::vector<std::pair<std::string, std::string>> asked = {
        {"OLDPWD=" + main_dir + "; cat ~-/pg_hba.conf", file},
        {"PWD=" + main_dir + "; cat ~+/pg_hba.conf", file},
        {"PWD=" + main_dir + "; cat ~0/pg_hba.conf", file},
        {"PWD=" + main_dir + "; cat ~-0/pg_hba.conf", file},
        {"grep -R -n 'local   all' .", tree},
        {"rg -L -n peer .", tree},
        {"grep -rn peer " + (outside.path() / "pg").native(), tree},
    };
    for (std::size_t i = 0; i < asked.size(); ++i) {
        server.enqueue(reply_tool_call("call_" + std::to_string(i), "Bash", bash_call(asked[i].first)));
        server.enqueue(reply_text("Done."));
    }
    server.enqueue(reply_tool_call("call_grep", "Bash", bash_call("grep -rn peer notes.txt")));
    server.enqueue(reply_text("Done."));
    Daemon daemon(project);
    for (const auto& [command, reason] : asked) orvik::e2e::run_and_deny(daemon, {{"look", reason}});
    daemon.send(R"({"cmd":"run","prompt":"grep"})"
                "\n");
    const auto lines = daemon.lines_until(R"("type":"_done")");
    for (const auto& line : lines) EXPECT_FALSE(contains(line, "_approval_required")) << line;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2 * asked.size() + 2);
    for (const auto& request : requests) EXPECT_FALSE(contains(request.body, "e2e-secret-4471"));
    EXPECT_TRUE(contains(orvik::e2e::tool_results(requests.back()).at("call_grep").dump(), "peer review"));
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

}  // namespace
