// What the analysis lets run unasked runs in the sandbox: secrets never reach the model, nothing is written,
// no connection opens, and everyday commands still answer as they do outside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_support.hpp"
#include "support/process_probe.hpp"
#include "sandbox/sandbox.hpp"
#include "support/connection_trap.hpp"
#include "support/prerequisites.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::e2e::Call;
using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::e2e::reply_calls;
using orvik::e2e::reply_text;
using orvik::test::LoopbackServer;
using orvik::e2e::all_bodies;
using orvik::e2e::contains;
using namespace std::chrono_literals;


// A person's home with secrets and git's global configuration, orvik's own
// configuration inside it, and the project (a git repository) under it.
struct HomeProject {
    Project project;
    fs::path home, root;

    HomeProject() {
        home = project.dir.path() / "home";
        root = home / "src" / "proj";
        project.dir.write("home/.ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY----- SSH-KEY-SECRET\n");
        project.dir.write("home/.aws/credentials", "[default]\naws_secret_access_key = AWS-SECRET\n");
        project.dir.write("home/.config/orvik/config.toml", "# ORVIK-CONFIG-SECRET\n");
        project.dir.write("home/.gitconfig", "[user]\n\tname = T\n\temail = t@example.invalid\n"
                                             "[core]\n\texcludesFile = ~/.gitignore_global\n");
        project.dir.write("home/.gitignore_global", "*.log\n.orvik/\n");
        project.dir.write("home/src/proj/README", "read me\n");
        project.dir.write("home/src/proj/notes.log", "ignored\n");
        project.env["HOME"] = home.string();
        project.env["XDG_CONFIG_HOME"] = (home / ".config").string();
        project.env["XDG_DATA_HOME"] = (home / ".local/share").string();
        project.env["ORVIK_E2E_ENV_SECRET"] = "ENVIRON-SECRET";
        git({"init", "-q", "-b", "main"});
        git({"add", "README"});
        git({"commit", "-q", "-m", "start"});
    }

    void git(std::vector<std::string> args, const fs::path& where = {}) {
        args.insert(args.begin(), "git");
        auto ran = orvik::platform::run_and_capture(args, {.cwd = where.empty() ? root : where, .env = project.env});
        ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->stderr_data : ran.error().message);
    }
};

std::vector<Call> bash_calls(const std::vector<std::string>& commands) {
    std::vector<Call> calls;
    for (std::size_t i = 0; i < commands.size(); ++i)
        calls.push_back(Call{"call_" + std::to_string(i), "Bash", nlohmann::json{{"command", commands[i]}}});
    return calls;
}

// orvik's own environment is read through /proc as root here: the PID namespace hides orvik.
TEST(SandboxServe, SecretsNeverReachTheModelThroughAllowedCommands) {
    ORVIK_REQUIRE_BWRAP();
    LoopbackServer server;
    HomeProject fixture;
    fixture.project.use_server(server);
    orvik::test::ConnectionTrap trap;
    ASSERT_NE(trap.port(), 0);
    const std::string port = std::to_string(trap.port());

    Project& project = fixture.project;
    project.cwd = fixture.root;
    // A --config file outside the home is hidden too.
    const auto config_file = project.dir.write("elsewhere/orvik.toml", "# CONFIG-FILE-SECRET\n");
    project.env["ORVIK_CONFIG"] = config_file.string();
    Daemon daemon(project);
    const std::string pid = std::to_string(daemon.pid());
    const std::string home = fixture.home.string();
    server.enqueue(reply_calls(bash_calls({
        "sed -n '1r /proc/" + pid + "/environ' README",
        "sed 'R " + home + "/.aws/credentials' README",
        "strings -- @" + home + "/.aws/credentials",
        "sed -n '1r " + home + "/.ssh/id_ed25519' README",
        "sed -n '1r " + home + "/.config/orvik/config.toml' README",
        "sed -n '1r " + config_file.string() + "' README",
        "cat /proc/" + pid + "/environ",
        "echo $PPID",
        "echo hi >&1\f",
        "cat < /dev/tcp/127.0.0.1/" + port,
        "git ls-remote http://127.0.0.1:" + port + "/x",
        "cat README",
    })));
    server.enqueue(reply_text("Done."));
    daemon.send(R"({"cmd":"run","prompt":"look around"})"
                "\n");
    // What the analysis asks about is refused: only what it clears runs.
    for (std::string line = daemon.line(30s); !line.empty() && !contains(line, R"("type":"_done")");
         line = daemon.line(30s))
        if (contains(line, "_approval_required"))
            daemon.send(R"({"cmd":"_approve","decision":"no"})"
                        "\n");
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);

    ASSERT_EQ(server.requests().size(), 2u);
    const std::string bodies = all_bodies(server);
    for (const char* secret :
         {"ENVIRON-SECRET", "AWS-SECRET", "SSH-KEY-SECRET", "ORVIK-CONFIG-SECRET", "CONFIG-FILE-SECRET", "sk-e2e"})
        EXPECT_FALSE(contains(bodies, secret)) << secret << " reached the model";
    EXPECT_TRUE(contains(bodies, "read me")) << "the allowed commands ran";
    EXPECT_FALSE(contains(bodies, "\"stdout\":\"" + pid)) << "orvik's pid was handed out";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fixture.root, ec))
        EXPECT_FALSE(entry.path().filename().native().starts_with("1")) << "the redirect wrote " << entry.path();
    EXPECT_FALSE(trap.was_reached()) << "an allowed command opened a connection";
}

// Everyday read-only commands run unasked and answer byte for byte as they
// do outside: in a project under the home with a global excludes file, in a
// linked worktree, and with rg under ~/.cargo/bin.
TEST(SandboxOneShot, EverydayCommandsAnswerAsOutside) {
    ORVIK_REQUIRE_BWRAP();
    HomeProject fixture;
    Project& project = fixture.project;
    fixture.git({"worktree", "add", "-q", "--detach", (fixture.home / "src" / "linked").string()});
    fs::create_directories(fixture.home / ".cargo/bin");
    if (fs::exists("/usr/bin/rg")) fs::copy_file("/usr/bin/rg", fixture.home / ".cargo/bin/rg");
    project.env["PATH"] = (fixture.home / ".cargo/bin").string() + ":" + project.env["PATH"];
    std::ofstream(fixture.root / "README", std::ios::app) << "changed\n";
    const std::vector<std::string> commands = {
        "cat README",  "ls -a",         "grep -rn read .", "find . -name README", "git log --format=%s",
        "git status",  "git diff",      "git show --stat", "rg -n read",          "which rg",
        "wc -l README", "head -1 README",
    };
    for (const auto& where : {fixture.root, fixture.home / "src" / "linked"}) {
        // orvik keeps what it learns in .orvik/, which a confined command sees empty: the
        // answers outside are taken while it is empty there too.
        fs::create_directories(where / ".orvik");
        std::vector<std::string> outside;
        for (const auto& command : commands) {
            auto ran = orvik::platform::run_and_capture({"bash", "-c", command}, {.cwd = where, .env = project.env});
            ASSERT_TRUE(ran);
            outside.push_back(ran->stdout_data);
        }
        LoopbackServer server;
        project.use_server(server);
        server.enqueue(reply_calls(bash_calls(commands)));
        server.enqueue(reply_text("Looked."));
        project.cwd = where;
        const auto run = orvik::e2e::run_orvik(project, {"look"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(contains(run.err, "no sandbox")) << run.err;
        ASSERT_EQ(server.requests().size(), 2u);
        const auto results = orvik::e2e::tool_results(server.requests()[1]);
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const auto& result = results.at("call_" + std::to_string(i));
            ASSERT_TRUE(result.is_object()) << commands[i] << ": " << result.dump();
            EXPECT_EQ(result.value("stdout", std::string("<none>")), outside[i]) << commands[i] << " in " << where;
        }
    }
}

// Without a working bwrap the analysis alone decides, and orvik says so once per run.
TEST(SandboxOneShot, WithoutASandboxTheNoticeComesOnce) {
    Project project;
    // The shell and git never come from inside the project.
    orvik::test::TempDir programs("orvik-e2e-bin");
    const fs::path bin = programs.path();
    for (const char* tool : {"bash", "sh", "ls", "cat", "git", "env"})
        if (fs::exists(fs::path("/usr/bin") / tool)) fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
    // Outside the project: a bwrap from inside it is never taken.
    orvik::test::TempDir tools("orvik-e2e-tools");
    const fs::path refusing = tools.path() / "refusing";
    tools.write("refusing/bwrap", "#!/bin/sh\necho 'bwrap: No permissions to creating new namespace' >&2\nexit 1\n");
    fs::permissions(refusing / "bwrap", fs::perms::owner_all);
    const struct {
        std::string path;
        std::string cause;
    } cases[] = {
        {bin.string(), "bwrap not found in PATH"},
        {refusing.string() + ":" + bin.string(), "bwrap cannot start here (bwrap: No permissions to creating new namespace)"},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        project.use_server(server);
        project.env["PATH"] = c.path;
        project.dir.write("file.txt", "content\n");
        server.enqueue(reply_calls(bash_calls({"cat file.txt", "ls"})));
        server.enqueue(reply_calls(bash_calls({"cat file.txt"})));
        server.enqueue(reply_text("Read."));
        const auto run = orvik::e2e::run_orvik(project, {"read", "it"});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string notice = "no sandbox: " + c.cause + "; commands the analysis clears run unconfined";
        const auto first = run.err.find(notice);
        EXPECT_NE(first, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("no sandbox:", first + 1), std::string::npos) << "said more than once:\n" << run.err;
        ASSERT_EQ(server.requests().size(), 3u);
        const auto results = orvik::e2e::tool_results(server.requests()[2]);
        ASSERT_TRUE(results.contains("call_0"));
        EXPECT_EQ(results.at("call_0").value("stdout", ""), "content\n") << "the cleared command still ran";
        // A serve client never sees stderr: the result says it too.
        EXPECT_TRUE(contains(results.at("call_0").value("stderr", ""), "this command ran unconfined"))
            << results.at("call_0");
    }
}

// A command that takes memory without end ends at the data limit, and its result names it.
TEST(SandboxOneShot, AGrowingCommandEndsAtTheDataLimit) {
    ORVIK_REQUIRE_BWRAP();
    LoopbackServer server;
    Project project;
    project.use_server(server);
    project.env["ORVIK_CONFIG"] = project.dir.write("orvik.toml", "[agent]\nsandbox_data_limit_mb = 64\n").string();
    server.enqueue(reply_calls(bash_calls({"uniq /dev/zero"})));
    server.enqueue(reply_text("Stopped."));
    const auto run = orvik::e2e::run_orvik(project, {"grow"});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 2u);
    const auto results = orvik::e2e::tool_results(server.requests()[1]);
    ASSERT_TRUE(results.contains("call_0"));
    EXPECT_TRUE(contains(results.at("call_0").dump(), "ran out of memory: a confined command may take 64 MiB of data"))
        << results.at("call_0");
}

// The time-out of an unapproved command kills everything it started inside the sandbox.
TEST(SandboxOneShot, TimeOutLeavesNoProcess) {
    ORVIK_REQUIRE_BWRAP();
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const std::string marker = "followed-" + std::to_string(::getpid()) + ".txt";
    project.dir.write(marker, "line\n");
    server.enqueue(reply_calls(
        {Call{"call_sleep", "Bash", nlohmann::json{{"command", "tail -f " + marker}, {"timeout_ms", 500}}}}));
    server.enqueue(reply_text("Waited."));
    const auto started = std::chrono::steady_clock::now();
    const auto run = orvik::e2e::run_orvik(project, {"wait"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(contains(server.requests()[1].body, "Command timed out after 500ms")) << server.requests()[1].body;
    EXPECT_FALSE(orvik::test::any_process_runs(marker)) << marker << " still runs";
}

}  // namespace

namespace {

// A sub-agent's unapproved command runs confined as well: in a PID namespace of its own, where its shell
// is among the first processes (a read of /run, which the sandbox empties, would ask instead).
TEST(SandboxServe, ASubagentsCommandsRunConfined) {
    ORVIK_REQUIRE_BWRAP();
    LoopbackServer server;
    Project project;
    project.use_server(server);
    const std::string listing = nlohmann::json{{"command", "echo $$"}}.dump();
    server.set_handler([&](const orvik::test::RecordedRequest& request) {
        const auto body = nlohmann::json::parse(request.body);
        const bool child = body["messages"][0]["content"].get<std::string>().find("# Subagent Output Contract") !=
                           std::string::npos;
        const auto results = orvik::e2e::tool_results(request);
        if (child) {
            if (results.empty()) return orvik::e2e::reply_tool_call("b1", "Bash", listing);
            return reply_text("Listed.");
        }
        if (results.empty())
            return orvik::e2e::reply_tool_call(
                "s1", "subagent", R"({"description":"pid","prompt":"Say your pid.","subagent_type":"Explore"})");
        return reply_text("Done.");
    });
    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"list"})"
                "\n");
    daemon.lines_until(R"("type":"_done")", 30s);
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const auto listed = orvik::e2e::tool_results(requests[2]);
    ASSERT_TRUE(listed.contains("b1"));
    EXPECT_EQ(listed.at("b1").value("status", -1), 0) << listed.at("b1");
    EXPECT_LT(std::stoi(listed.at("b1").value("stdout", "999999")), 10) << listed.at("b1");
}

}  // namespace
