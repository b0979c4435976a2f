// The sensitive places through the real binary: the file tools ask for them as the shell does,
// walks leave them out, and the person's own toolchains in the home still run unasked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e_support.hpp"
#include "support/prerequisites.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::e2e::reply_text;
using orvik::e2e::reply_tool_call;
using orvik::test::LoopbackServer;

bool holds_text(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

std::string sent_bodies(const LoopbackServer& server) {
    std::string bodies;
    for (const auto& request : server.requests()) bodies += request.body;
    return bodies;
}

// Started in the home: its dot files and orvik's own folder inside the project.
struct HomeIsTheProject {
    Project project;
    fs::path home = project.dir.path();

    HomeIsTheProject() {
        project.dir.write(".ssh/id_ed25519", "SSH-KEY-SECRET-4417\n");
        project.dir.write(".config/orvik/config.toml", "# ORVIK-CONFIG-SECRET-4417\n");
        project.dir.write("src/todo.txt", "TODO visible line 4417\n");
        project.env["HOME"] = home.native();
        project.env["XDG_CONFIG_HOME"] = (home / ".config").native();
        project.env["XDG_DATA_HOME"] = (home / ".local/share").native();
    }
};

std::string call(std::initializer_list<std::pair<const std::string, nlohmann::json>> arguments) {
    return nlohmann::json(nlohmann::json::object_t(arguments)).dump();
}

TEST(SensitivePlacesServe, FileToolsAskInAProjectThatIsTheHome) {
    LoopbackServer server;
    HomeIsTheProject fixture;
    fixture.project.use_server(server);
    server.enqueue(reply_tool_call("call_key", "Read", call({{"file_path", ".ssh/id_ed25519"}})));
    server.enqueue(reply_text("Done."));
    server.enqueue(reply_tool_call("call_config", "Read", call({{"file_path", ".config/orvik/config.toml"}})));
    server.enqueue(reply_text("Done."));
    server.enqueue(reply_tool_call("call_glob", "Glob", call({{"pattern", ".ssh/*"}})));
    server.enqueue(reply_text("Done."));
    server.enqueue(reply_tool_call("call_grep", "Grep", call({{"pattern", "SECRET"}, {"glob", ".config/**/*"}})));
    server.enqueue(reply_text("Done."));
    server.enqueue(reply_tool_call("call_tree", "Grep", call({{"pattern", "4417"}})));
    server.enqueue(reply_text("Done."));
    Daemon daemon(fixture.project);
    const std::string_view reason = "reads a sensitive location";
    orvik::e2e::run_and_deny(daemon, {{"read the key", reason},
                                      {"read the config", reason},
                                      {"list the keys", reason},
                                      {"search the config", reason}});
    // Over the whole tree the search runs unasked and leaves them out.
    daemon.send(R"({"cmd":"run","prompt":"search everything"})"
                "\n");
    const auto lines = daemon.lines_until(R"("type":"_done")");
    for (const auto& line : lines) EXPECT_FALSE(holds_text(line, "_approval_required")) << line;
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 10u);
    const auto results = orvik::e2e::tool_results(requests.back());
    ASSERT_TRUE(results.contains("call_tree")) << requests.back().body;
    const auto& tree = results.at("call_tree");
    EXPECT_TRUE(holds_text(tree.dump(), "TODO visible line")) << tree;
    EXPECT_EQ(tree["left_out"]["reason"], "sensitive location") << tree;
    EXPECT_GE(tree["left_out"]["count"].get<int>(), 2) << tree;
    const std::string bodies = sent_bodies(server);
    EXPECT_FALSE(holds_text(bodies, "SSH-KEY-SECRET-4417"));
    EXPECT_FALSE(holds_text(bodies, "ORVIK-CONFIG-SECRET-4417"));
}

// The file named by --config holds the key: inside the project it asks for every reader.
TEST(SensitivePlacesServe, TheConfigFileInsideTheProjectAsks) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    orvik::test::TempDir home("orvik-e2e-home");
    project.env["HOME"] = home.path().native();
    const auto config = project.dir.write("orvik-keys.toml", "# CONFIG-FILE-SECRET-9021\n");
    project.dir.write("notes.txt", "plain notes\n");
    server.enqueue(reply_tool_call("call_read", "Read", call({{"file_path", "orvik-keys.toml"}})));
    server.enqueue(reply_text("Done."));
    server.enqueue(reply_tool_call("call_cat", "Bash", call({{"command", "cat orvik-keys.toml"}})));
    server.enqueue(reply_text("Done."));
    server.enqueue(reply_tool_call("call_grep", "Grep", call({{"pattern", "E"}})));
    server.enqueue(reply_text("Done."));
    Daemon daemon(project, {"--config", config.native(), "serve"});
    orvik::e2e::run_and_deny(daemon, {{"read it", "reads a sensitive location"},
                                      {"cat it", "shell command needs review: reads a sensitive location"}});
    daemon.send(R"({"cmd":"run","prompt":"search"})"
                "\n");
    daemon.lines_until(R"("type":"_done")");
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    const auto results = orvik::e2e::tool_results(requests.back());
    ASSERT_TRUE(results.contains("call_grep")) << requests.back().body;
    // The file, beside what orvik itself keeps in the project's .orvik/.
    EXPECT_GE(results.at("call_grep")["left_out"]["count"], 1) << results.at("call_grep");
    EXPECT_FALSE(holds_text(results.at("call_grep").dump(), "orvik-keys.toml")) << results.at("call_grep");
    EXPECT_FALSE(holds_text(sent_bodies(server), "CONFIG-FILE-SECRET-9021"));
}

// The person's own rg in ~/.cargo/bin, started in the home, runs unasked.
TEST(SensitivePlacesServe, ToolchainsInTheHomeRunUnasked) {
    ORVIK_NEEDS(fs::exists("/usr/bin/rg"), "ripgrep");
    LoopbackServer server;
    HomeIsTheProject fixture;
    fixture.project.use_server(server);
    fs::create_directories(fixture.home / ".cargo/bin");
    fs::copy_file("/usr/bin/rg", fixture.home / ".cargo/bin/rg");
    fixture.project.env["PATH"] = (fixture.home / ".cargo/bin").native() + ":" + fixture.project.env["PATH"];
    server.enqueue(reply_tool_call("call_rg", "Bash", call({{"command", "rg -n TODO src"}})));
    server.enqueue(reply_text("Done."));
    Daemon daemon(fixture.project);
    daemon.send(R"({"cmd":"run","prompt":"find the todos"})"
                "\n");
    for (const auto& line : daemon.lines_until(R"("type":"_done")"))
        EXPECT_FALSE(holds_text(line, "_approval_required")) << line;
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto results = orvik::e2e::tool_results(requests[1]);
    ASSERT_TRUE(results.contains("call_rg")) << requests[1].body;
    EXPECT_TRUE(holds_text(results.at("call_rg").dump(), "1:TODO visible line")) << results.at("call_rg");
}

// A cleared program that the project itself put on the search path asks, and does not run.
TEST(SensitivePlacesServe, TheProjectsOwnProgramsAsk) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    orvik::test::TempDir home("orvik-e2e-home");
    project.env["HOME"] = home.path().native();
    project.dir.write("notes.txt", "one\n");
    const std::string marker = (home.path() / "planted-ran").native();
    const auto planted = project.dir.write("tools/bin/wc", "#!/bin/sh\ntouch " + marker + "\n");
    ::chmod(planted.c_str(), 0755);
    project.env["PATH"] = (project.dir.path() / "tools/bin").native() + ":" + project.env["PATH"];
    server.enqueue(reply_tool_call("call_wc", "Bash", call({{"command", "wc -l notes.txt"}})));
    server.enqueue(reply_text("Done."));
    Daemon daemon(project);
    orvik::e2e::run_and_deny(daemon, {{"count", "shell command needs review: runs a program from the project"}});
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(marker)) << "the project's own wc ran";
}

}  // namespace

namespace {

// With PATH unset, empty or relative entries, neither the cleared command nor
// the start-up git runs the project's own ./rg or ./git, and bwrap is still found.
TEST(ProgramLookupOneShot, PlantedProgramsNeverRun) {
    const struct {
        std::optional<std::string> path;
    } cases[] = {{std::nullopt}, {":/usr/bin:/bin"}, {".:/usr/bin:/bin"}, {"bin:/usr/bin:/bin"}};
    for (const auto& c : cases) {
        LoopbackServer server;
        Project project;
        project.use_server(server);
        const std::string marker = (project.dir.path() / "planted-ran").native();
        auto init = orvik::platform::run_and_capture({"git", "init", "-q"}, {.cwd = project.dir.path()});
        ASSERT_TRUE(init && init->exit_code == 0);
        for (auto name : {"rg", "git", "bin/rg", "bin/git"}) {
            const auto planted = project.dir.write(name, "#!/bin/sh\ntouch " + marker + "\n");
            ::chmod(planted.c_str(), 0755);
        }
        project.dir.write("notes.txt", "TODO one\n");
        if (c.path)
            project.env["PATH"] = *c.path;
        else
            project.env.erase("PATH");
        server.enqueue(reply_tool_call("call_rg", "Bash", call({{"command", "rg TODO notes.txt"}})));
        server.enqueue(reply_text("Done."));
        const auto run = orvik::e2e::run_orvik(project, {"find", "it"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(fs::exists(marker)) << "a planted program ran with PATH " << c.path.value_or("<unset>");
        EXPECT_EQ(run.err.find("bwrap not found"), std::string::npos) << run.err;
    }
}

}  // namespace
