// The command analysis through the real binary: reads hidden inside a script and text that would
// run otherwise than judged wait for approval, and denied, they leave no trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e_support.hpp"

namespace {

using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::e2e::reply_text;
using orvik::e2e::reply_tool_call;
using orvik::test::LoopbackServer;

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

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

}  // namespace
