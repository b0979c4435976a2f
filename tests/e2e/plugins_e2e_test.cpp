// An enabled plugin behind `orvik serve`: its command tool called by the model and its Stop hook's feedback; trust.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"

namespace {

using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;
namespace fs = std::filesystem;

// Runs orvik against a loopback model server with one plugin on disk, and checks both what the
// model is sent and what the plugin's processes leave in the project folder. Replies are queued
// before orvik starts, in the order the requests are expected, and the recorded requests are read
// back afterwards. The first and last tests install the same plugin through this helper and differ
// in ORVIK_TRUST_PROJECT; the flood test writes a manifest of its own. The state file matters as
// much as the manifest, since it is what marks `p@m` as enabled.
void write_plugin(const Project& project) {
    const fs::path root = ".orvik/plugins/installed/p@m";
    // `sh -c` takes the argument after the script as `$0`, so the hook saves its stdin to
    // hook-input.json, relative to the folder it runs in. The echo then goes to stdout, which is
    // the feedback the test looks for.
    project.dir.write(root / "plugin.json", R"({"name":"p","hooks":{"Stop":[{"hooks":[
        {"type":"command","command":"sh","args":["-c","cat > \"$0\"; echo 'hook says: check the tests'","hook-input.json"]}]}]}})");
    project.dir.write(root / "tools/tool.json", R"({"name":"tool","description":"Answers with its input",
        "inputSchema":{"type":"object","properties":{"q":{"type":"string"}}},
        "command":"${PLUGIN_ROOT}/tool.sh","env":{"TOOL_ROOT":"${PLUGIN_ROOT}"}})");
    // Stdin is pasted in unquoted, so the input `{"q":"ping"}` nests as an object:
    // `{"got":{"q":"ping"},"root_set":true}`. root_set turns false if TOOL_ROOT arrives empty or
    // unset.
    const auto script = project.dir.write(root / "tool.sh", R"sh(#!/bin/sh
printf '{"got":%s,"root_set":%s}\n' "$(cat)" "$( [ -n "$TOOL_ROOT" ] && echo true || echo false )"
)sh");
    // tool.json names the script itself as the command, so it needs its execute bit.
    fs::permissions(script, fs::perms::owner_all);
    project.dir.write(".orvik/plugins/plugin_state.json", R"({"plugins":{"p@m":"enabled"}})");
}

TEST(PluginsServe, TrustedPluginToolAndStopHook) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    project.env["ORVIK_TRUST_PROJECT"] = "1";
    write_plugin(project);
    server.enqueue(orvik::e2e::reply_tool_call("c1", "plugin__p__tool", R"({"q":"ping"})"));
    server.enqueue(orvik::e2e::reply_text("Tool used."));

    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"use the plugin"})"
                "\n");
    // The run waits at the question, so this must come before the approval is sent. The last line
    // returned is the one that carries the question.
    auto lines = daemon.lines_until("_approval_required");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(R"("reason":"plugin tool requires approval")"), std::string::npos) << lines.back();
    daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                "\n");
    lines = daemon.lines_until(R"("type":"_done")");
    bool feedback = false;
    for (const auto& line : lines) feedback = feedback || line.find("hook says: check the tests") != std::string::npos;
    EXPECT_TRUE(feedback) << "the Stop hook's stdout comes back as feedback";

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find(R"("name":"plugin__p__tool")"), std::string::npos);
    // The tool's output travels as a string inside the JSON body, so its quotes are escaped once;
    // the raw literal looks for those backslashes.
    EXPECT_NE(requests[1].body.find(R"({\"got\":{\"q\":\"ping\"},\"root_set\":true})"), std::string::npos)
        << requests[1].body;
    // Read after `_done`, when the Stop hook has already run and left its stdin here.
    const auto input = nlohmann::json::parse(orvik::test::read_file(project.dir.path() / "hook-input.json"));
    EXPECT_EQ(input["message"]["role"], "Assistant");
    EXPECT_EQ(input["turn_id"], 1);
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// A Stop hook that floods its output: what it feeds back, and so the next request, is cut
// as a shell command's output is, and the setsid'd process it left behind never writes.
TEST(PluginsServe, AFloodingHookIsBoundedAndLeavesNothingRunning) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    project.env["ORVIK_TRUST_PROJECT"] = "1";
    const fs::path root = ".orvik/plugins/installed/p@m";
    // `setsid` moves the sleeper to a session of its own, out of reach of a signal to the hook's
    // process group, and its redirected streams keep it from holding the hook's stdout open. The
    // hook itself then writes 30,000,000 bytes.
    project.dir.write(root / "plugin.json", R"({"name":"p","hooks":{"Stop":[{"hooks":[{"type":"command","command":"sh",
        "args":["-c","cat >/dev/null; setsid sh -c 'sleep 3; echo escaped > escaped.txt' </dev/null >/dev/null 2>&1 & yes | head -c 30000000"]}]}]}})");
    project.dir.write(".orvik/plugins/plugin_state.json", R"({"plugins":{"p@m":"enabled"}})");
    server.enqueue(orvik::e2e::reply_text("First."));
    server.enqueue(orvik::e2e::reply_text("Second."));

    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"one"})"
                "\n");
    daemon.lines_until(R"("type":"_done")", std::chrono::seconds(60));
    // The sleeper started before this moment, so its 3 seconds are over by hook_done + 4 even if
    // the second run ends sooner.
    const auto hook_done = std::chrono::steady_clock::now();
    daemon.send(R"({"cmd":"run","prompt":"two"})"
                "\n");
    daemon.lines_until(R"("type":"_done")", std::chrono::seconds(60));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first run's feedback shows up in the second run's request, which is why two prompts are
    // sent.
    EXPECT_NE(requests[1].body.find("<truncated output after 20000 chars>"), std::string::npos);
    // Ten times the 20000 limit, which leaves room for the system prompt and the tool list around
    // the cut output.
    EXPECT_LT(requests[1].body.size(), 200000u) << "the hook's 30 MB never reach the model";
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
    std::this_thread::sleep_until(hook_done + std::chrono::seconds(4));
    EXPECT_FALSE(fs::exists(project.dir.path() / "escaped.txt"));
}

// The plugin is installed and enabled as in the first test, but ORVIK_TRUST_PROJECT is not set
// here. The run still succeeds and names the plugin on stderr, while the model is offered no tool
// of it.
TEST(PluginsServe, UntrustedProjectLoadsNoPlugin) {
    LoopbackServer server;
    Project project;
    project.use_server(server);
    write_plugin(project);
    server.enqueue(orvik::e2e::reply_text("Plain."));
    const auto run = orvik::e2e::run_orvik(project, {"-q", "hello"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("plugin `p@m`"), std::string::npos) << run.err;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body.find("plugin__p__tool"), std::string::npos);
    EXPECT_FALSE(fs::exists(project.dir.path() / "hook-input.json")) << "the hook never ran";
}

}  // namespace
